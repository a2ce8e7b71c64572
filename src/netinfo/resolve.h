#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velora::netinfo {

// Asks the system resolver (hosts file, configured DNS) for the addresses of host, as
// texts in the resolver's order. Blocks for as long as the resolver takes; the error is
// kNoSuchName when DNS answered that the name does not exist (or has no address), else the
// resolver's own text (no answer in time, a server failure …), for the caller to prefix.
Result<std::vector<std::string>> resolveHost(const std::string& host);

// The error of a look-up that DNS answered with "no such name": the name is wrong, which
// is told apart from a DNS server that did not answer (the name may well be right).
inline constexpr const char* kNoSuchName = "no such name";

}  // namespace velora::netinfo
