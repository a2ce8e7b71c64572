// The Wi-Fi reader over nl80211 (generic netlink).
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "base/netlink_linux.h"
#include "wifi/nl80211.h"
#include "wifi/wifi.h"

namespace velora::wifi {
namespace {

// A reply that never comes must not hold the sampling loop.
constexpr Duration kAnswerWithin = 5s;

using AttrsFn = std::function<void(std::string_view attrs)>;

// One generic-netlink request; every reply message's attributes (what follows its
// generic header) go to fn. 0 or an errno value, which the error texts carry.
int request(netlink::Socket& sock, uint16_t family, uint8_t cmd, bool dump,
            const std::string& attrs, const AttrsFn& fn) {
  std::string body(GENL_HDRLEN, '\0');
  genlmsghdr g{};
  g.cmd = cmd;
  g.version = 1;
  std::memcpy(body.data(), &g, sizeof g);
  body += attrs;
  auto ec = netlink::requestWhole(
      sock, family, dump ? NLM_F_DUMP : 0,
      std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
      [&](const netlink::Message& m) {
        auto p = m.payload();
        if (p.size() >= GENL_HDRLEN)
          fn(std::string_view(reinterpret_cast<const char*>(p.data()) + GENL_HDRLEN,
                              p.size() - GENL_HDRLEN));
      });
  return ec.value();
}

Error openFailed(int code) {
  return Error(fmt::format("wlan: open failed ({}) — no Wi-Fi service?", code));
}

}  // namespace

Result<Link> Read() {
  netlink::Socket sock;
  if (auto ec = sock.open(NETLINK_GENERIC, kAnswerWithin)) return openFailed(ec.value());

  // No nl80211 family means the kernel has no Wi-Fi support at all.
  std::optional<uint16_t> family;
  int e = request(sock, GENL_ID_CTRL, CTRL_CMD_GETFAMILY, false,
                  nl::AttrWriter().str(CTRL_ATTR_FAMILY_NAME, NL80211_GENL_NAME).bytes(),
                  [&](std::string_view a) { family = nl::parseFamilyID(a); });
  if (e) return openFailed(e);
  if (!family) return openFailed(ENOENT);

  std::vector<nl::Interface> ifaces;
  e = request(sock, *family, NL80211_CMD_GET_INTERFACE, true, {}, [&](std::string_view a) {
    if (auto i = nl::parseInterface(a)) ifaces.push_back(std::move(*i));
  });
  if (e) return Error(fmt::format("wlan: enum failed ({})", e));

  for (const auto& iface : ifaces) {
    if (!iface.isStation()) continue;
    const std::string ifAttr = nl::AttrWriter().u32(NL80211_ATTR_IFINDEX, iface.ifindex).bytes();

    // The associated entry of the scan results is the connection; an interface that is
    // down, gone or not associated has none and simply reads as not connected.
    std::optional<nl::Bss> bss;
    e = request(sock, *family, NL80211_CMD_GET_SCAN, true, ifAttr, [&](std::string_view a) {
      auto b = nl::parseScanEntry(a);
      if (b && b->associated && !bss) bss = std::move(*b);
    });
    if (e || !bss) continue;

    nl::AttrWriter staReq;
    staReq.u32(NL80211_ATTR_IFINDEX, iface.ifindex)
        .put(NL80211_ATTR_MAC, std::string_view(reinterpret_cast<const char*>(bss->mac), 6));
    nl::Station sta;
    e = request(sock, *family, NL80211_CMD_GET_STATION, false, staReq.bytes(),
                [&](std::string_view a) { sta = nl::parseStation(a); });
    if (e) return Error(fmt::format("wlan: query connection failed ({})", e));

    // Drivers that keep no survey leave the noise unreported.
    std::vector<nl::Survey> surveys;
    (void)request(sock, *family, NL80211_CMD_GET_SURVEY, true, ifAttr, [&](std::string_view a) {
      if (auto s = nl::parseSurvey(a)) surveys.push_back(*s);
    });
    return nl::buildLink(iface, *bss, sta, surveys);
  }
  return Link{};
}

}  // namespace velora::wifi
