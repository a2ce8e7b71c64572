#pragma once

#include <sys/socket.h>

#include <string>

#include "base/error.h"

namespace velora::testserver {

// A bound socket (listening, for SOCK_STREAM) on an address literal; "::" takes both
// families. Returns the descriptor.
Result<int> bindSocket(const std::string& addr, int port, int type);
int boundPort(int fd);
// "203.0.113.5:41234" or "[2001:db8::5]:41234"; addrOnly gets the bare address (an
// IPv4-mapped address in its IPv4 form).
std::string peerText(const sockaddr_storage& ss, std::string& addrOnly);
// The client a connection counts against: an IPv4 address (an IPv4-mapped one in its IPv4
// form) as "198.51.100.7", an IPv6 address by its /64 as "2001:db8:1:2::/64" — one
// household or one machine gets a whole /64 and may use any address in it.
std::string clientKey(const sockaddr_storage& ss);

}  // namespace velora::testserver
