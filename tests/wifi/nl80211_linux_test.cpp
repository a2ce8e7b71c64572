#include "wifi/nl80211.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <cstring>
#include <initializer_list>

namespace velora::wifi::nl {
namespace {

// Attribute runs laid out by hand, the way the kernel sends them (host byte order,
// nested attributes flagged, every attribute padded to four bytes).
std::string attr(uint16_t type, std::string_view value) {
  uint16_t len = static_cast<uint16_t>(4 + value.size());
  std::string out(4, '\0');
  std::memcpy(out.data(), &len, 2);
  std::memcpy(out.data() + 2, &type, 2);
  out += value;
  out.append((4 - value.size() % 4) % 4, '\0');
  return out;
}
std::string nest(uint16_t type, std::initializer_list<std::string> parts) {
  std::string body;
  for (const auto& p : parts) body += p;
  return attr(type | NLA_F_NESTED, body);
}
template <class T>
std::string num(uint16_t type, T v) {
  return attr(type, std::string_view(reinterpret_cast<const char*>(&v), sizeof v));
}
std::string bin(std::initializer_list<uint8_t> b) {
  return std::string(b.begin(), b.end());
}

// GET_STATION reply of an 802.11ac link: signal −59 dBm, 866.7 Mbit/s.
const std::string kStationReply = bin({
    0x08, 0x00, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00,                          // ifindex 3
    0x0a, 0x00, 0x06, 0x00, 0x02, 0x1a, 0x11, 0xf0, 0x9c, 0x3d, 0x00, 0x00,  // mac
    0x28, 0x00, 0x15, 0x80,                                                  // sta info
    0x08, 0x00, 0x01, 0x00, 0x78, 0x00, 0x00, 0x00,                          //   inactive 120 ms
    0x05, 0x00, 0x07, 0x00, 0xc5, 0x00, 0x00, 0x00,                          //   signal −59
    0x14, 0x00, 0x08, 0x80,                                                  //   tx bitrate
    0x06, 0x00, 0x01, 0x00, 0xdb, 0x21, 0x00, 0x00,                          //     8667 (16 bits)
    0x08, 0x00, 0x05, 0x00, 0xdb, 0x21, 0x00, 0x00,                          //     8667 (32 bits)
});

const std::string kMac = bin({0x02, 0x1a, 0x11, 0xf0, 0x9c, 0x3d});
// SSID element, supported-rates element.
const std::string kIEs =
    bin({0x00, 0x07, 'H', 'o', 'm', 'e', 'N', 'e', 't', 0x01, 0x02, 0x8c, 0x12});

std::string scanEntry(uint32_t freq, std::optional<uint32_t> status, std::optional<int32_t> mbm,
                      const std::string& ies = kIEs) {
  std::string bss = attr(NL80211_BSS_BSSID, kMac) + num<uint32_t>(NL80211_BSS_FREQUENCY, freq) +
                    attr(NL80211_BSS_INFORMATION_ELEMENTS, ies);
  if (mbm) bss += num<int32_t>(NL80211_BSS_SIGNAL_MBM, *mbm);
  if (status) bss += num<uint32_t>(NL80211_BSS_STATUS, *status);
  return num<uint32_t>(NL80211_ATTR_IFINDEX, 3) + attr(NL80211_ATTR_BSS | NLA_F_NESTED, bss);
}

std::string surveyEntry(uint32_t freq, bool inUse, std::optional<int8_t> noise) {
  std::string info = num<uint32_t>(NL80211_SURVEY_INFO_FREQUENCY, freq);
  if (noise) info += num<int8_t>(NL80211_SURVEY_INFO_NOISE, *noise);
  if (inUse) info += attr(NL80211_SURVEY_INFO_IN_USE, "");
  return num<uint32_t>(NL80211_ATTR_IFINDEX, 3) +
         attr(NL80211_ATTR_SURVEY_INFO | NLA_F_NESTED, info);
}

const std::string kInterfaceReply =
    num<uint32_t>(NL80211_ATTR_IFINDEX, 3) + attr(NL80211_ATTR_IFNAME, std::string("wlp2s0\0", 7)) +
    num<uint32_t>(NL80211_ATTR_WIPHY, 0) +
    num<uint32_t>(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_STATION) + attr(NL80211_ATTR_SSID, "HomeNet");

TEST(Nl80211, ConnectedLink) {
  auto iface = parseInterface(kInterfaceReply);
  ASSERT_TRUE(iface);
  EXPECT_EQ(iface->ifindex, 3u);
  EXPECT_EQ(iface->name, "wlp2s0");
  EXPECT_TRUE(iface->isStation());

  auto bss = parseScanEntry(scanEntry(5180, NL80211_BSS_STATUS_ASSOCIATED, -6100));
  ASSERT_TRUE(bss);
  EXPECT_TRUE(bss->associated);

  std::vector<Survey> surveys;
  for (const auto& m : {surveyEntry(2412, false, -90), surveyEntry(5180, true, -95)})
    surveys.push_back(*parseSurvey(m));

  Link want;
  want.Connected = true;
  want.SSID = "HomeNet";
  want.BSSID = "02:1a:11:f0:9c:3d";
  want.RSSI = -59;  // the station's own signal, not the scan's −61
  want.Noise = -95;
  want.Channel = 36;
  want.Band = "5GHz";
  want.TxRateMbps = 866.7;
  EXPECT_EQ(buildLink(*iface, *bss, parseStation(kStationReply), surveys), want);
}

TEST(Nl80211, NotAssociatedEntriesAreNotTheConnection) {
  for (auto status :
       {std::optional<uint32_t>(), std::optional<uint32_t>(NL80211_BSS_STATUS_AUTHENTICATED)}) {
    auto bss = parseScanEntry(scanEntry(2437, status, -4000));
    ASSERT_TRUE(bss);
    EXPECT_FALSE(bss->associated);
  }
  // An access point interface is not a client link.
  auto ap = parseInterface(num<uint32_t>(NL80211_ATTR_IFINDEX, 4) +
                           num<uint32_t>(NL80211_ATTR_IFTYPE, NL80211_IFTYPE_AP));
  ASSERT_TRUE(ap);
  EXPECT_FALSE(ap->isStation());
  // A message without the entry it should carry.
  EXPECT_FALSE(parseScanEntry(num<uint32_t>(NL80211_ATTR_IFINDEX, 3)));
  EXPECT_FALSE(parseInterface(attr(NL80211_ATTR_IFNAME, "x")));
}

TEST(Nl80211, MissingSignalAndNoise) {
  Interface iface;
  auto quiet = parseStation(
      num<uint32_t>(NL80211_ATTR_IFINDEX, 3) +
      nest(NL80211_ATTR_STA_INFO, {num<uint32_t>(NL80211_STA_INFO_INACTIVE_TIME, 10)}));
  EXPECT_FALSE(quiet.signalDbm);
  EXPECT_FALSE(quiet.txRateMbps);

  // Neither the station nor the scan reports a level: "not reported" is 0.
  auto bare = parseScanEntry(scanEntry(2462, NL80211_BSS_STATUS_ASSOCIATED, std::nullopt));
  Link l = buildLink(iface, *bare, quiet, {*parseSurvey(surveyEntry(2462, true, std::nullopt))});
  EXPECT_TRUE(l.Connected);
  EXPECT_EQ(l.RSSI, 0);
  EXPECT_EQ(l.Noise, 0);
  EXPECT_EQ(l.TxRateMbps, 0);
  EXPECT_EQ(l.Channel, 11);
  EXPECT_EQ(l.Band, "2.4GHz");

  // The scan's level stands in when the station has none.
  auto seen = parseScanEntry(scanEntry(2462, NL80211_BSS_STATUS_ASSOCIATED, -7250));
  EXPECT_EQ(buildLink(iface, *seen, quiet, {}).RSSI, -72);

  // Without a survey entry marked in use, the one on the link's frequency gives the noise.
  EXPECT_EQ(buildLink(iface, *seen, quiet, {*parseSurvey(surveyEntry(2462, false, -91))}).Noise,
            -91);
}

TEST(Nl80211, SixGigahertzLink) {
  auto bss = parseScanEntry(scanEntry(6115, NL80211_BSS_STATUS_ASSOCIATED, -5500));
  Link l = buildLink(Interface{}, *bss, Station{}, {});
  EXPECT_EQ(l.Channel, 33);
  EXPECT_EQ(l.Band, "6GHz") << "channel 33 of the 6 GHz band is not a 5 GHz channel";
}

TEST(Nl80211, NetworkName) {
  // A hidden network's probe response has an empty name; the beacon or the interface
  // may still know it.
  const std::string hidden = bin({0x00, 0x00, 0x01, 0x01, 0x8c});
  std::string bssAttrs = attr(NL80211_BSS_BSSID, kMac) +
                         attr(NL80211_BSS_INFORMATION_ELEMENTS, hidden) +
                         attr(NL80211_BSS_BEACON_IES, kIEs) +
                         num<uint32_t>(NL80211_BSS_STATUS, NL80211_BSS_STATUS_ASSOCIATED);
  auto bss = parseScanEntry(attr(NL80211_ATTR_BSS | NLA_F_NESTED, bssAttrs));
  ASSERT_TRUE(bss);
  EXPECT_EQ(bss->ssid, "HomeNet");

  Interface iface;
  iface.ssid = "FromIface";
  auto noName = parseScanEntry(scanEntry(2412, NL80211_BSS_STATUS_ASSOCIATED, -5000, hidden));
  EXPECT_EQ(buildLink(iface, *noName, Station{}, {}).SSID, "FromIface");

  struct Case {
    std::string ies;
    std::optional<std::string> want;
  } cases[] = {
      {kIEs, "HomeNet"},
      {bin({0x01, 0x01, 0x8c, 0x00, 0x03, 'a', 'b', 'c'}), "abc"},  // not the first element
      {bin({0x00, 0x05, 'a', 'b'}), std::nullopt},                  // runs past the end
      {"", std::nullopt},
      {bin({0x00, 40}) + std::string(40, 'x'), std::string(32, 'x')},  // never more than 32
  };
  for (const auto& c : cases) EXPECT_EQ(ssidFromIEs(c.ies), c.want);
}

TEST(Nl80211, MalformedAttributesAreIgnored) {
  // A u32 attribute only two bytes long, then a length that runs past the end.
  std::string bytes = attr(NL80211_ATTR_IFINDEX, "\x01\x02") + bin({0x40, 0x00, 0x04, 0x00, 'w'});
  auto a = Attrs::parse(bytes);
  EXPECT_TRUE(a.has(NL80211_ATTR_IFINDEX));
  EXPECT_FALSE(a.u32(NL80211_ATTR_IFINDEX));
  EXPECT_FALSE(a.has(NL80211_ATTR_IFNAME));
  EXPECT_FALSE(parseInterface(bytes));
  // A zero length must not loop forever.
  EXPECT_FALSE(Attrs::parse(bin({0x00, 0x00, 0x03, 0x00, 0, 0, 0, 0})).has(NL80211_ATTR_IFINDEX));
}

TEST(Nl80211, WriterMatchesTheKernelLayout) {
  AttrWriter w;
  w.u32(NL80211_ATTR_IFINDEX, 3).put(NL80211_ATTR_MAC, kMac);
  EXPECT_EQ(w.bytes(), kStationReply.substr(0, 20));
}

}  // namespace
}  // namespace velora::wifi::nl
