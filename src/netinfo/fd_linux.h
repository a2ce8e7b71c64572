#pragma once

#include "base/fd.h"

namespace velora::netinfo {

using Fd = velora::Fd;

}  // namespace velora::netinfo
