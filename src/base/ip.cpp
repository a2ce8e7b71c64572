/*
 * Turns address text into bytes and back, and splits a typed destination into host and port.
 * Parsing tries dotted IPv4 first, then IPv6, whose parser hands a dotted tail to the IPv4 one.
 * The 12-byte mapped prefix ties the two families together: to4 recognises it and to16 adds it,
 * and the address tests, the text form and equality go through one of them. An empty address has
 * size 0 and zero bytes, so code that compares bytes must look at the size as well.
 */
#include "base/ip.h"

#include <algorithm>

namespace velora {
namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted decimal, four parts of 0–255 without leading zeros (a leading zero reads as
// octal to some parsers; refusing it keeps one meaning).
std::optional<std::array<uint8_t, 4>> parse4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    int v = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 3) v = v * 10 + (s[i++] - '0');
    // At most three digits are taken, so v stays within 999; a fourth digit is then met where a
    // dot or the end must stand, and fails there.
    size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(v);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

// Groups of one to four hex digits, at most one "::", optionally ending in a dotted IPv4
// address that fills the last two groups.
std::optional<std::array<uint8_t, 16>> parse6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int n = 0;     // bytes written
  int gap = -1;  // where "::" stood, in bytes
  size_t i = 0;
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
    if (i == s.size()) return out;
  } else if (s.starts_with(":")) {
    return std::nullopt;
  }
  for (;;) {
    // Eight groups are already written and the last separator promised another; without this the
    // writes below would run past the array.
    if (n == 16) return std::nullopt;
    size_t start = i;
    int v = 0;
    while (i < s.size() && hexValue(s[i]) >= 0 && i - start < 4) v = v * 16 + hexValue(s[i++]);
    if (i == start) return std::nullopt;
    if (i < s.size() && s[i] == '.') {
      // The dotted IPv4 tail.
      if (n > 12) return std::nullopt;
      // Parsed again from start, because the hex loop has already consumed the first decimal
      // number's digits.
      auto v4 = parse4(s.substr(start));
      if (!v4) return std::nullopt;
      std::copy(v4->begin(), v4->end(), out.begin() + n);
      n += 4;
      i = s.size();
      break;
    }
    if (i < s.size() && hexValue(s[i]) >= 0) return std::nullopt;  // five digits
    out[n++] = static_cast<uint8_t>(v >> 8);
    out[n++] = static_cast<uint8_t>(v);
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (gap >= 0) return std::nullopt;
      gap = n;
      ++i;
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return std::nullopt;  // a trailing single colon
    }
  }
  if (gap < 0) {
    if (n != 16) return std::nullopt;
    return out;
  }
  if (n == 16) return std::nullopt;  // "::" must stand for at least one group
  // For "fe80::1", gap is 2 and n is 4, so the 2 tail bytes move to 14 and 15 and bytes 2 to 13
  // become zero. The two ranges can overlap, which is why the move runs backward.
  int tail = n - gap;
  std::move_backward(out.begin() + gap, out.begin() + n, out.end());
  std::fill(out.begin() + gap, out.end() - tail, 0);
  return out;
}

}  // namespace

IPAddr::IPAddr(std::span<const uint8_t> bytes, std::string_view zone) {
  if (bytes.size() != 4 && bytes.size() != 16) return;
  std::copy(bytes.begin(), bytes.end(), b_.begin());
  size_ = static_cast<uint8_t>(bytes.size());
  // is6 reads b_ and size_, so both must be set by now.
  if (is6()) zone_ = zone;
}

IPAddr IPAddr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t v[4] = {a, b, c, d};
  return IPAddr(std::span<const uint8_t>(v, 4));
}

std::optional<IPAddr> IPAddr::parse(std::string_view text) {
  std::string_view addr = text, zone;
  // The first "%" cuts the text; a later one stays part of the zone.
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    addr = text.substr(0, pct);
    zone = text.substr(pct + 1);
  }
  if (auto v4 = parse4(addr)) return IPAddr(*v4);
  if (auto v6 = parse6(addr)) return IPAddr(*v6, zone);
  return std::nullopt;
}

std::optional<std::array<uint8_t, 4>> IPAddr::to4() const {
  if (size_ == 4) return std::array<uint8_t, 4>{b_[0], b_[1], b_[2], b_[3]};
  if (size_ == 16 && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b_.begin()))
    return std::array<uint8_t, 4>{b_[12], b_[13], b_[14], b_[15]};
  return std::nullopt;
}

IPAddr IPAddr::to16() const {
  if (size_ != 4) return *this;
  std::array<uint8_t, 16> v{};
  std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), v.begin());
  std::copy(b_.begin(), b_.begin() + 4, v.begin() + 12);
  return IPAddr(v);
}

IPAddr IPAddr::withoutZone() const {
  IPAddr a = *this;
  a.zone_.clear();
  return a;
}

bool IPAddr::isLinkLocalUnicast() const {
  if (auto v4 = to4()) return (*v4)[0] == 169 && (*v4)[1] == 254;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match: 0xbf & 0xc0 is
  // 0x80.
  return size_ == 16 && b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IPAddr::isLoopback() const {
  if (auto v4 = to4()) return (*v4)[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return size_ == 16 && std::equal(kLoop.begin(), kLoop.end(), b_.begin());
}

std::string IPAddr::addrText() const {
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
    // bestLen starts at 1, so a lone zero group is not shortened, and the strict comparison keeps
    // the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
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
      // One less than the run, as the loop's own step passes the last zero group.
      i += bestLen - 1;
      continue;
    }
    // After "::" the colon is already there; another would spoil the text.
    if (!s.empty() && s.back() != ':') s += ':';
    s += fmt::format("{:x}", g[i]);
  }
  return s;
}

std::string IPAddr::text() const {
  if (zone_.empty()) return addrText();
  return addrText() + "%" + zone_;
}

bool IPAddr::operator==(const IPAddr& o) const {
  // Settled first because to16 leaves an empty address as zero bytes, which would otherwise equal
  // "::".
  if (empty() || o.empty()) return empty() && o.empty();
  auto a = to16(), b = o.to16();
  return std::equal(a.b_.begin(), a.b_.end(), b.b_.begin()) && zone_ == o.zone_;
}

HostAndPort splitHostAndPort(std::string_view text) {
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    // With no closing bracket, all that follows the opening one is the host.
    if (close == std::string_view::npos) return {std::string(text.substr(1)), ""};
    std::string_view rest = text.substr(close + 1);
    return {std::string(text.substr(1, close - 1)),
            rest.starts_with(":") ? std::string(rest.substr(1)) : std::string()};
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return {std::string(text), ""};
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

int portNumber(std::string_view text) {
  // Five digits keep v within 99999, so it cannot overflow. Leading zeros count towards the
  // length: "00080" gives 80, "000080" gives 0.
  if (text.empty() || text.size() > 5) return 0;
  int v = 0;
  for (char c : text) {
    if (!isDigit(c)) return 0;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535 ? v : 0;
}

}  // namespace velora
