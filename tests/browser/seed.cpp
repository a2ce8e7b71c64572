// velora-browser-seed: fills a data folder with a known hour of samples and events for
// the browser tests, through the store's own writes.
//
//   velora-browser-seed DIR          an hour before now and six minutes after it
//   velora-browser-seed DIR clear K  clears the active event of kind K
//
// The agent's windows never reach back before its own start, so the samples run on for a
// few minutes past "now": the agent started right after the seeding reads them as live.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/clock.h"
#include "store/store.h"

using namespace velora;

namespace {

constexpr int64_t kBefore = 3600;  // seconds of history
constexpr int64_t kAfter = 360;    // seconds of "live" samples ahead

int fail(const std::string& what, const Error& e) {
  std::fprintf(stderr, "seed: %s: %s\n", what.c_str(), e.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "clear")) {
    std::fprintf(stderr, "usage: %s DIR [clear KIND]\n", argv[0]);
    return 2;
  }
  const std::string db = std::string(argv[1]) + "/agent.db";
  if (argc == 4) {
    auto st = store::Store::Open(db);
    if (!st) return fail("open", st.error());
    auto r = (*st)->ClearEvent(argv[3]);
    if (!r) return fail("clear", r.error());
    return *r ? 0 : 1;
  }

  const int64_t now = nowUnixMs() / 1000;
  ManualClock clock(fromUnixMs((now - kBefore) * 1000));
  auto opened = store::Store::Open(db, clock);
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
  // Two watched applications and a traced path, under names that resolve nowhere, so the
  // agent never probes them and only the seeded rows are read.
  const int64_t portal = target("app_a1", "https://portal.velora-seed.invalid");
  const int64_t mail = target("app_a2", "mail.velora-seed.invalid");
  const int64_t vpn = target("path_p1", "vpn.velora-seed.invalid");
  {
    std::ofstream f(std::string(argv[1]) + "/settings.json");
    f << R"({"apps": [{"id": "a1", "name": "Portal", "host": "portal.velora-seed.invalid", "type": "http"},
                      {"id": "a2", "name": "Mail server", "host": "mail.velora-seed.invalid", "type": "icmp"}],
             "paths": [{"id": "p1", "host": "vpn.velora-seed.invalid", "proto": "udp", "port": 33434}]})";
  }

  // The Wi-Fi chart's two probe points: one 30 s bucket at the edge of "poor", one past it.
  const int64_t poorBucket = (now - 600) / 30, worseBucket = (now - 720) / 30;

  for (int64_t t = now - kBefore; t < now + kAfter; ++t) {
    clock.set(fromUnixMs(t * 1000));
    const SysTime at = clock.now();
    Error err;
    if (!err) err = st.WritePingAt(at, gw, std::chrono::microseconds(3250), true);
    if (!err) err = st.WritePingAt(at, isp, std::chrono::microseconds(8500), true);
    if (!err) err = st.WritePingAt(at, google, t % 2 ? 24ms : 20ms, true);
    if (!err && t % 10 == 0) {
      int rssi = t / 30 == poorBucket ? -80 : t / 30 == worseBucket ? -81 : -60;
      err = st.WriteWifi(true, "home", "02:00:00:00:00:01", rssi, -92, 36, "5 GHz", 866.7);
      if (!err) err = st.WriteSys(12.5, 48.25);
      if (!err) err = st.WriteNet(80.0, 9.5);
    }
    if (!err && t % 15 == 0) err = st.WriteUDPStats("sjc", 20, 19, 35500us, 41ms, 2250us);
    if (!err && t % 30 == 0) err = st.WriteDNS(true, 14.6);
    // The portal answers in 40 ms; the mail server stops answering five minutes ago.
    if (!err && t % 10 == 0) err = st.WritePingAt(at, portal, 40ms, true);
    if (!err && t % 10 == 0) err = st.WritePingAt(at, mail, 5ms, t < now - 300);
    if (!err && t % 60 == 0)
      err = st.WriteAppHTTP(portal, 5000, 20000, 20000, 10000, -1, 55000, -1, 200, true);
    // Every minute a round toward the anchor: the second hop rate-limits its replies
    // (every other answer lost) while the end of the path is clean; and one toward the
    // traced path, whose second hop never answers and whose end loses replies: one round
    // in four goes on to hop 4, where the destination answers again, and one in four
    // hears nothing past hop 1 out to hop 5.
    if (!err && t % 60 == 0) {
      err = st.WriteTraceHop(google, 1, "192.168.1.1", 3ms, true);
      bool answers = (t / 60) % 2 == 0;
      if (!err) err = st.WriteTraceHop(google, 2, answers ? "100.64.0.1" : "", 9ms, answers);
      if (!err) err = st.WriteTraceHop(google, 3, "8.8.8.8", 20ms, true);
      if (!err) err = st.WriteTraceHop(vpn, 1, "192.168.1.1", 3ms, true);
      if (!err) err = st.WriteTraceHop(vpn, 2, "", 0ms, false);
      const int64_t phase = (t / 60) % 4;
      if (!err)
        err = st.WriteTraceHop(vpn, 3, phase % 2 ? "" : "203.0.113.7", 30ms, phase % 2 == 0);
      if (!err && phase == 1) err = st.WriteTraceHop(vpn, 4, "203.0.113.7", 30ms, true);
      for (int hop = 4; hop <= 5 && phase == 3 && !err; hop++)
        err = st.WriteTraceHop(vpn, hop, "", 0ms, false);
    }
    if (err) return fail("write", err);
  }

  // Events: a cleared one, an application's own, a note, and the network problem the
  // banner shows, whose text carries markup that must stay text.
  auto event = [&](int64_t t, const char* kind, const char* sev, const char* title,
                   const char* detail) {
    clock.set(fromUnixMs(t * 1000));
    auto r = st.RaiseEvent(kind, sev, title, detail);
    if (!r) std::exit(fail("event", r.error()));
  };
  event(now - 3000, "dns_slow", "warn", "DNS lookups are slow.",
        "Name lookups are averaging 240 ms.");
  clock.set(fromUnixMs((now - 2400) * 1000));
  if (auto r = st.ClearEvent("dns_slow"); !r) return fail("clear", r.error());
  event(now - 1200, "appslow:zoom", "bad", "Zoom is slow.", "Zoom answers in 900 ms.");
  event(now - 290, "appdown:app_a2", "bad", "Mail server appears unreachable.",
        "6 of the last 6 checks failed");
  event(now - 1100, "speedtest_note", "info", "A note.", "Only for the Events page.");
  clock.set(fromUnixMs((now - 1000) * 1000));
  if (auto err = st.LogEvent("degradation_summary", "info",
                             "Internet connectivity degraded between 1:00–1:05 PM. The first "
                             "affected hop was your router.",
                             "trigger: router_loss"))
    return fail("log", err);
  event(now - 900, "router_loss", "warn",
        "Your router <b>is dropping</b> packets <img src=x onerror=\"window.__pwned=1\">",
        "Loss at <script>window.__pwned=2</script> the router & beyond");
  return (*opened)->Close() ? 1 : 0;
}
