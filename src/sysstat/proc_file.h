#pragma once

#include <string>

#include "base/error.h"

namespace velora::sysstat {

// The whole text of a file under /proc (they report size 0, so it is read to the end).
Result<std::string> readProcFile(const std::string& path);

}  // namespace velora::sysstat
