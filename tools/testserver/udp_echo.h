#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace velora::testserver {

// Whether a datagram from this source may be answered at all. A prober sends from an
// ephemeral port of a unicast address; a datagram "from" port 0, a service port below
// 1024 (echo, chargen, DNS, NTP …), the echo's own port (another echo server: the two
// would answer each other for ever) or a multicast, broadcast or unspecified address
// can only be forged, and answering it would aim the echo at a third party.
bool answerableSource(const sockaddr_storage& from, int ownPort);

// The real-time probe echo: answers each well-formed probe datagram with the same bytes,
// ignores everything else, and never sends more than it received. A source sending
// faster than perSecond probes a second is answered only up to that rate (after a burst
// of twice that), so the echo cannot be used to flood a third party whose address was
// forged. The rates of at most maxSources sources are kept; while that many have been
// heard from recently, a source not among them is not answered, rather than forgetting
// the rate of one that is (a flood of forged sources must not refill a victim's burst).
class UdpEcho {
 public:
  explicit UdpEcho(int perSecond = 20, size_t maxSources = 100'000)
      : perSecond_(perSecond), maxSources_(maxSources) {}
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
  size_t maxSources_;
  std::vector<int> fds_;
  int wake_ = -1;
  std::vector<std::thread> threads_;
  std::atomic<int64_t> echoed_{0};
  std::atomic<int64_t> ignored_{0};
};

}  // namespace velora::testserver
