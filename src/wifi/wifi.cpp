/*
 * Converts raw Wi-Fi figures into the fields of a Link, keeping no state between calls. A
 * frequency gives both channel and band, while wlanLink has only a channel number and derives the
 * band from that.
 */
#include "wifi/wifi.h"

#include <fmt/format.h>

#include "base/text.h"

namespace velora::wifi {

std::string bssidText(const uint8_t mac[6]) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3],
                     mac[4], mac[5]);
}

std::string bandForChannel(int channel) {
  if (channel >= 1 && channel <= 14) return "2.4GHz";
  if (channel >= 32 && channel <= 177) return "5GHz";
  return "";
}

// Channel 1 is (2412 − 2407) / 5. 2484 is tested first because the same formula would give 15
// instead of 14.
int channelForFrequency(int mhz) {
  int ch = 0;
  if (mhz == 2484)
    ch = 14;
  else if (mhz >= 2412 && mhz < 2484)
    ch = (mhz - 2407) / 5;
  else if (mhz >= 4910 && mhz <= 4980)
    ch = (mhz - 4000) / 5;
  else if (mhz > 5000 && mhz < 5925)
    ch = (mhz - 5000) / 5;
  else if (mhz == 5935)
    ch = 2;
  else if (mhz > 5950 && mhz <= 7125)
    ch = (mhz - 5950) / 5;
  else if (mhz >= 58320 && mhz <= 70200)
    ch = (mhz - 56160) / 2160;
  return ch;
}

std::string bandForFrequency(int mhz) {
  // Decided before any channel lookup: 5955 MHz is channel 1, which bandForChannel would call
  // 2.4GHz.
  if (mhz >= 5925 && mhz <= 7125) return "6GHz";
  if ((mhz >= 2400 && mhz <= 2500) || (mhz >= 4900 && mhz < 5925))
    return bandForChannel(channelForFrequency(mhz));
  return "";
}

int rssiFromQuality(int quality) {
  // Integer division drops the half: 75 gives 37 − 100 = −63.
  return quality / 2 - 100;
}

Link wlanLink(std::string_view ssid, const uint8_t bssid[6], int quality, unsigned long txRateKbps,
              std::optional<unsigned long> channel) {
  Link l;
  l.Connected = true;
  // A network's name is up to 32 bytes of anything its owner chose.
  l.SSID = validUtf8(ssid.substr(0, 32));
  l.BSSID = bssidText(bssid);
  l.RSSI = rssiFromQuality(quality);
  l.TxRateMbps = static_cast<double>(txRateKbps) / 1000.0;
  if (channel) {
    l.Channel = static_cast<int>(*channel);
    l.Band = bandForChannel(l.Channel);
  }
  return l;
}

}  // namespace velora::wifi
