#pragma once

#include <string>

#include "base/context.h"
#include "base/time.h"
#include "probe/icmp.h"

namespace velora::probe {

struct TCPResult {
  Duration connectTime{0};  // 0 when the connect failed
  bool ok = false;
  bool refused = false;  // the destination actively turned the connect away
};

// Times one TCP connect to ip:port and closes the connection at once (nothing is sent).
// A link-local IPv6 address leaves through the zone remembered for it. Every failure —
// refused, unreachable, timeout, ctx ending — is (0, false); a refusal also says so.
TCPResult TCPConnect(const Context& ctx, const IPAddr& ip, int port, Duration timeout);

// The address a connect dials: "[text%zone]:port" for IPv6, "text:port" otherwise.
std::string dialAddress(const IPAddr& ip, int port);

}  // namespace velora::probe
