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

}  // namespace velora::testserver
