#include "probe/tcp.h"

#include <future>
#include <memory>

#include "probe/loop.h"

namespace velora::probe {

std::string dialAddress(const IPAddr& ip, int port) {
  std::string text = ip.addrText();
  std::string zone = Zone(ip);
  if (!zone.empty()) text += "%" + zone;
  if (text.find(':') != std::string::npos) return "[" + text + "]:" + std::to_string(port);
  return text + ":" + std::to_string(port);
}

TCPResult TCPConnect(const Context& ctx, const IPAddr& ip, int port, Duration timeout) {
  auto p = std::make_shared<std::promise<TCPResult>>();
  auto answer = p->get_future();
  Loop::shared().connect(ctx, Duration::zero(), ip, port, timeout,
                         [p](TCPResult r) { p->set_value(r); });
  return answer.get();
}

}  // namespace velora::probe
