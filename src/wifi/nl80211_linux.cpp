/*
 * Decodes the attribute runs of nl80211 replies into interface, scan, station and survey records,
 * encodes request attributes, and merges the records into one Link. Attrs::parse splits a run by
 * type, and the parse functions use its typed getters, going down through nested where values are
 * grouped. Attrs holds views into the caller's bytes, so that buffer must outlive it; the finished
 * records own copies. buildLink runs last and settles which record supplies each field.
 */
#include "wifi/nl80211.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <cstring>

#include "base/text.h"

namespace velora::wifi::nl {
namespace {

// A payload shorter than T counts as absent; of a longer one only the first bytes are used. The
// copy avoids reading through a pointer that may not be aligned for T.
template <class T>
std::optional<T> fixed(const std::optional<std::string_view>& b) {
  if (!b || b->size() < sizeof(T)) return std::nullopt;
  T v;
  std::memcpy(&v, b->data(), sizeof v);
  return v;
}

}  // namespace

Attrs Attrs::parse(std::string_view bytes) {
  Attrs out;
  while (bytes.size() >= NLA_HDRLEN) {
    nlattr h;
    std::memcpy(&h, bytes.data(), sizeof h);
    // The length includes the header. A length of 0 would give a step of 0 and loop for ever, and
    // one beyond the run would claim bytes that are not there.
    if (h.nla_len < NLA_HDRLEN || h.nla_len > bytes.size()) break;
    // The mask drops the nested and byte-order flag bits, so a flagged attribute is still found
    // under its plain type.
    out.a_[h.nla_type & NLA_TYPE_MASK] = bytes.substr(NLA_HDRLEN, h.nla_len - NLA_HDRLEN);
    // Attributes start at multiples of four: a length of 7 means 3 payload bytes and a step of 8.
    // The last one may lack its padding, so the step is checked before the prefix is removed.
    size_t step = NLA_ALIGN(h.nla_len);
    if (step >= bytes.size()) break;
    bytes.remove_prefix(step);
  }
  return out;
}

std::optional<std::string_view> Attrs::bytes(uint16_t type) const {
  auto it = a_.find(type);
  if (it == a_.end()) return std::nullopt;
  return it->second;
}
std::optional<uint8_t> Attrs::u8(uint16_t type) const {
  return fixed<uint8_t>(bytes(type));
}
std::optional<uint16_t> Attrs::u16(uint16_t type) const {
  return fixed<uint16_t>(bytes(type));
}
std::optional<uint32_t> Attrs::u32(uint16_t type) const {
  return fixed<uint32_t>(bytes(type));
}
std::optional<int32_t> Attrs::s32(uint16_t type) const {
  return fixed<int32_t>(bytes(type));
}
Attrs Attrs::nested(uint16_t type) const {
  auto b = bytes(type);
  return b ? parse(*b) : Attrs();
}

AttrWriter& AttrWriter::put(uint16_t type, std::string_view value) {
  nlattr h{};
  // The length covers header and value but not the padding: a 6-byte address gives 10, followed by
  // two zero bytes. The field has 16 bits, so header and value together must fit in 65535.
  h.nla_len = static_cast<uint16_t>(NLA_HDRLEN + value.size());
  h.nla_type = type;
  buf_.append(reinterpret_cast<const char*>(&h), sizeof h);
  buf_.append(value);
  buf_.append(NLA_ALIGN(value.size()) - value.size(), '\0');
  return *this;
}
AttrWriter& AttrWriter::u32(uint16_t type, uint32_t v) {
  return put(type, std::string_view(reinterpret_cast<const char*>(&v), sizeof v));
}
AttrWriter& AttrWriter::str(uint16_t type, std::string_view s) {
  return put(type, std::string(s) + '\0');
}

bool Interface::isStation() const {
  return iftype == NL80211_IFTYPE_STATION || iftype == NL80211_IFTYPE_P2P_CLIENT;
}

std::optional<uint16_t> parseFamilyID(std::string_view attrs) {
  return Attrs::parse(attrs).u16(CTRL_ATTR_FAMILY_ID);
}

std::optional<Interface> parseInterface(std::string_view attrs) {
  auto a = Attrs::parse(attrs);
  auto index = a.u32(NL80211_ATTR_IFINDEX);
  if (!index) return std::nullopt;
  Interface i;
  i.ifindex = *index;
  i.iftype = a.u32(NL80211_ATTR_IFTYPE).value_or(NL80211_IFTYPE_UNSPECIFIED);
  // The name ends at its first zero byte; without one, find returns npos and the whole payload is
  // taken.
  if (auto n = a.bytes(NL80211_ATTR_IFNAME)) i.name = std::string(n->substr(0, n->find('\0')));
  // A network name may itself contain zero bytes, so it is cut by length only.
  if (auto s = a.bytes(NL80211_ATTR_SSID)) i.ssid = std::string(s->substr(0, 32));
  return i;
}

// Each element is an id byte, a length byte and that many data bytes: 0, 4, "home" yields "home".
// An element 0 of length 0 yields an empty string, which differs from nullopt, where no such
// element was found.
std::optional<std::string> ssidFromIEs(std::string_view ies) {
  while (ies.size() >= 2) {
    auto id = static_cast<uint8_t>(ies[0]);
    auto len = static_cast<uint8_t>(ies[1]);
    if (size_t(2) + len > ies.size()) break;
    if (id == 0) return std::string(ies.substr(2, len > 32 ? 32 : len));
    ies.remove_prefix(2 + size_t(len));
  }
  return std::nullopt;
}

std::optional<Bss> parseScanEntry(std::string_view attrs) {
  auto bss = Attrs::parse(attrs).nested(NL80211_ATTR_BSS);
  auto mac = bss.bytes(NL80211_BSS_BSSID);
  // The address is needed to request the station's data afterwards, so an entry without exactly
  // six bytes is dropped.
  if (!mac || mac->size() != 6) return std::nullopt;
  Bss b;
  std::memcpy(b.mac, mac->data(), 6);
  b.bssid = bssidText(b.mac);
  b.frequency = static_cast<int>(bss.u32(NL80211_BSS_FREQUENCY).value_or(0));
  // The unit is a hundredth of a dBm and the division truncates towards zero: −6150 gives −61.
  if (auto mbm = bss.s32(NL80211_BSS_SIGNAL_MBM)) b.signalDbm = *mbm / 100;
  if (auto st = bss.u32(NL80211_BSS_STATUS))
    b.associated = *st == NL80211_BSS_STATUS_ASSOCIATED || *st == NL80211_BSS_STATUS_IBSS_JOINED;
  // The probe-response elements carry the name; beacons may hide it, so they come second.
  std::optional<std::string> ssid;
  if (auto ies = bss.bytes(NL80211_BSS_INFORMATION_ELEMENTS)) ssid = ssidFromIEs(*ies);
  if ((!ssid || ssid->empty()) && bss.has(NL80211_BSS_BEACON_IES))
    ssid = ssidFromIEs(*bss.bytes(NL80211_BSS_BEACON_IES));
  if (ssid) b.ssid = *ssid;
  return b;
}

Station parseStation(std::string_view attrs) {
  auto info = Attrs::parse(attrs).nested(NL80211_ATTR_STA_INFO);
  Station s;
  // The byte holds a signed level: 196 read as int8_t is −60.
  if (auto sig = info.u8(NL80211_STA_INFO_SIGNAL)) s.signalDbm = static_cast<int8_t>(*sig);
  // Without a rate group the nested run is empty, both lookups miss and the rate stays unset.
  auto rate = info.nested(NL80211_STA_INFO_TX_BITRATE);
  // Both carry units of 100 kbit/s; the 32-bit one exists because rates outgrew 16 bits.
  if (auto r32 = rate.u32(NL80211_RATE_INFO_BITRATE32))
    s.txRateMbps = *r32 / 10.0;
  else if (auto r16 = rate.u16(NL80211_RATE_INFO_BITRATE))
    s.txRateMbps = *r16 / 10.0;
  return s;
}

std::optional<Survey> parseSurvey(std::string_view attrs) {
  auto info = Attrs::parse(attrs).nested(NL80211_ATTR_SURVEY_INFO);
  auto freq = info.u32(NL80211_SURVEY_INFO_FREQUENCY);
  if (!freq) return std::nullopt;
  Survey s;
  s.frequency = static_cast<int>(*freq);
  // This is a flag attribute without payload, so its presence is the value.
  s.inUse = info.has(NL80211_SURVEY_INFO_IN_USE);
  if (auto n = info.u8(NL80211_SURVEY_INFO_NOISE)) s.noiseDbm = static_cast<int8_t>(*n);
  return s;
}

Link buildLink(const Interface& iface, const Bss& bss, const Station& sta,
               const std::vector<Survey>& surveys) {
  Link l;
  l.Connected = true;
  // A network's name is up to 32 bytes of anything its owner chose.
  l.SSID = validUtf8(bss.ssid.empty() ? iface.ssid : bss.ssid);
  l.BSSID = bss.bssid;
  l.RSSI = sta.signalDbm ? *sta.signalDbm : bss.signalDbm.value_or(0);
  l.TxRateMbps = sta.txRateMbps.value_or(0);
  l.Channel = channelForFrequency(bss.frequency);
  l.Band = bandForFrequency(bss.frequency);
  // A survey marked in use ends the search, even after a frequency match; failing that, the first
  // one on the access point's frequency counts. With −95 on the matching frequency and −90 on a
  // later entry in use, −90 is taken.
  const Survey* pick = nullptr;
  for (const auto& s : surveys) {
    if (!s.noiseDbm) continue;
    if (s.inUse) {
      pick = &s;
      break;
    }
    if (!pick && s.frequency == bss.frequency) pick = &s;
  }
  if (pick) l.Noise = *pick->noiseDbm;
  return l;
}

}  // namespace velora::wifi::nl
