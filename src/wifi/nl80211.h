#pragma once

// Pure encoding and decoding of the nl80211 messages the Wi-Fi reader uses: attribute
// runs in, records out. The socket that carries them is in wifi_linux.cpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wifi/wifi.h"

namespace velora::wifi::nl {

// The attributes of one netlink attribute run, by type. A truncated or malformed tail
// ends the run; a repeated type keeps its last value.
class Attrs {
 public:
  static Attrs parse(std::string_view bytes);

  bool has(uint16_t type) const { return a_.count(type) != 0; }
  std::optional<std::string_view> bytes(uint16_t type) const;
  std::optional<uint8_t> u8(uint16_t type) const;
  std::optional<uint16_t> u16(uint16_t type) const;
  std::optional<uint32_t> u32(uint16_t type) const;
  std::optional<int32_t> s32(uint16_t type) const;
  // A nested run; empty when absent.
  Attrs nested(uint16_t type) const;

 private:
  std::map<uint16_t, std::string_view> a_;
};

// Appends netlink attributes, each padded to four bytes.
class AttrWriter {
 public:
  AttrWriter& put(uint16_t type, std::string_view value);
  AttrWriter& u32(uint16_t type, uint32_t v);
  AttrWriter& str(uint16_t type, std::string_view s);  // with its terminating zero
  const std::string& bytes() const { return buf_; }

 private:
  std::string buf_;
};

struct Interface {
  uint32_t ifindex = 0;
  std::string name;
  uint32_t iftype = 0;
  std::string ssid;  // reported by newer kernels for a connected station
  bool isStation() const;
};

struct Bss {
  std::string bssid;  // text form
  uint8_t mac[6] = {};
  std::string ssid;
  int frequency = 0;  // MHz
  std::optional<int> signalDbm;
  bool associated = false;
};

struct Station {
  std::optional<int> signalDbm;
  std::optional<double> txRateMbps;
};

struct Survey {
  int frequency = 0;
  bool inUse = false;
  std::optional<int> noiseDbm;
};

// One message of each reply, as the attribute run that follows its generic header.
std::optional<uint16_t> parseFamilyID(std::string_view attrs);
std::optional<Interface> parseInterface(std::string_view attrs);
std::optional<Bss> parseScanEntry(std::string_view attrs);
Station parseStation(std::string_view attrs);
std::optional<Survey> parseSurvey(std::string_view attrs);

// The network name inside a run of information elements (element 0), at most 32 bytes.
std::optional<std::string> ssidFromIEs(std::string_view ies);

// The reading of a connected interface. The station's own signal wins over the one the
// scan saw; the noise is the one of the channel in use.
Link buildLink(const Interface& iface, const Bss& bss, const Station& sta,
               const std::vector<Survey>& surveys);

}  // namespace velora::wifi::nl
