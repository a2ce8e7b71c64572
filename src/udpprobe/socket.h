#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/time.h"
#include "base/waker.h"

namespace velora::udpprobe {

// A connected UDP socket with a wake-up line: wake() ends every wait on it, present and
// future, so a reader can be stopped without closing the socket under it.
class UdpConn {
 public:
  UdpConn() = default;
  UdpConn(UdpConn&& o) noexcept = default;
  UdpConn& operator=(UdpConn&& o) noexcept = default;

  // network is "udp4" or "udp6" (plain "udp" takes either); address is "host:port".
  static Result<UdpConn> dial(std::string_view network, std::string_view address);

  Error send(const uint8_t* data, size_t len);

  enum class Got { Data, Timeout, Woken, Failed };
  struct Received {
    Got got;
    size_t len = 0;
  };
  // Waits for one datagram, at most `wait` (negative: without limit).
  Received receive(uint8_t* buf, size_t cap, Duration wait);

  void wake();

 private:
  Fd fd_;
  Waker wake_;
};

}  // namespace velora::udpprobe
