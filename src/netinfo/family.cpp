/*
 * Decides whether the internet is measured over IPv4 or IPv6. A forced value from the environment
 * is read on every call and bypasses the cache; otherwise one process-wide cache runs the
 * detection, which probes IPv4 first and IPv6 only if that fails.
 */
#include "netinfo/family.h"

#include <cstdlib>
#include <cstring>

#include "netinfo/netinfo.h"

namespace velora::netinfo {

namespace {
constexpr Duration kFamilyFresh = std::chrono::seconds(15);
}

int familyOverride(const char* env) {
  if (env == nullptr) return 0;
  if (std::strcmp(env, "4") == 0) return 4;
  if (std::strcmp(env, "6") == 0) return 6;
  return 0;
}

int FamilyCache::get() {
  std::lock_guard lk(mu_);
  SysTime now = clock_.now();
  if (family_ != 0 && now - at_ < kFamilyFresh) return family_;
  // Runs with mu_ held, so the detection must not call back into this cache. The 15 s count from
  // before it started, because now was read above.
  family_ = detect_();
  at_ = now;
  return family_;
}

int detectFamily(const std::function<bool(std::string_view, std::string_view)>& hasRouteFn) {
  if (hasRouteFn("udp4", "8.8.8.8:53")) return 4;
  if (hasRouteFn("udp6", "[2001:4860:4860::8888]:53")) return 6;
  return 4;
}

bool usableLocal(const unsigned char* b, size_t len) {
  if (len == 4) {
    bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    bool loopback = b[0] == 127;
    bool linkLocal = b[0] == 169 && b[1] == 254;
    return !unspecified && !loopback && !linkLocal;
  }
  if (len == 16) {
    static const unsigned char kZero[16] = {};
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, 12) == 0) return usableLocal(b + 12, 4);
    // Matches fe80::/10: the mask keeps the top two bits of the second byte, so febf:: matches and
    // fec0:: does not.
    bool linkLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    return std::memcmp(b, kZero, 16) != 0 && std::memcmp(b, kLoop, 16) != 0 && !linkLocal;
  }
  return false;
}

int InternetFamily() {
  if (int forced = familyOverride(std::getenv("VL_IP_FAMILY"))) return forced;
  static FamilyCache cache(Clock::real(), [] { return detectFamily(hasRoute); });
  return cache.get();
}

}  // namespace velora::netinfo
