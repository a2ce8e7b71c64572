// What the kernel answers over netlink, as the parsers read it: rtnetlink route and link
// dumps, the framing of any answer, and nl80211's attribute runs. The first byte picks
// the reader; the rest is the answer.

#include <span>
#include <vector>

#include "base/netlink_linux.h"
#include "fuzz.h"
#include "netinfo/rtnl_linux.h"
#include "wifi/nl80211.h"

using namespace velora;

VELORA_FUZZ_TARGET(netlink) {
  if (size == 0) return;
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto routes = netinfo::rtnl::parseRoutes(bytes);
      if (routes)
        for (const auto& r : *routes) fuzz::expect(r.dst.size() <= 46 && r.gateway.size() <= 46);
      break;
    }
    case 1:
      (void)netinfo::rtnl::parseLinks(bytes);
      break;
    case 2: {
      size_t seen = 0;
      auto step = netlink::walk(bytes, 1, 1234, [&](const netlink::Message& m) {
        fuzz::expect(m.bytes.data() >= bytes.data() &&
                     m.bytes.data() + m.bytes.size() <= bytes.data() + bytes.size());
        seen += m.payload().size();
      });
      (void)step;
      break;
    }
    case 3: {
      auto attrs = fuzz::text(bytes.data(), bytes.size());
      (void)wifi::nl::parseFamilyID(attrs);
      auto iface = wifi::nl::parseInterface(attrs);
      auto bss = wifi::nl::parseScanEntry(attrs);
      auto sta = wifi::nl::parseStation(attrs);
      auto survey = wifi::nl::parseSurvey(attrs);
      if (auto ssid = wifi::nl::ssidFromIEs(attrs)) fuzz::expect(ssid->size() <= 32);
      std::vector<wifi::nl::Survey> surveys;
      if (survey) surveys.push_back(*survey);
      if (iface && bss) (void)wifi::nl::buildLink(*iface, *bss, sta, surveys);
      break;
    }
  }
}
