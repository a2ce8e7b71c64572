#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velora::netinfo {

// Asks the system resolver (hosts file, configured DNS) for the addresses of host, as
// texts in the resolver's order. Blocks for as long as the resolver takes; the error is
// the resolver's own text, for the caller to prefix.
Result<std::vector<std::string>> resolveHost(const std::string& host);

}  // namespace velora::netinfo
