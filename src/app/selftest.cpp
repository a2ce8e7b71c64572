/*
 * Checks the network parts one after another and writes what each returned to the log. No result
 * stops the pass or reaches the caller, so a failed step still leaves the later lines to compare.
 */
#include "app/selftest.h"

#include "base/log.h"
#include "base/text.h"
#include "netinfo/netinfo.h"
#include "probe/icmp.h"
#include "scheduler/anchors.h"
#include "wifi/wifi.h"

namespace velora::app {

void selfTest() {
  logf("selftest: default gateway = {}", quote(netinfo::DefaultGateway()));
  // One deadline covers both probes: at 2 seconds each they fit within its 5. The Wi-Fi read does
  // not take it.
  auto [ctx, cancel] = withTimeout(Context::background(), 5s);

  std::string anchor = scheduler::AnchorIP();
  logf("selftest: internet measured over IPv{}", netinfo::InternetFamily());
  IPAddr ip = probe::ParseAddr(anchor).value_or(IPAddr{});

  auto echo = probe::ProbeTTL(ctx, ip, 64, 1, 2s);
  logf("selftest: ping {} → kind={} rtt={} from={}", anchor, echo.Kind, durationText(echo.RTT),
       echo.From);

  auto ttl1 = probe::ProbeTTL(ctx, ip, 1, 2, 2s);
  logf("selftest: ttl-1 probe → kind={} from={} (expect ttl_exceeded from the router)", ttl1.Kind,
       ttl1.From);

  auto link = wifi::Read();
  if (!link)
    logf("selftest: wifi read error: {}", link.error().text());
  else
    logf("selftest: wifi connected={} rssi={} ssid={}", boolText(link->Connected), link->RSSI,
         quote(link->SSID));

  log::line("selftest: done — if tiles stay empty, the lines above say which subsystem failed");
  cancel();
}

}  // namespace velora::app
