// velora-report-seed: fills a data folder with a week of measurements for the report's
// print test, through the store's own writes: pings of the router, the ISP's first hop and
// the anchors, Wi-Fi, load, throughput, DNS and real-time UDP every five minutes; two
// watched applications; traces of the anchor and a traced path through private and public
// routers of both families; events of several kinds, some naming private addresses.
//
//   velora-report-seed DIR
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/clock.h"
#include "store/store.h"

using namespace velora;

namespace {

int fail(const std::string& what, const Error& e) {
  std::fprintf(stderr, "seed: %s: %s\n", what.c_str(), e.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int64_t now = nowUnixMs() / 1000;
  const int64_t week = 7 * 24 * 3600;
  ManualClock clock(fromUnixMs((now - week) * 1000));
  auto opened = store::Store::Open(dir + "/agent.db", clock);
  if (!opened) return fail("open", opened.error());
  store::Store& st = **opened;

  auto target = [&](const char* kind, const char* addr) {
    auto id = st.TargetID(kind, addr);
    if (!id) std::exit(fail("target", id.error()));
    return *id;
  };
  const int64_t gw = target("gateway", "192.168.1.1");
  const int64_t isp = target("isp_hop", "100.64.0.1");
  const int64_t google = target("dns_google", "8.8.8.8");
  const int64_t cf = target("dns_cf", "1.1.1.1");
  const int64_t portal = target("app_w1", "https://portal.example.com");
  const int64_t intranet = target("app_w2", "10.1.2.3");
  const int64_t office = target("path_t1", "office.example.net");
  {
    std::ofstream f(dir + "/settings.json");
    f << R"({"apps": [{"id": "w1", "name": "Customer portal", "host": "portal.example.com", "type": "http"},
                      {"id": "w2", "name": "Intranet", "host": "10.1.2.3", "type": "icmp"}],
             "paths": [{"id": "t1", "host": "office.example.net", "proto": "tcp", "port": 443}]})";
  }

  for (int64_t t = now - week + 60; t < now; t += 300) {
    clock.set(fromUnixMs(t * 1000));
    const SysTime at = clock.now();
    const bool evening = (t / 3600) % 24 >= 19 && (t / 3600) % 24 < 22;
    const auto wobble = std::chrono::microseconds((t / 300) % 7 * 400);
    Error err = st.WritePingAt(at, gw, 3ms + wobble, true);
    if (!err) err = st.WritePingAt(at, isp, 9ms + wobble, (t / 300) % 40 != 0);
    if (!err)
      err = st.WritePingAt(at, google, (evening ? 48ms : 21ms) + wobble, (t / 300) % 60 != 0);
    if (!err) err = st.WritePingAt(at, cf, 19ms + wobble, true);
    if (!err)
      err = st.WriteWifi(true, "home", "02:00:00:00:00:01", -58 - static_cast<int>((t / 300) % 9),
                         -92, 36, "5 GHz", 866.7);
    if (!err) err = st.WriteSys(10 + static_cast<double>((t / 300) % 30), 52.5);
    if (!err) err = st.WriteNet(evening ? 120.0 : 15.0, 4.5);
    if (!err) err = st.WriteDNS((t / 300) % 97 != 0, 18.5);
    if (!err)
      err = st.WriteUDPStats("eu", 300, evening ? 288 : 299, 33ms, 45ms, evening ? 9ms : 2ms);
    if (!err) err = st.WritePingAt(at, portal, 62ms + wobble, true);
    if (!err) err = st.WritePingAt(at, intranet, 4ms, (t / 300) % 25 != 0);
    if (!err)
      err = st.WriteAppHTTP(portal, 4000, 18000, 22000, 15000, (t / 300) % 2 ? 3000 : -1, 59000,
                            (t / 300) % 2 ? 62000 : -1, 200, true);
    // Every half hour a trace toward the anchor (through the home router, the carrier's
    // NAT, a private backbone router and public ones) and toward the traced path, whose
    // last three routers never answer; the office path runs over IPv6.
    if (!err && t % 1800 < 300) {
      const char* hops[] = {"192.168.1.1", "100.64.0.1",   "10.20.0.1",
                            "203.0.113.5", "198.51.100.7", "8.8.8.8"};
      for (int h = 1; !err && h <= 6; ++h)
        err = st.WriteTraceHop(google, h, hops[h - 1], std::chrono::milliseconds(3 * h), true);
      const char* v6[] = {"fe80::1%eth0", "fd12:3456::1", "2001:db8:77::1", "2001:4860:4860::8888"};
      for (int h = 1; !err && h <= 7; ++h)
        err = st.WriteTraceHop(office, h, h <= 4 ? v6[h - 1] : "", std::chrono::milliseconds(4 * h),
                               h <= 4);
    }
    if (err) return fail("write", err);
  }

  // Events of several kinds over the week, some of them still active.
  auto raise = [&](int64_t ago, const char* kind, const char* sev, const char* title,
                   const char* detail, int64_t lasted) {
    clock.set(fromUnixMs((now - ago) * 1000));
    if (auto r = st.RaiseEvent(kind, sev, title, detail); !r) std::exit(fail("event", r.error()));
    if (lasted <= 0) return;
    clock.set(fromUnixMs((now - ago + lasted) * 1000));
    if (auto r = st.ClearEvent(kind); !r) std::exit(fail("clear", r.error()));
  };
  raise(6 * 86400, "router_loss", "bad", "Your router is dropping packets.",
        "The router at 192.168.1.1 lost 6% of pings.", 1800);
  for (int d = 5; d >= 1; --d)
    raise(d * 86400 - 3 * 3600, "evening_latency", "warn", "Latency rises in the evening.",
          "Round trips to the internet doubled between 19:00 and 22:00.", 3 * 3600);
  raise(3 * 86400, "dns_fail", "warn", "DNS lookups are failing.",
        "3 of the last 20 lookups failed through 10.0.0.53.", 600);
  raise(2 * 86400, "isp_hop_loss", "info", "The ISP first hop drops some probes.",
        "100.64.0.1 answers 97% of probes; traffic beyond it is clean.", 7200);
  raise(5000, "appdown:app_w2", "bad", "Intranet appears unreachable.",
        "6 of the last 6 checks of 10.1.2.3 failed", 0);
  raise(2000, "wifi_weak", "warn", "Wi-Fi signal is weak.", "Signal −78 dBm on home.", 0);
  return (*opened)->Close() ? 1 : 0;
}
