// The sampling loops: the Wi-Fi link, machine load and throughput every sampling period,
// and one timed name lookup every 30 s — every few seconds while lookups fail, so that a
// DNS server that stopped answering is seen at once and its return too.
#include "base/log.h"
#include "scheduler/run_state.h"

namespace velora::scheduler {

void Scheduler::sampleTick(SysTime) {
  // Write errors here lose one sample; the next period writes the next one.
  if (auto link = probes_.wifiRead()) {
    const auto& l = *link;
    if (l.Connected) wifiSeen_ = true;
    wifiConnected_ = l.Connected;
    (void)db_.WriteWifi(l.Connected, l.SSID, l.BSSID, l.RSSI, l.Noise, l.Channel, l.Band,
                        l.TxRateMbps);
    std::string key = l.BSSID.empty() ? l.SSID : l.BSSID;
    if (l.Connected && !key.empty()) {
      if (!lastWifiKey_.empty() && key != lastWifiKey_)
        (void)db_.LogEvent("network_changed", "info", "Wi-Fi network changed",
                           "now on " +
                               (l.SSID.empty() ? std::string("another access point") : l.SSID) +
                               " (" + l.BSSID + ")");
      lastWifiKey_ = key;
      lastWifiName_ = l.SSID;
    }
  }
  if (auto load = probes_.sysRead()) {
    (void)db_.WriteSys(load->CPUPct, load->MemPct);
    loadCPU_ = load->CPUPct;
    loadLowPriority_ = load->LowPriorityPct;
    loadMem_ = load->MemPct;
    loadAtMs_ = unixMs(cfg_.clock->now());
  }
  if (auto rate = probes_.netRead()) (void)db_.WriteNet(rate->RxMbps, rate->TxMbps);
}

void Scheduler::dnsTick(SysTime) {
  auto [ctx, cancel] = withTimeout(ctx_, 3s);
  auto start = std::chrono::steady_clock::now();
  Error err = probes_.lookup(ctx, cfg_.dnsProbeHost);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  cancel();
  const double ms = static_cast<double>(us) / 1000.0;
  (void)db_.WriteDNS(!err, ms);
  dnsFailStreak_ = err ? dnsFailStreak_.load() + 1 : 0;
  dnsLastMS_ = ms;
  dnsLastAtMs_ = unixMs(cfg_.clock->now());
}

void Scheduler::dnsLoopTick(SysTime t) {
  // Half a retry period of slack: the ticks fall on the same grid as the DNS period.
  if (dnsFailStreak_ == 0 && t - lastDNS_ < cfg_.dnsEvery - kDNSRetryEvery / 2) return;
  lastDNS_ = t;
  dnsTick(t);
}

}  // namespace velora::scheduler
