#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "netinfo/netinfo.h"

namespace velora::netinfo {

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

// Splits "host:port" or "[v6]:port". Nothing for a missing port, stray brackets or an
// unbracketed host with colons.
std::optional<HostPort> splitHostPort(std::string_view address);

// "host:port", with the host in brackets when it holds a colon (an IPv6 literal).
std::string joinHostPort(std::string_view host, std::string_view port);

// ServerDial for a given family and test-server domain suffix.
Dial serverDial(std::string_view network, std::string_view address, int family,
                std::string_view domain);

}  // namespace velora::netinfo
