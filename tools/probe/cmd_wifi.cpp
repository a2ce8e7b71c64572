// velora-probe wifi: the Wi-Fi link this computer uses.
#include "commands.h"
#include "wifi/wifi.h"

namespace velora::probetool {
namespace {

// Reads the current Wi-Fi link once and prints its fields as one JSON object. Only a failed read
// is an error. A computer without a Wi-Fi link exits with 0 and "connected" false, so callers
// should test that field before using the signal or rate values.
int run(const Args&) {
  auto r = wifi::Read();
  if (!r) return failed("wifi", nlohmann::json::object(), r.error().text());
  const wifi::Link& l = *r;
  printJSON({{"connected", l.Connected},
             {"ssid", l.SSID},
             {"bssid", l.BSSID},
             {"rssi", l.RSSI},
             {"noise", l.Noise},
             {"channel", l.Channel},
             {"band", l.Band},
             {"txRateMbps", l.TxRateMbps}});
  return kSucceeded;
}

const Register r(
    "wifi",
    {.summary = "the Wi-Fi link; one object: network name, signal, noise, channel and rate",
     .details =
         "Prints {\"connected\", \"ssid\", \"bssid\", \"rssi\" and \"noise\" (dBm), \"channel\",\n"
         "\"band\", \"txRateMbps\"}; \"connected\" is false without a Wi-Fi link. \"error\" when "
         "the\n"
         "link cannot be read.",
     .run = run});

}  // namespace
}  // namespace velora::probetool
