#include "report/anonymize.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/net.h"

namespace velora::report {
namespace {

// Private IPv4 networks (10/8, 172.16/12, 192.168/16, carrier-grade NAT 100.64/10 and
// link-local 169.254/16) as whole dotted quads, and IPv6 unique-local and link-local
// addresses in lower case with an optional zone.
const RE2 kPrivate(
    R"(\b(?:10\.\d{1,3}\.\d{1,3}\.\d{1,3}|172\.(?:1[6-9]|2\d|3[01])\.\d{1,3}\.\d{1,3}|192\.168\.\d{1,3}\.\d{1,3}|100\.(?:6[4-9]|[7-9]\d|1[01]\d|12[0-7])\.\d{1,3}\.\d{1,3}|169\.254\.\d{1,3}\.\d{1,3})\b|\b(?:f[cd][0-9a-f]{2}|fe80):[0-9a-f:]+(?:%[0-9A-Za-z_.\-]+)?)");
// Anything that may be an IPv6 address; each match is parsed before it is replaced, so
// times such as 15:04:05 stay.
const RE2 kIPv6(R"(\b[0-9a-fA-F]{1,4}(?::[0-9a-fA-F]{0,4}){2,7}\b)");

constexpr std::string_view kPrivateWord = "private address";
constexpr std::string_view kOwnIPv6 = "your network's IPv6 address";

std::array<uint8_t, 16> bytesOf(const in6_addr& a) {
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), a.s6_addr, 16);
  return out;
}

// ::ffff:a.b.c.d
bool v4Mapped(const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < 10; ++i)
    if (a[i] != 0) return false;
  return a[10] == 0xff && a[11] == 0xff;
}

// :: or ::1
bool unspecifiedOrLoopback(const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < 15; ++i)
    if (a[i] != 0) return false;
  return a[15] <= 1;
}

char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A character that may belong to a host name or a word: the name counts only where it
// stands alone ("web" is hidden in "web · 10 ms" but not in "website" or "web-2").
bool nameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// s with every stand-alone occurrence of name, in any case, replaced by with.
void replaceName(std::string& s, std::string_view name, std::string_view with) {
  if (name.empty() || s.size() < name.size()) return;
  std::string out;
  out.reserve(s.size());
  size_t from = 0;
  for (size_t at = 0; at + name.size() <= s.size();) {
    bool same = true;
    for (size_t i = 0; same && i < name.size(); ++i)
      same = lowerASCII(s[at + i]) == lowerASCII(name[i]);
    const size_t end = at + name.size();
    if (same && (at == 0 || !nameChar(s[at - 1])) && (end == s.size() || !nameChar(s[end]))) {
      out.append(s, from, at - from);
      out += with;
      from = at = end;
    } else {
      ++at;
    }
  }
  out.append(s, from, std::string::npos);
  s.swap(out);
}

}  // namespace

bool IPv6Prefix::contains(const std::array<uint8_t, 16>& a) const {
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(bits - 8 * i, 0, 8);
    const auto mask = static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
    if ((a[i] & mask) != addr[i]) return false;
  }
  return true;
}

bool ownPrefixOf(const std::array<uint8_t, 16>& a, IPv6Prefix& out) {
  // Global unicast, not unique-local (fc00::/7), not IPv4 written in IPv6 form.
  if (unspecifiedOrLoopback(a) || a[0] == 0xff || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) ||
      v4Mapped(a) || (a[0] & 0xfe) == 0xfc)
    return false;
  out = IPv6Prefix{};
  out.bits = 56;
  for (int i = 0; i < 7; ++i) out.addr[i] = a[i];
  return true;
}

std::string anonymizeWith(std::string_view text, std::string_view host,
                          const std::vector<IPv6Prefix>& prefixes) {
  std::string out(text);
  if (host.size() >= 3) replaceName(out, host, kThisComputer);
  RE2::GlobalReplace(&out, kPrivate, std::string(kPrivateWord));
  if (prefixes.empty()) return out;

  std::string result;
  result.reserve(out.size());
  re2::StringPiece input(out), match;
  size_t from = 0;
  while (from <= out.size() && kIPv6.Match(input, from, out.size(), RE2::UNANCHORED, &match, 1)) {
    const auto at = static_cast<size_t>(match.data() - out.data());
    result.append(out, from, at - from);
    const std::string candidate(match.data(), match.size());
    in6_addr a{};
    bool own = false;
    if (inet_pton(AF_INET6, candidate.c_str(), &a) == 1 && !v4Mapped(bytesOf(a))) {
      const auto bytes = bytesOf(a);
      for (const auto& p : prefixes)
        if (p.contains(bytes)) own = true;
    }
    result += own ? std::string(kOwnIPv6) : candidate;
    from = at + match.size();
    if (match.empty()) {
      if (from < out.size()) result += out[from];
      ++from;
    }
  }
  if (from < out.size()) result.append(out, from, std::string::npos);
  return result;
}

Hiding thisComputer() {
  return {hostName(), ownIPv6Prefixes()};
}

}  // namespace velora::report
