// velora-probe wifi: the Wi-Fi link this computer uses.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "wifi/wifi.h"

namespace velora::probetool {
namespace {

int run(const std::vector<std::string>& args) {
  if (!args.empty()) return usageError("wifi", "no arguments expected");
  auto r = wifi::Read();
  if (!r) {
    std::fprintf(stderr, "velora-probe wifi: %s\n", r.error().text().c_str());
    return 1;
  }
  const wifi::Link& l = *r;
  nlohmann::json j = {{"connected", l.Connected}, {"ssid", l.SSID},
                      {"bssid", l.BSSID},         {"rssi", l.RSSI},
                      {"noise", l.Noise},         {"channel", l.Channel},
                      {"band", l.Band},           {"txRateMbps", l.TxRateMbps}};
  std::printf("%s\n", j.dump().c_str());
  return 0;
}

Register r("wifi", {"wifi", run});

}  // namespace
}  // namespace velora::probetool
