#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace velora::testserver {

// The real-time probe echo: answers each well-formed probe datagram with the same bytes,
// ignores everything else, and never sends more than it received. A source sending
// faster than perSecond probes a second is answered only up to that rate, so the echo
// cannot be used to flood a third party whose address was forged.
class UdpEcho {
 public:
  explicit UdpEcho(int perSecond = 20) : perSecond_(perSecond) {}
  ~UdpEcho();
  UdpEcho(const UdpEcho&) = delete;
  UdpEcho& operator=(const UdpEcho&) = delete;

  // Binds every address on one port (the first one's when port is 0); returns the port.
  Result<int> start(const std::vector<std::string>& addrs, int port);
  void stop();

  int64_t echoed() const { return echoed_.load(); }
  int64_t ignored() const { return ignored_.load(); }

 private:
  void loop(int fd);

  int perSecond_;
  std::vector<int> fds_;
  int wake_ = -1;
  std::vector<std::thread> threads_;
  std::atomic<int64_t> echoed_{0};
  std::atomic<int64_t> ignored_{0};
};

}  // namespace velora::testserver
