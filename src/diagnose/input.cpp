#include "diagnose/input.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace velora::diagnose {

namespace {

constexpr const char* kEmpty = "enter a website, address or app name";
constexpr const char* kNotURL = "that doesn't look like a website or address — try example.com";
constexpr const char* kScheme = "only web addresses (http or https) can be checked";
constexpr const char* kPort = "port must be 1–65535";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; nothing for a broken escape.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two characters must follow the percent sign: "a%4" has i = 1 and size 3, so 3 >= 3 rejects
    // it before the reads below go past the end.
    if (i + 2 >= s.size()) return std::nullopt;
    int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    out += char(h * 16 + l);
    i += 2;
  }
  return out;
}

// Bytes a path keeps as they are; everything else is percent-escaped.
bool pathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // '%' is in the set so that typed escapes aren't escaped twice: "/a%20b" stays as it is, while
  // "/a b" becomes "/a%20b".
  return std::string_view("-._~!$&'()*+,;=:@/%").find(char(c)) != std::string_view::npos;
}

std::string escapePath(std::string_view p) {
  std::string out;
  for (unsigned char c : p) {
    if (pathSafe(c))
      out += char(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

bool hasControl(std::string_view s, bool orSpace) {
  return std::any_of(s.begin(), s.end(), [orSpace](char c) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would count as control characters.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f || (orSpace && u == 0x20);
  });
}

// The pieces of an absolute URL this check needs.
struct URLParts {
  std::string scheme;  // lower-cased
  std::string host;    // without brackets, zone still escaped
  std::string port;    // digits as typed; empty when none
  bool hasPort = false;
  std::string path;  // raw path
  std::string query;
  bool hasQuery = false;
};

std::optional<URLParts> parseURL(std::string_view s) {
  if (hasControl(s, false)) return std::nullopt;
  URLParts u;
  auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  auto scheme = s.substr(0, sep);
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z')))
    return std::nullopt;
  for (char c : scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return std::nullopt;
  u.scheme = lower(scheme);
  auto rest = s.substr(sep + 3);
  // The fragment goes first, so a "/" or "?" after the "#" can't be taken for a path or query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto authEnd = rest.find_first_of("/?");
  auto authority = rest.substr(0, authEnd);
  // A space is refused here but allowed in the path, where escapePath later turns it into %20.
  if (hasControl(authority, true)) return std::nullopt;
  auto tail = authEnd == std::string_view::npos ? std::string_view{} : rest.substr(authEnd);
  if (auto q = tail.find('?'); q != std::string_view::npos) {
    u.query = std::string(tail.substr(q + 1));
    u.hasQuery = true;
    tail = tail.substr(0, q);
  }
  u.path = std::string(tail);
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  std::string_view hostPart = authority, portPart;
  bool hasPort = false;
  // Inside brackets colons belong to the address, so the port is looked for after the "]".
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hostPart = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      portPart = after.substr(1);
      hasPort = true;
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    hostPart = authority.substr(0, colon);
    portPart = authority.substr(colon + 1);
    hasPort = true;
    if (hostPart.find(':') != std::string_view::npos) return std::nullopt;
  }
  for (char c : portPart)
    if (c < '0' || c > '9') return std::nullopt;
  u.host = std::string(hostPart);
  u.port = std::string(portPart);
  // A bare trailing colon counts as no port: "example.com:" gets the scheme's default.
  u.hasPort = hasPort && !portPart.empty();
  return u;
}

}  // namespace

bool validHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    auto label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

std::string hostPort(const IPAddr& ip, int port) {
  auto text = ip.text();
  if (text.find(':') != std::string::npos) return fmt::format("[{}]:{}", text, port);
  return fmt::format("{}:{}", text, port);
}

Target Target::withScheme(std::string_view scheme, int port) const {
  Target t = *this;
  t.Scheme = std::string(scheme);
  t.Port = port;
  std::string host = Host;
  if (auto ip = IPAddr::parse(Host); ip && ip->size() == 16) {
    host = "[" + Host;
    // Host has no zone, so it is put back from IP, with its "%" escaped for the URL: fe80::1 with
    // zone eth0 gives "[fe80::1%25eth0]".
    if (IP.is6() && !IP.zone().empty() && IP.isLinkLocalUnicast()) host += "%25" + IP.zone();
    host += "]";
  }
  if ((scheme == "https" && port != 443) || (scheme == "http" && port != 80))
    host += fmt::format(":{}", port);
  t.URL = fmt::format("{}://{}{}", scheme, host, Path);
  return t;
}

velora::Result<Target> Parse(std::string_view input, const std::vector<App>& apps) {
  auto in = trim(input);
  if (in.empty()) return Error(kEmpty);

  auto folded = lower(in);
  // Apps come first, so an app's name wins over a host spelled the same. The nested call gets an
  // empty list, which keeps an app's host from being matched as an app again.
  for (const auto& a : apps) {
    if (lower(a.Name) == folded || lower(a.Key) == folded) {
      auto t = Parse(a.Host, {});
      if (!t) return t.error();
      t->App = true;
      t->Display = a.Subject.empty() ? a.Name : a.Subject;
      return t;
    }
  }

  std::string s(in);
  // A bare IPv6 address: brackets make it a URL host, and "%25" keeps its zone intact.
  {
    // More than one colon separates an address from "host:port". The zone is left out of the count
    // and the parse, so "fe80::1%eth0" becomes "[fe80::1%25eth0]".
    auto beforeZone = s.substr(0, s.find('%'));
    if (s.find("://") == std::string::npos && s[0] != '[' &&
        std::count(beforeZone.begin(), beforeZone.end(), ':') > 1 && IPAddr::parse(beforeZone)) {
      auto pct = s.find('%');
      if (pct != std::string::npos) s.replace(pct, 1, "%25");
      s = "[" + s + "]";
    }
  }
  Target t;
  t.ExplicitScheme = s.find("://") != std::string::npos;
  if (!t.ExplicitScheme) s = "https://" + s;

  auto u = parseURL(s);
  if (!u || u->host.empty()) return Error(kNotURL);
  if (u->scheme != "https" && u->scheme != "http") return Error(kScheme);

  auto hostText = unescape(u->host);
  if (!hostText) return Error(kNotURL);
  auto host = lower(*hostText);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return Error(kNotURL);
  t.Display = host;
  t.Host = host;
  t.Scheme = u->scheme;

  if (auto ip = IPAddr::parse(host)) {
    t.IP = ip->to4() ? IPAddr(std::span<const uint8_t>(ip->to4()->data(), 4)) : *ip;
    t.Host = host.substr(0, host.find('%'));
  } else if (!validHost(host)) {
    return Error(fmt::format("\"{}\" isn't a valid website name", host));
  }

  t.Port = t.Scheme == "http" ? 80 : 443;
  if (u->hasPort) {
    int p = 0;
    // The digits were checked in parseURL, but a long run can still overflow int; from_chars
    // reports that in ec, and 0 or 65536 fails the range test.
    auto [end, ec] = std::from_chars(u->port.data(), u->port.data() + u->port.size(), p);
    if (ec != std::errc{} || end != u->port.data() + u->port.size() || p < 1 || p > 65535)
      return Error(kPort);
    t.Port = p;
    t.ExplicitPort = true;
  }

  t.Path = u->path.empty() ? "/" : escapePath(u->path);
  if (u->hasQuery) t.Path += "?" + u->query;
  return t.withScheme(t.Scheme, t.Port);
}

}  // namespace velora::diagnose
