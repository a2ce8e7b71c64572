/*
 * Turns lists of default routes into the gateway to use, and reads such lists out of Windows route
 * listings. Both parsers split text into lines and fields and reduce each matching line to a
 * gateway and a metric. The IPv4 parser returns the whole list, while the IPv6 one picks the best
 * itself. The public entry points ask for the measured family first, and then query only that
 * family's routes.
 */
#include "netinfo/gateway.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/ip.h"
#include "netinfo/netinfo.h"

namespace velora::netinfo {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The views point into text, which must outlive them unchanged. Blank lines are kept as empty
// entries, but a final newline adds none: "a\r\n" gives just "a".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Four dot-separated runs of digits, as the route table prints a gateway.
bool dottedQuad(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    // The last part takes all that remains, so in "1.2.3.4.5" it is "4.5", which fails the digit
    // test.
    size_t end = part < 3 ? s.find('.') : s.size();
    if (end == std::string_view::npos || !allDigits(s.substr(0, end))) return false;
    s.remove_prefix(part < 3 ? end + 1 : end);
  }
  return true;
}

// A decimal integer, optionally signed, that fits in 64 bits.
bool parseInt(std::string_view s, int64_t& out) {
  // from_chars accepts a minus sign but no plus sign, so a plus is dropped first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

}  // namespace

std::string bestGateway(const std::vector<cand>& cands) {
  const cand* best = nullptr;
  for (auto& c : cands)
    if (!best || c.metric < best->metric) best = &c;
  return best ? best->gw : std::string();
}

std::vector<std::string> orderCandidates(const std::vector<cand>& cands) {
  std::vector<cand> unique;
  std::set<std::string> seen;
  // A repeated gateway is dropped before sorting, whatever its metric: A 50, B 30, A 10 becomes A
  // 50, B 30 and comes out as B, A.
  for (auto& c : cands)
    if (seen.insert(c.gw).second) unique.push_back(c);
  // The sort must be stable so that gateways of equal metric stay in table order.
  std::stable_sort(unique.begin(), unique.end(),
                   [](const cand& a, const cand& b) { return a.metric < b.metric; });
  std::vector<std::string> out;
  for (auto& c : unique) out.push_back(c.gw);
  return out;
}

std::vector<cand> parseWinRoute4(std::string_view output) {
  // Active-route lines read: destination, mask, gateway, interface, metric. Persistent
  // routes (no interface column) and on-link routes (no dotted gateway) do not match.
  std::vector<cand> out;
  for (auto line : lines(output)) {
    auto f = fields(line);
    if (f.size() != 5 || f[0] != "0.0.0.0" || f[1] != "0.0.0.0" || !dottedQuad(f[2]) ||
        !allDigits(f[4]))
      continue;
    int64_t metric = 0;
    if (!parseInt(f[4], metric)) continue;  // more digits than a metric can hold
    out.push_back({std::string(f[2]), metric});
  }
  return out;
}

std::string parseWinRoute6(std::string_view output) {
  // The fields below are views into this copy, so it must stay unchanged once it has been split.
  std::string text(output);
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  auto ls = lines(text);
  std::vector<cand> cands;
  for (size_t i = 0; i < ls.size(); ++i) {
    auto f = fields(ls[i]);
    // The columns are interface index, metric, prefix and gateway: "12 281 ::/0 fe80::1" becomes
    // gateway fe80::1%12 with metric 281.
    if (f.size() < 3 || f[2] != "::/0") continue;
    std::string_view gw;
    if (f.size() >= 4) {
      gw = f[3];
    } else if (i + 1 < ls.size()) {
      // Long lines wrap: the gateway then stands alone on the next line.
      auto next = fields(ls[i + 1]);
      // A next line of several fields is not a wrapped gateway; gw then stays empty and the route
      // is skipped.
      if (next.size() == 1) gw = next[0];
    }
    int64_t metric = 0;
    if (!parseInt(f[1], metric) || gw.empty() || gw == "On-link") continue;
    std::string zoned = withZone(gw, f[0]);
    if (zoned.empty()) continue;
    cands.push_back({std::move(zoned), metric});
  }
  return bestGateway(cands);
}

std::string withZone(std::string_view addr, std::string_view zone) {
  auto ip = IPAddr::parse(addr);
  if (!ip || !ip->is6()) return {};
  // A zone already in the text wins over the one passed in, and a global address needs none.
  if (addr.find('%') == std::string_view::npos && ip->isLinkLocalUnicast() && !zone.empty())
    return IPAddr(ip->bytes(), zone).text();
  return std::string(addr);
}

std::string DefaultGateway6() {
  return defaultGateway6();
}

std::string DefaultGateway() {
  return InternetFamily() == 6 ? DefaultGateway6() : bestGateway(defaultRoutes4());
}

std::vector<std::string> DefaultGatewayCandidates() {
  if (InternetFamily() == 6) {
    std::string gw = DefaultGateway6();
    // No gateway must give an empty list, not a list holding one empty string.
    if (gw.empty()) return {};
    return {gw};
  }
  return orderCandidates(defaultRoutes4());
}

}  // namespace velora::netinfo
