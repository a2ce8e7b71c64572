#include "probe/icmp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace velora::probe {
namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The zones that came with typed link-local addresses, by the address's text form. Kept
// for the life of the process: the set of such addresses a user types is small.
class ZoneRegistry {
 public:
  void set(const std::string& addr, std::string zone) {
    std::unique_lock lk(mu_);
    zones_[addr] = std::move(zone);
  }
  std::string get(const std::string& addr) const {
    std::shared_lock lk(mu_);
    auto it = zones_.find(addr);
    return it == zones_.end() ? std::string() : it->second;
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> zones_;
};

ZoneRegistry& zones() {
  static ZoneRegistry r;
  return r;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

IP::IP(std::span<const uint8_t> bytes) {
  if (bytes.size() != 4 && bytes.size() != 16) return;
  std::copy(bytes.begin(), bytes.end(), b_.begin());
  size_ = bytes.size();
}

IP IP::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t v[4] = {a, b, c, d};
  return IP(std::span<const uint8_t>(v, 4));
}

std::optional<std::array<uint8_t, 4>> IP::to4() const {
  if (size_ == 4) return std::array<uint8_t, 4>{b_[0], b_[1], b_[2], b_[3]};
  if (size_ == 16 && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b_.begin()))
    return std::array<uint8_t, 4>{b_[12], b_[13], b_[14], b_[15]};
  return std::nullopt;
}

IP IP::to16() const {
  if (size_ != 4) return *this;
  std::array<uint8_t, 16> v{};
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), v.begin());
  std::copy(b_.begin(), b_.begin() + 4, v.begin() + 12);
  return IP(v);
}

bool IP::isLinkLocalUnicast() const {
  if (auto v4 = to4()) return (*v4)[0] == 169 && (*v4)[1] == 254;
  return size_ == 16 && b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

std::string IP::text() const {
  if (size_ == 0) return "<nil>";
  if (auto v4 = to4()) return fmt::format("{}.{}.{}.{}", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
  // The first longest run of two or more zero groups is written "::".
  int best = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      s += "::";
      i += bestLen - 1;
      continue;
    }
    if (!s.empty() && s.back() != ':') s += ':';
    s += fmt::format("{:x}", g[i]);
  }
  return s;
}

bool IP::operator==(const IP& o) const {
  if (empty() || o.empty()) return empty() && o.empty();
  auto a = to16(), b = o.to16();
  return std::equal(a.b_.begin(), a.b_.end(), b.b_.begin());
}

std::string_view String(ReplyKind k) {
  switch (k) {
    case ReplyKind::Reply:
      return "reply";
    case ReplyKind::TTLExceeded:
      return "ttl-exceeded";
    case ReplyKind::Unreachable:
      return "unreachable";
    default:
      return "timeout";
  }
}

std::optional<IP> ParseAddr(std::string_view text) {
  text = trim(text);
  std::string_view addrPart = text, zonePart;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    addrPart = text.substr(0, pct);
    zonePart = text.substr(pct + 1);
  }
  std::string a(addrPart);
  IP ip;
  uint8_t buf[16];
  if (inet_pton(AF_INET, a.c_str(), buf) == 1) {
    ip = IP(std::span<const uint8_t>(buf, 4)).to16();
  } else if (inet_pton(AF_INET6, a.c_str(), buf) == 1) {
    ip = IP(std::span<const uint8_t>(buf, 16));
  } else {
    return std::nullopt;
  }
  if (!zonePart.empty()) zones().set(ip.text(), std::string(zonePart));
  return ip;
}

std::string Zone(const IP& ip) {
  if (ip.empty() || !Is6(ip) || !ip.isLinkLocalUnicast()) return {};
  return zones().get(ip.text());
}

bool Is6(const IP& ip) {
  return ip.size() == 16 && !ip.to4();
}

Result Ping(const Context& ctx, const IP& dst, int seq, Duration timeout) {
  return ProbeTTL(ctx, dst, 64, seq, timeout);
}

}  // namespace velora::probe
