/*
 * Turns the probe loop's asynchronous connect into a blocking call, and builds the text of the
 * address dialled.
 */
#include "probe/tcp.h"

#include <memory>

#include "base/thread.h"
#include "probe/loop.h"

namespace velora::probe {

std::string dialAddress(const IPAddr& ip, int port) {
  std::string text = ip.addrText();
  std::string zone = Zone(ip);
  if (!zone.empty()) text += "%" + zone;
  // A colon marks IPv6, bracketed so the port stays distinct: fe80::1%eth0 with 443 gives
  // [fe80::1%eth0]:443.
  if (text.find(':') != std::string::npos) return "[" + text + "]:" + std::to_string(port);
  return text + ":" + std::to_string(port);
}

TCPResult TCPConnect(const Context& ctx, const IPAddr& ip, int port, Duration timeout) {
  auto p = std::make_shared<Handoff<TCPResult>>();
  Loop::shared().connect(ctx, Duration::zero(), ip, port, timeout, [p](TCPResult r) { p->put(r); });
  return p->take();
}

}  // namespace velora::probe
