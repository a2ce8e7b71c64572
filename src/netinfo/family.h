#pragma once

#include <functional>
#include <mutex>
#include <string_view>

#include "base/clock.h"

namespace velora::netinfo {

// The family VL_IP_FAMILY forces: 4 or 6 for exactly "4" or "6", else 0 (detect).
int familyOverride(const char* env);

// The detected family, kept for 15 s. Callers that arrive while a detection runs wait
// for it rather than start their own.
class FamilyCache {
 public:
  FamilyCache(const Clock& clock, std::function<int()> detect)
      : clock_(clock), detect_(std::move(detect)) {}
  int get();

 private:
  const Clock& clock_;
  std::function<int()> detect_;
  std::mutex mu_;
  int family_ = 0;  // 0 until the first detection
  SysTime at_{};
};

// 4 when IPv4 reaches the internet, else 6 when IPv6 does, else 4.
int detectFamily(
    const std::function<bool(std::string_view network, std::string_view address)>& hasRouteFn);

// Whether the system has a route for a datagram to address ("host:port") over network
// ("udp4" or "udp6") from a usable local address. No packet is sent.
bool hasRoute(std::string_view network, std::string_view address);

// Whether a local address the system chose (4 or 16 bytes) is usable for the internet:
// not unspecified, not loopback, not link-local unicast.
bool usableLocal(const unsigned char* bytes, size_t len);

}  // namespace velora::netinfo
