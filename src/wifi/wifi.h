#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velora::wifi {

// The Wi-Fi link the computer is using. A reading that is not connected has every field
// zero or empty; RSSI 0 and Noise 0 mean "not reported".
struct Link {
  bool Connected = false;
  std::string SSID;   // the raw network-name bytes, at most 32
  std::string BSSID;  // "aa:bb:cc:dd:ee:ff"
  int RSSI = 0;       // dBm
  int Noise = 0;      // dBm
  int Channel = 0;
  std::string Band;  // "2.4GHz", "5GHz", "6GHz" or empty
  double TxRateMbps = 0;

  bool operator==(const Link&) const = default;
};

// Reads the first connected Wi-Fi interface. No Wi-Fi service at all is an error; no
// wireless interface, or none connected (down, absent, not associated), is a reading that
// is not connected, without an error. Nothing is kept between calls.
Result<Link> Read();

// "aa:bb:cc:dd:ee:ff" of six address bytes.
std::string bssidText(const uint8_t mac[6]);

// The band of a channel number: 1–14 "2.4GHz", 32–177 "5GHz", otherwise empty.
std::string bandForChannel(int channel);

// The channel number of a centre frequency in MHz, 0 when it is not a Wi-Fi channel.
int channelForFrequency(int mhz);

// The band of a centre frequency in MHz. 2.4 and 5 GHz follow the channel table above;
// 6 GHz channels reuse numbers of the other bands, so they are told by frequency.
std::string bandForFrequency(int mhz);

// Signal in dBm from a WLAN signal quality of 0–100 (0 → −100 dBm, 100 → −50 dBm), for
// services that report quality instead of a level.
int rssiFromQuality(int quality);

// The reading of a connected interface as the Windows WLAN service describes it: the
// network name's bytes (at most 32 are kept), the access point's address, the signal
// quality (0–100), the transmit rate in kbit/s, and the channel number when its query
// answered. The service reports no noise level.
Link wlanLink(std::string_view ssid, const uint8_t bssid[6], int quality, unsigned long txRateKbps,
              std::optional<unsigned long> channel);

}  // namespace velora::wifi
