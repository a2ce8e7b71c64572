/*
 * Checks the Wi-Fi conversions against fixed tables: channel and frequency to band, quality to
 * dBm, address bytes to text. The same conversions are then checked together through wlanLink,
 * which builds a whole Link from plain values, so those tests need no radio. One test calls Read
 * on the real machine and accepts failure, no connection or a live link. The tests share no state
 * and can run in any order.
 */
#include "wifi/wifi.h"

#include <gtest/gtest.h>

#include <iostream>

#include "base/text.h"

namespace velora::wifi {
namespace {

TEST(Wifi, ChannelAndBand) {
  // Both sides of each band edge are listed: 14 and 15, 31 and 32, 177 and 178.
  struct Case {
    int channel;
    const char* band;
  } channels[] = {{1, "2.4GHz"}, {11, "2.4GHz"}, {14, "2.4GHz"}, {15, ""},  {31, ""}, {32, "5GHz"},
                  {36, "5GHz"},  {165, "5GHz"},  {177, "5GHz"},  {178, ""}, {0, ""},  {200, ""}};
  for (const auto& c : channels) EXPECT_EQ(bandForChannel(c.channel), c.band) << c.channel;

  // Channel numbers repeat across bands, so the band must come from the frequency: 2412 and 5955
  // MHz both give channel 1. In the 5 GHz rows the channel is (MHz − 5000) / 5, so 5180 gives 36;
  // 5905 still gives 181, but with no band.
  struct FreqCase {
    int mhz;
    int channel;
    const char* band;
  } freqs[] = {
      {2412, 1, "2.4GHz"}, {2462, 11, "2.4GHz"}, {2484, 14, "2.4GHz"}, {5160, 32, "5GHz"},
      {5180, 36, "5GHz"},  {5825, 165, "5GHz"},  {5885, 177, "5GHz"},  {5905, 181, ""},
      {4920, 184, ""},     {5935, 2, "6GHz"},    {5955, 1, "6GHz"},    {6115, 33, "6GHz"},
      {7115, 233, "6GHz"}, {58320, 1, ""},       {0, 0, ""},           {900, 0, ""},
  };
  for (const auto& c : freqs) {
    EXPECT_EQ(channelForFrequency(c.mhz), c.channel) << c.mhz;
    EXPECT_EQ(bandForFrequency(c.mhz), c.band) << c.mhz;
  }
}

TEST(Wifi, QualityAndAddressTexts) {
  // Half the quality minus 100: 75 gives −62.5, expected as −63.
  EXPECT_EQ(rssiFromQuality(75), -63);
  EXPECT_EQ(rssiFromQuality(0), -100);
  EXPECT_EQ(rssiFromQuality(100), -50);
  const uint8_t mac[6] = {0x00, 0x1A, 0x2b, 0xC3, 0x04, 0xff};
  EXPECT_EQ(bssidText(mac), "00:1a:2b:c3:04:ff");
}

TEST(Wifi, ReadsThisMachine) {
  // Whatever this machine has: no nl80211 at all is the service error, anything else a
  // reading (usually not connected).
  auto r = Read();
  std::cout << "Wi-Fi: "
            << (!r ? r.error().text()
                : r->Connected
                    ? "connected to \"" + r->SSID + "\" " + r->BSSID + ", " +
                          std::to_string(r->RSSI) + " dBm, channel " + std::to_string(r->Channel)
                    : std::string("not connected"))
            << "\n";
  if (!r) {
    EXPECT_TRUE(startsWith(r.error().text(), "wlan: open failed (")) << r.error().text();
    EXPECT_TRUE(r.error().text().find("— no Wi-Fi service?") != std::string::npos);
  } else if (!r->Connected) {
    // Without a connection every compared field must keep its default.
    EXPECT_EQ(*r, Link{});
  }
}

TEST(Wifi, WlanServiceReading) {
  const uint8_t mac[6] = {0x00, 0x1A, 0x2b, 0xC3, 0x04, 0xff};
  // The rate is divided by 1000: 866700 becomes 866.7.
  Link l = wlanLink("home", mac, 75, 866700, 36);
  EXPECT_TRUE(l.Connected);
  EXPECT_EQ(l.SSID, "home");
  EXPECT_EQ(l.BSSID, "00:1a:2b:c3:04:ff");
  EXPECT_EQ(l.RSSI, -63);
  EXPECT_EQ(l.Noise, 0) << "the service reports no noise level";
  EXPECT_DOUBLE_EQ(l.TxRateMbps, 866.7);
  EXPECT_EQ(l.Channel, 36);
  EXPECT_EQ(l.Band, "5GHz");

  l = wlanLink("cafe", mac, 0, 54000, 11);
  EXPECT_EQ(l.RSSI, -100);
  EXPECT_EQ(l.Channel, 11);
  EXPECT_EQ(l.Band, "2.4GHz");

  // A channel query that failed, and channels outside both bands.
  l = wlanLink("x", mac, 100, 0, std::nullopt);
  EXPECT_EQ(l.RSSI, -50);
  EXPECT_EQ(l.Channel, 0);
  EXPECT_EQ(l.Band, "");
  EXPECT_EQ(wlanLink("x", mac, 50, 0, 0).Band, "");
  EXPECT_EQ(wlanLink("x", mac, 50, 0, 200).Band, "");
}

TEST(Wifi, WlanNameIsRawBytesAtMost32) {
  const uint8_t mac[6] = {};
  // The explicit length keeps the bytes after the zero; the literal alone would stop at five.
  const std::string raw("caf\xc3\xa9\0net", 9);  // bytes kept as they are, a zero included
  EXPECT_EQ(wlanLink(raw, mac, 50, 0, 1).SSID, raw);
  EXPECT_EQ(wlanLink(std::string(40, 'a'), mac, 50, 0, 1).SSID, std::string(32, 'a'));
}

}  // namespace
}  // namespace velora::wifi
