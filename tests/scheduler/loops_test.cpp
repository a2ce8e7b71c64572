/*
 * Drives the scheduler's periodic work one tick at a time and checks the rows, events and state
 * each tick leaves. A test scripts the network in net, registers targets, calls a tick with a time
 * of its choice, and reads the database back through a second connection. Echo, connect, trace and
 * web ticks hand work to tasks, so drain() has to run before their results are read; the path,
 * gateway, family, sample, DNS and application ticks are checked straight after the call. Store,
 * state, probes and scheduler share one manual clock, so no test waits in real time for a period
 * to pass.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "../base/portable.h"
#include "db_rows.h"
#include "fake_probes.h"
#include "scheduler/anchors.h"
#include "scheduler/run_state.h"

namespace velora::scheduler {
namespace {

// The kind a stored name stands for, as the tests name kinds by their stored text.
TargetKind kindOf(std::string_view name) {
  // Only for names that parse: the result is dereferenced without a check.
  return *TargetKind::parse(name);
}

namespace fs = std::filesystem;
using probe::Hop;
using probe::ReplyKind;

// One scheduler on a manual clock, a fresh store and a scripted network; ticks are
// driven by hand.
class LoopsTest : public ::testing::Test {
 protected:
  // Runs before each test, and again by hand in the test that loops over cases. It replaces the
  // directory, the store and the probes, but clock and state are the fixture's own and carry on
  // from where they were.
  void SetUp() override {
    dir = test::makeTempDir("velora-loops");
    auto s = store::Store::Open(dir + "/agent.db", clock);
    ASSERT_TRUE(s.ok()) << s.error().text();
    st = *s;
    net.clock = &clock;
    cfg.Store = st;
    cfg.Notifier = std::make_shared<notify::LogNotifier>();
    cfg.state = &state;
    cfg.clock = &clock;
    cfg.probes = net.probes();
    // No host name resolves here, so the tests give their targets as literal addresses.
    cfg.resolve = [](const std::string&) { return std::vector<std::string>{}; };
    applyDefaults(cfg);
    state.MarkStarted();
  }
  // The order matters. Cancelling first wakes tasks that sleep on a clock nobody will move again,
  // so the scheduler can be destroyed; the store closes after the scheduler that writes to it, and
  // the directory goes last.
  void TearDown() override {
    cancel();
    sched.reset();
    (void)st->Close();
    fs::remove_all(dir);
  }
  // Builds the scheduler on first use, from cfg as it stands then. After sched.reset() the next
  // call builds a new one over the same store and state.
  Scheduler& s() {
    if (!sched) sched = std::make_unique<Scheduler>(cfg, ctx);
    return *sched;
  }
  // Lets the tasks a tick started run to their end, moving the clock as they wait.
  // Moves the clock only once every running task waits on it, so none of them runs late.
  void drain() {
    // Goes to sched directly, so s() must have been called before.
    auto& tasks = sched->tasks();
    while (tasks.running() > 0) {
      if (clock.sleepers() == tasks.running())
        clock.advanceToNextWake();
      else
        std::this_thread::sleep_for(200us);
    }
  }
  testing::Rows rows(const std::string& sql) {
    if (st) (void)st->Flush();  // the samples the loops handed in, as a later reader sees them
    return testing::dbRows(dir + "/agent.db", sql);
  }
  // Ordered by id, so the last row is the newest event.
  std::vector<std::vector<std::string>> events() {
    return rows("SELECT kind, title, detail FROM events ORDER BY id");
  }

  // A fixed start, because the stagger test works out its expected sequence number from these
  // seconds.
  ManualClock clock{SysTime(std::chrono::seconds(1'800'000'000))};
  State state{clock};
  testing::FakeNet net;
  Config cfg;
  std::string dir;
  std::shared_ptr<store::Store> st;
  // The two references below point into this pair, so assigning a new pair to c renews both. They
  // have to be declared after it, and the scheduler after them all, so that it is destroyed first.
  std::pair<Context, CancelFunc> c = withCancel(Context::background());
  Context& ctx = c.first;
  CancelFunc& cancel = c.second;
  std::unique_ptr<Scheduler> sched;
};

TEST_F(LoopsTest, EchoesAreStaggeredAcrossTheTick) {
  for (const char* a : {"8.8.8.8", "1.1.1.1", "9.9.9.9", "192.168.50.1", "100.64.0.1"})
    net.echo[a] = ReplyKind::Reply;
  auto& r = s().registry();
  r.add(kindOf("dns_google"), "8.8.8.8");
  r.add(kindOf("dns_cf"), "1.1.1.1");
  r.add(kindOf("dns_quad9"), "9.9.9.9");
  r.add(kindOf("gateway"), "192.168.50.1");
  r.add(kindOf("isp_hop"), "100.64.0.1");
  SysTime tick = clock.now();
  s().pingTick(tick);
  drain();
  ASSERT_EQ(net.pings.size(), 5u);
  // Ascending address text; spacing 1 s ÷ 6.
  std::vector<std::pair<std::string, Duration>> got;
  for (auto& p : net.pings) got.emplace_back(p.dst, p.at - tick);
  // The records come from separate threads, so they are put in order of time before being
  // compared.
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.second < b.second; });
  // The fifth echo leaves at 4 × 166,666,666 ns, about 667 ms, so the last third of the second has
  // no new sends.
  const Duration spacing = 166'666'666ns;  // 1 s ÷ 6, truncated
  EXPECT_EQ(got, (std::vector<std::pair<std::string, Duration>>{{"1.1.1.1", 0 * spacing},
                                                                {"100.64.0.1", 1 * spacing},
                                                                {"192.168.50.1", 2 * spacing},
                                                                {"8.8.8.8", 3 * spacing},
                                                                {"9.9.9.9", 4 * spacing}}));
  // The sequence number is the tick's time in seconds cut to 16 bits: 1,800,000,000 mod 65,536 =
  // 53,760.
  EXPECT_EQ(net.pings[0].seq, static_cast<int>(1'800'000'000 % 65536));
  EXPECT_EQ(rows("SELECT count(*) FROM ping_raw WHERE ok = 1")[0][0], "5");
}

TEST_F(LoopsTest, OneEchoServesEveryKindAtAnAddressAndLossIsNull) {
  net.echo["8.8.8.8"] = ReplyKind::Reply;
  net.echo["192.168.50.1"] = ReplyKind::TTLExceeded;  // an answer, but not from the destination
  state.SetCustomTargets({{"app_dns", CustomDest{.Host = "8.8.8.8", .Type = "icmp"}}});
  s().registry().add(kindOf("dns_google"), "8.8.8.8");
  s().registry().add(kindOf("gateway"), "192.168.50.1");
  // Brings the custom targets held in state into the registry; until then app_dns is only a
  // setting and is not measured.
  s().registry().reconcile(state);
  s().pingTick(clock.now());
  drain();
  EXPECT_EQ(net.pingsTo("8.8.8.8").size(), 1u);
  auto got = rows(
      "SELECT t.kind, p.ok, p.rtt_us FROM ping_raw p JOIN targets t ON t.id = p.target_id ORDER BY "
      "t.kind");
  EXPECT_EQ(
      got, (std::vector<std::vector<std::string>>{
               {"app_dns", "1", "12000"}, {"dns_google", "1", "12000"}, {"gateway", "0", "NULL"}}));
}

TEST_F(LoopsTest, TCPCheckStaggersAndCountsSlowConnectsAsLost) {
  net.tcp["1.1.1.1:443"] = {950ms, true};
  net.tcp["8.8.8.8:443"] = {20ms, true};
  SysTime tick = clock.now();
  s().tcpcheckTick(tick);
  drain();
  ASSERT_EQ(net.connects.size(), 3u);
  std::map<std::string, Duration> at;
  // Offsets from the tick: the three connects start 700 ms apart, at 0, 700 and 1400 ms.
  for (auto& [k, t] : net.connects) at[k] = t - tick;
  EXPECT_EQ(at["1.1.1.1:443"], 0ms);
  EXPECT_EQ(at["8.8.8.8:443"], 700ms);
  EXPECT_EQ(at["9.9.9.9:443"], 1400ms);
  auto got = rows(
      "SELECT t.kind, t.addr, p.ok FROM ping_raw p JOIN targets t ON t.id = p.target_id ORDER BY "
      "t.kind");
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"tcp_cf", "tcp://1.1.1.1:443", "0"},
                                                        {"tcp_google", "tcp://8.8.8.8:443", "1"},
                                                        {"tcp_quad9", "tcp://9.9.9.9:443", "0"}}));
  net.family = 6;
  // A new scheduler starts with nothing learnt over IPv4, while the store keeps the earlier rows.
  // That is why the check below looks for one IPv6 address rather than counting all targets.
  sched.reset();
  s().tcpcheckTick(clock.now());
  drain();
  // An IPv6 address is stored in brackets, which keeps its own colons apart from the one before
  // the port.
  EXPECT_EQ(
      rows("SELECT count(*) FROM targets WHERE addr = 'tcp://[2001:4860:4860::8888]:443'")[0][0],
      "1");
}

// The steps build on each other, since each answer is compared with the last path that was
// recorded. The empty answer leaves eth0 in place, so tun0 is reported as a change from eth0. The
// wording depends on whether traffic enters a VPN, leaves one, or moves between ordinary adapters.
TEST_F(LoopsTest, PathChangesAndTheirPhrases) {
  struct Step {
    netinfo::PathAnswer path;
    std::string detail;  // empty: no event
  } steps[] = {
      {{"eth0", false}, ""},  // the first answer only records the path
      {{"eth0", false}, ""},
      {{"", false}, ""},  // no adapter: the last path stays
      {{"tun0", true},
       "Internet traffic now goes through a VPN (tun0). Measurements restarted so the earlier path "
       "isn't mixed in."},
      {{"wlan0", false},
       "Internet traffic no longer goes through the VPN (now wlan0). Measurements restarted so the "
       "earlier path isn't mixed in."},
      {{"eth0", false},
       "Internet traffic now leaves through eth0. Measurements restarted so the earlier path isn't "
       "mixed in."},
  };
  size_t want = 0;
  for (const auto& step : steps) {
    net.path = step.path;
    clock.advance(5s);
    s().pathTick(clock.now());
    auto ev = events();
    // A step with a text must add exactly one event; one without must leave the count as it was.
    if (!step.detail.empty()) {
      ++want;
      ASSERT_EQ(ev.size(), want);
      EXPECT_EQ(ev.back()[0], "path_changed");
      EXPECT_EQ(ev.back()[1], "Internet connection path changed");
      EXPECT_EQ(ev.back()[2], step.detail);
      // The event tells the user that measurements restarted, so the state has to be starting its
      // baseline afresh too.
      EXPECT_TRUE(state.Rebaselining());
    }
    EXPECT_EQ(ev.size(), want);
  }
}

TEST_F(LoopsTest, GatewayRefreshLogsAChange) {
  net.gateways = {"192.168.1.1"};
  net.echo["192.168.1.1"] = ReplyKind::Reply;
  s().gatewayRefreshTick(clock.now());
  EXPECT_TRUE(events().empty()) << "the first gateway is registered without an event";
  // The new gateway is not in the echo script and never answers, yet it is taken: a lone silent
  // candidate is still used.
  net.gateways = {"10.0.0.1"};
  s().gatewayRefreshTick(clock.now());
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0],
            (std::vector<std::string>{"gateway_changed", "Network gateway changed",
                                      "192.168.1.1 → 10.0.0.1 (new network or router restart)"}));
  // The entry is replaced in place, so the gateway kind now leads to the new address.
  EXPECT_EQ(s().registry().get(kindOf("gateway"))->addr, "10.0.0.1");
}

TEST_F(LoopsTest, GatewayResolutionPrefersTheFirstThatAnswers) {
  // The last entry is no address at all and must not upset the choice between the other two.
  net.gateways = {"192.168.1.1", "192.168.2.1", "not an address"};
  net.echo["192.168.2.1"] = ReplyKind::Reply;
  EXPECT_EQ(s().resolveGateway(), "192.168.2.1");
  // The silent first candidate gets three echoes, the third numbered 802, and is then passed over
  // for the one that answers.
  EXPECT_EQ(net.pingsTo("192.168.1.1").size(), 3u);
  EXPECT_EQ(net.pingsTo("192.168.1.1")[2].seq, 802);
  net.echo.clear();
  EXPECT_EQ(s().resolveGateway(), "192.168.1.1") << "nobody answers: the best candidate";
  // With no candidates the answer is an empty string, not an error.
  net.gateways.clear();
  EXPECT_EQ(s().resolveGateway(), "");
}

TEST_F(LoopsTest, FamilyChangeSwapsAnchorsAndDropsRouterEntries) {
  net.gateways = {"192.168.50.1"};
  s().registry().add(kindOf("gateway"), "192.168.50.1");
  s().registry().add(kindOf("isp_hop"), "100.64.0.1");
  // Registers the IPv4 anchors by hand, as if measuring had begun over IPv4, so the tick has
  // something to swap.
  for (const auto& a : anchorsFor(4)) s().registry().add(a.kind, a.addr);
  // The router list is emptied before the family changes, so the tick cannot find a gateway to put
  // back and the old entry has to go.
  net.gateways = {};
  net.family = 6;
  s().familyTick(clock.now());
  EXPECT_FALSE(s().registry().get(kindOf("gateway")));
  EXPECT_FALSE(s().registry().get(kindOf("isp_hop")));
  // An anchor kind survives the change and only its address is swapped, here to Quad9's IPv6 one.
  EXPECT_EQ(s().registry().get(kindOf("dns_quad9"))->addr, "2620:fe::fe");
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0],
            (std::vector<std::string>{
                "ip_family_changed", "Now measuring over IPv6",
                "this network has no IPv4 route to the internet — IPv6 is measured instead"}));
  // The family is still 6, so a second tick finds nothing to change.
  s().familyTick(clock.now());
  EXPECT_EQ(events().size(), 1u) << "no change, no event";
}

TEST_F(LoopsTest, TraceWritesHopsAndLearnsTheISPHopOnce) {
  auto ip = [](const char* t) { return *probe::ParseAddr(t); };
  // Hop 2 stays silent. It still gets a row, with an empty address, a NULL time and ok 0, so the
  // stored hop numbers have no gap. Times are kept in microseconds: 3 ms becomes 3000.
  net.traces["8.8.8.8"] = {{1, ip("192.168.50.1"), 1ms, ReplyKind::TTLExceeded},
                           {2, IPAddr{}, 0ms, ReplyKind::Timeout},
                           {3, ip("100.64.0.1"), 3ms, ReplyKind::TTLExceeded},
                           {4, ip("8.8.8.8"), 4ms, ReplyKind::Reply}};
  s().registry().add(kindOf("dns_google"), "8.8.8.8");
  // This path has no entry in sysTraces, so its round comes back as an error.
  state.SetPathTargets({{"path_t", PathDest{.Host = "9.9.9.9", .Proto = "tcp", .Port = 443}}});
  s().registry().reconcile(state);
  s().traceTick(clock.now());
  drain();
  auto hops = rows("SELECT hop_no, hop_ip, rtt_us, ok FROM trace_hops ORDER BY hop_no");
  EXPECT_EQ(hops, (std::vector<std::vector<std::string>>{{"1", "192.168.50.1", "1000", "1"},
                                                         {"2", "", "NULL", "0"},
                                                         {"3", "100.64.0.1", "3000", "1"},
                                                         {"4", "8.8.8.8", "4000", "1"}}))
      << "a tcp path is traced by a system trace that is not supported: no rows";
  // 100.64.0.1 never answers: tested once with three echoes, then never again.
  EXPECT_EQ(net.pingsTo("100.64.0.1").size(), 3u);
  EXPECT_FALSE(s().registry().get(kindOf("isp_hop")));
  // The second trace meets the same silent hop. The count of echoes stays at three because the
  // failed test is remembered, not repeated at every trace.
  s().traceTick(clock.now());
  drain();
  EXPECT_EQ(net.pingsTo("100.64.0.1").size(), 3u);

  // A hop that answers becomes the ISP hop.
  net.traces["8.8.8.8"][2].Addr = ip("100.64.0.5");
  net.echo["100.64.0.5"] = ReplyKind::Reply;
  s().traceTick(clock.now());
  drain();
  // Stops the test if there is no entry, since the next line reads through it.
  ASSERT_TRUE(s().registry().get(kindOf("isp_hop")));
  EXPECT_EQ(s().registry().get(kindOf("isp_hop"))->addr, "100.64.0.5");
}

// Each reading is compared with the last connected network. The disconnect in the third step does
// not clear that, so coming back to the access point ending in 02 is no change. Moving to another
// access point of the same name is one, and so is a reading that lacks the name or the BSSID, with
// the text worded around the missing part.
TEST_F(LoopsTest, SampleLoopRowsAndNetworkChanges) {
  net.load = sysstat::Sample{.CPUPct = 12.5, .MemPct = 40};
  struct Step {
    wifi::Link link;
    std::string detail;
  } steps[] = {
      {{.Connected = true, .SSID = "Home", .BSSID = "aa:aa:aa:aa:aa:01", .RSSI = -55}, ""},
      {{.Connected = true, .SSID = "Home", .BSSID = "aa:aa:aa:aa:aa:02", .RSSI = -60},
       "now on Home (aa:aa:aa:aa:aa:02)"},
      {{.Connected = false}, ""},
      {{.Connected = true, .SSID = "Home", .BSSID = "aa:aa:aa:aa:aa:02"},
       ""},                                                     // back to the same AP
      {{.Connected = true, .SSID = "Cafe"}, "now on Cafe ()"},  // a driver without BSSID
      {{.Connected = true, .BSSID = "bb:bb:bb:bb:bb:01"},
       "now on another access point (bb:bb:bb:bb:bb:01)"},
  };
  size_t want = 0;
  for (const auto& step : steps) {
    net.link = step.link;
    s().sampleTick(clock.now());
    auto ev = events();
    if (!step.detail.empty()) {
      // The count goes up inside the assertion, which evaluates its arguments once.
      ASSERT_EQ(ev.size(), ++want);
      EXPECT_EQ(ev.back(), (std::vector<std::string>{"network_changed", "Wi-Fi network changed",
                                                     step.detail}));
    }
    EXPECT_EQ(ev.size(), want);
  }
  // Six steps give six rows, the disconnected one included, because "not connected" is still a
  // reading.
  EXPECT_EQ(rows("SELECT count(*) FROM wifi_samples")[0][0], "6");
  EXPECT_EQ(rows("SELECT count(*) FROM sys_samples")[0][0], "6");
  EXPECT_EQ(rows("SELECT count(*) FROM net_samples")[0][0], "0") << "no rate reading, no row";
  net.rate = sysstat::NetRate{1.5, 0.5};
  // An error, unlike a disconnected link, means there was no reading, so the Wi-Fi count stays at
  // six while the network rate now gets its first row.
  net.link = Error("no Wi-Fi service");
  s().sampleTick(clock.now());
  EXPECT_EQ(rows("SELECT count(*) FROM wifi_samples")[0][0], "6");
  EXPECT_EQ(rows("SELECT rx_mbps, tx_mbps FROM net_samples")[0],
            (std::vector<std::string>{"1.5", "0.5"}));
}

// The first lookup runs with no error scripted and is stored as ok; the second fails and must
// leave a row too, or failures would look like gaps.
TEST_F(LoopsTest, DNSLoopWritesFailuresToo) {
  s().dnsTick(clock.now());
  net.lookupErr = Error("lookup www.google.com: Name or service not known");
  s().dnsTick(clock.now());
  auto got = rows("SELECT ok FROM dns_samples ORDER BY rowid");
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"1"}, {"0"}}));
}

}  // namespace
}  // namespace velora::scheduler

namespace velora::scheduler {
namespace {

TEST_F(LoopsTest, UDPAndTCPPathsAreTracedWithTheirProtocolAndPort) {
  auto ip = [](const char* t) { return *probe::ParseAddr(t); };
  // The udp path sets no port, so its trace is asked for with port 0, and the script key has to
  // end in ":0".
  net.sysTraces["udp 9.9.9.9:0"] = {{1, ip("192.168.50.1"), 1ms, ReplyKind::TTLExceeded},
                                    {2, ip("9.9.9.9"), 5ms, ReplyKind::Reply}};
  net.sysTraces["tcp 9.9.9.9:8443"] = {{1, ip("192.168.50.1"), 1ms, ReplyKind::TTLExceeded},
                                       {2, IPAddr{}, 0ms, ReplyKind::Timeout},
                                       {3, ip("9.9.9.9"), 7ms, ReplyKind::Reply}};
  // Both paths lead to the same host. Protocol and port keep them apart, so each must get the hops
  // of its own trace: three rows for tcp and two for udp.
  state.SetPathTargets({{"path_u", PathDest{.Host = "9.9.9.9", .Proto = "udp"}},
                        {"path_t", PathDest{.Host = "9.9.9.9", .Proto = "tcp", .Port = 8443}}});
  s().registry().reconcile(state);
  s().traceTick(clock.now());
  drain();
  EXPECT_EQ(rows("SELECT t.kind, h.hop_no, h.hop_ip, h.ok FROM trace_hops h JOIN targets t ON "
                 "t.id = h.target_id ORDER BY t.kind, h.hop_no"),
            (testing::Rows{{"path_t", "1", "192.168.50.1", "1"},
                           {"path_t", "2", "", "0"},
                           {"path_t", "3", "9.9.9.9", "1"},
                           {"path_u", "1", "192.168.50.1", "1"},
                           {"path_u", "2", "9.9.9.9", "1"}}));
}

TEST_F(LoopsTest, HTTPChecksFullFirstAndAFailedQuickCheckIsRetakenFresh) {
  // Added to the registry directly, without going through state and reconcile.
  s().registry().addCustom(
      TargetKind::app("w"),
      CustomDest{.Name = "Web", .Host = "10.0.0.9", .Type = "http", .URL = "https://10.0.0.9/x"});
  net.detailed.ok = true;
  // Chosen to show the rounding: 1,500 ns is stored as 1 µs and 2,000,999 ns as 2,000 µs. A phase
  // of zero is a real measurement and stays 0, whereas kNotMeasured becomes NULL.
  net.detailed.timings = {.DNS = 1500ns,
                          .Connect = 2'000'999ns,
                          .TLS = 0ns,
                          .HTTPLatency = 30ms,
                          .Transfer = probe::kNotMeasured,
                          .TTFB = 35ms,
                          .TTLB = probe::kNotMeasured,
                          .Status = 200};
  s().httpTick(clock.now());
  drain();
  // Ten seconds on, the next full check is not yet due, so this tick starts with a quick one.
  clock.advance(10s);
  net.quick.ok = false;  // the quick check fails; the fresh one that follows answers
  s().httpTick(clock.now());
  drain();
  EXPECT_EQ(net.httpChecks,
            (std::vector<std::string>{"full https://10.0.0.9/x", "quick https://10.0.0.9/x",
                                      "detailed https://10.0.0.9/x"}));
  // The round trip stored is HTTPLatency, 30 ms, not the 35 ms of TTFB. There are two rows for
  // three checks: the failed quick check leaves none, and the fresh check speaks for that tick.
  EXPECT_EQ(rows("SELECT rtt_us, ok FROM ping_raw ORDER BY rowid"),
            (testing::Rows{{"30000", "1"}, {"30000", "1"}}));
  // Only the full check leaves a phase row; phases in whole microseconds, cut down.
  EXPECT_EQ(rows("SELECT dns_us, tcp_us, tls_us, lat_us, xfer_us, ttfb_us, ttlb_us, status, ok "
                 "FROM app_http"),
            (testing::Rows{{"1", "2000", "0", "30000", "NULL", "35000", "NULL", "200", "1"}}));
}

// A watched application's failed check leaves why it failed for its card, whatever the
// check: a refused web connection, a web server's error, a refused connect, an unanswered
// echo. A check that answers leaves nothing; an application no longer watched keeps none.
TEST_F(LoopsTest, AFailedCheckLeavesItsReasonForTheCard) {
  net.echo["10.0.0.5"] = ReplyKind::Reply;
  // The third field marks a refusal. Without it the same failed connect would be worded as timed
  // out.
  net.tcp["10.0.0.3:993"] = {0ms, false, true};
  state.SetCustomTargets(
      {{"app_w", CustomDest{.Host = "10.0.0.9", .Type = "http", .URL = "https://10.0.0.9/x"}},
       {"app_t", CustomDest{.Host = "10.0.0.3", .Type = "tcp", .Port = 993}},
       {"app_p", CustomDest{.Host = "10.0.0.4", .Type = "icmp"}},
       {"app_ok", CustomDest{.Host = "10.0.0.5", .Type = "icmp"}}});
  s().registry().reconcile(state);
  // The first web check is a full one, which the fake network answers from detailed, so the
  // failure is set there and not in quick.
  net.detailed.failure = probe::HTTPFailure::Refused;
  s().httpTick(clock.now());
  s().pingTick(clock.now());
  drain();
  auto reason = [&](const char* kind) {
    auto f = state.lastCheckFailure(kind);
    return f ? f->reason : std::string("none");
  };
  EXPECT_EQ(reason("app_w"), "the connection was refused");
  EXPECT_EQ(reason("app_t"), "the connection was refused");
  EXPECT_EQ(reason("app_p"), "no reply to ping (timed out)");
  EXPECT_EQ(reason("app_ok"), "none");

  clock.advance(10min);  // the next web check is a full one, answered with a server error
  // Replaces the whole result, so the earlier refusal is gone and the reason has to come from the
  // status.
  net.detailed = {.timings = {.Status = 503}};
  s().httpTick(clock.now());
  drain();
  EXPECT_EQ(reason("app_w"), "the server answered HTTP 503");
  // A new failure takes over the time as well as the words, so the card dates it by the latest
  // check.
  EXPECT_EQ(state.lastCheckFailure("app_w")->at, clock.now());

  // The new list leaves out app_w, whose reason goes with it. app_t is listed again unchanged and
  // keeps its reason without another check.
  state.SetCustomTargets({{"app_t", CustomDest{.Host = "10.0.0.3", .Type = "tcp", .Port = 993}}});
  EXPECT_EQ(reason("app_w"), "none");
  EXPECT_EQ(reason("app_t"), "the connection was refused");
}

// Each failure in the words a card shows.
TEST(FailureWords, SayWhyInPlainWords) {
  using F = probe::HTTPFailure;
  // The status matters only when an answer came: with None the words are built from it, as for
  // 502, while the other kinds have fixed words and a status of 0.
  struct Case {
    F failure;
    int status;
    const char* words;
  } cases[] = {
      {F::DNS, 0, "its name could not be looked up (DNS)"},
      {F::Refused, 0, "the connection was refused"},
      {F::Unreachable, 0, "no connection could be made"},
      {F::Timeout, 0, "timed out"},
      {F::TLS, 0, "the secure connection (TLS) failed"},
      {F::Dropped, 0, "the connection closed without an answer"},
      {F::None, 502, "the server answered HTTP 502"},
      {F::Other, 0, "the check failed"},
  };
  for (const auto& c : cases) {
    probe::HTTPResult r;
    r.failure = c.failure;
    r.timings.Status = c.status;
    EXPECT_EQ(failureWords(r), c.words);
  }
  probe::HTTPResult answered;
  answered.ok = true;
  // Empty text stands for "did not fail", for web checks, connects and echoes alike.
  EXPECT_EQ(failureWords(answered), "");
  EXPECT_EQ(failureWords(probe::TCPResult{0ms, false, false}), "timed out");
  EXPECT_EQ(failureWords(probe::TCPResult{5ms, true, false}), "");
  EXPECT_EQ(failureWords(probe::Result{.Kind = ReplyKind::Unreachable}),
            "unreachable — a router reported no way there");
  EXPECT_EQ(failureWords(probe::Result{.Kind = ReplyKind::Reply}), "");
}

// Writes n checks of an application, one every 10 s up to now, of which the first
// `lost` failed.
void seedChecks(store::Store& st, SysTime now, int64_t id, int n, int lost, Duration rtt) {
  // Check i is stamped 10 × (n − i) seconds before now. With n = 8 they run from 80 s to 10 s ago,
  // and with 6 lost the oldest six fail and the newest two answer. A write returns an Error that
  // tests false when it succeeded.
  for (int i = 0; i < n; ++i)
    ASSERT_FALSE(st.WritePingAt(now - std::chrono::seconds(10 * (n - i)), id, rtt, i >= lost));
}

// Follows two applications through trouble and recovery. Raising takes two bad ticks in a row,
// which keeps a single bad reading quiet, and clearing takes three healthy ones.
TEST_F(LoopsTest, AppsRaiseDownAndSlowAfterTwoTicksAndClearAfterThree) {
  clock.advance(120s);  // past the warm-up
  s().registry().addCustom(TargetKind::app("a"),
                           CustomDest{.Name = "Mail", .Host = "10.0.0.1", .Type = "icmp"});
  s().registry().addCustom(TargetKind::app("b"),
                           CustomDest{.Host = "10.0.0.2", .Type = "tcp", .Port = 993});
  // Checks are written by target id, so the ids are read back from the registry after adding.
  const int64_t a = s().registry().get(TargetKind::app("a"))->id;
  const int64_t b = s().registry().get(TargetKind::app("b"))->id;
  // b has a day of 20 ms answers, then slows to 400 ms; a loses 6 of its last 8. The day
  // includes the slow spell: (200 × 20 + 8 × 400) ÷ 208 ≈ 35 ms.
  for (int i = 0; i < 200; ++i)
    ASSERT_FALSE(st->WritePingAt(clock.now() - std::chrono::hours(2) + std::chrono::seconds(i), b,
                                 20ms, true));
  // Six of eight lost makes the first application unreachable rather than slow. The second loses
  // nothing, so its 400 ms can only count as slowness.
  seedChecks(*st, clock.now(), a, 8, 6, 10ms);
  seedChecks(*st, clock.now(), b, 8, 0, 400ms);
  s().appsTick(clock.now());
  EXPECT_TRUE(events().empty()) << "one tick is not enough";
  s().appsTick(clock.now());
  // One application is down and the other slow, and both count towards the shared event: two of
  // two are affected, so it is raised beside the two single ones. An application without a name is
  // shown by its address.
  EXPECT_EQ(rows("SELECT kind, severity, title, detail FROM events WHERE cleared_ts IS NULL "
                 "ORDER BY kind"),
            (testing::Rows{{"appdown:app_a", "bad", "Mail appears unreachable.",
                            "6 of the last 8 checks failed"},
                           {"apps_degraded", "info", "Several apps slowed at the same time.",
                            "Mail, tcp://10.0.0.2:993 slowed together, but your connection looks "
                            "clean — no packet loss, normal latency to your router and to the "
                            "internet. This is more likely the services themselves, or something "
                            "between you and them, than your own network."},
                           {"appslow:app_b", "warn", "tcp://10.0.0.2:993 is responding slowly.",
                            "responding at 400 ms — usually ~35 ms"}}));

  // Both recover: the events stay for two more ticks and clear on the third.
  clock.advance(100s);
  // The clock has moved 100 s, so these nine checks, 90 s to 10 s old, are all newer than the bad
  // ones, the last of which is now 110 s old. The last eight checks therefore hold no failure.
  seedChecks(*st, clock.now(), a, 9, 0, 10ms);
  seedChecks(*st, clock.now(), b, 9, 0, 20ms);
  const std::string active = "SELECT kind FROM events WHERE cleared_ts IS NULL ORDER BY kind";
  // Two healthy ticks must leave all three events active; the call after the loop is the third.
  for (int tick = 1; tick <= 2; ++tick) {
    s().appsTick(clock.now());
    EXPECT_EQ(rows(active),
              (testing::Rows{{"appdown:app_a"}, {"apps_degraded"}, {"appslow:app_b"}}))
        << "healthy tick " << tick;
  }
  s().appsTick(clock.now());
  EXPECT_EQ(rows(active), testing::Rows{});
  // The raised rows kept the numbers of the tick that raised them.
  EXPECT_EQ(rows("SELECT detail FROM events WHERE kind = 'appdown:app_a'"),
            (testing::Rows{{"6 of the last 8 checks failed"}}));
}

TEST_F(LoopsTest, AppsDegradedNeedsAllOfTwoOrThreeOfFiveAndNeverDuringWarmUp) {
  // With two applications both have to be affected; with five, three are enough and two are not.
  // The last case has the same three of five down as the one before it and differs only in the
  // warm-up, so nothing else can explain its silence.
  struct Case {
    const char* what;
    int apps, down;
    bool warm;
    bool raised;
  } cases[] = {
      {"one of two", 2, 1, false, false},
      {"two of two", 2, 2, false, true},
      {"two of five", 5, 2, false, false},
      {"three of five", 5, 3, false, true},
      {"three of five while warming up", 5, 3, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Each case gets an empty store and a new scheduler, so events and checks from one cannot
    // count in the next.
    TearDown();
    // TearDown cancelled the old context, and the next scheduler must not be built on it.
    c = withCancel(Context::background());
    SetUp();
    // SetUp marks a new start at the clock's present time, so the warm-up has to be passed again
    // in each case.
    clock.advance(120s);
    // State is shared by all cases, and this one comes last, so its mark reaches no other.
    if (tc.warm) state.MarkPathChanged(clock.now());  // measuring starts afresh
    for (int i = 0; i < tc.apps; ++i) {
      auto kind = TargetKind::app(std::to_string(i));
      s().registry().addCustom(
          kind, CustomDest{.Host = "10.0.1." + std::to_string(i + 1), .Type = "icmp"});
      // Six checks for each application: the first ones, up to the number meant to be down, lose
      // all six, and the rest lose none.
      seedChecks(*st, clock.now(), s().registry().get(kind)->id, 6, i < tc.down ? 6 : 0, 5ms);
    }
    s().appsTick(clock.now());
    // Two ticks, as many as an event needs to be raised, so a missing event is not just one that
    // is still pending.
    s().appsTick(clock.now());
    EXPECT_EQ(rows("SELECT count(*) FROM events WHERE kind = 'apps_degraded'"),
              (testing::Rows{{tc.raised ? "1" : "0"}}));
  }
}

}  // namespace
}  // namespace velora::scheduler

namespace velora::scheduler {
namespace {

// A lookup that gets no answer is retried every few seconds until one answers, so that
// DNS failing, and DNS back, are seen within seconds; while lookups answer, one a period.
TEST_F(LoopsTest, FailedLookupsAreRetriedEveryFewSecondsUntilOneAnswers) {
  const SysTime t0 = clock.now();
  auto at = [&](int seconds) { return t0 + std::chrono::seconds(seconds); };
  // The time is passed in and the manual clock stays where it is, so the spacing of lookups has to
  // follow the argument.
  s().dnsLoopTick(at(0));
  for (int sec = 5; sec < 30; sec += 5) s().dnsLoopTick(at(sec));
  EXPECT_EQ(rows("SELECT count(*) FROM dns_samples")[0][0], "1") << "one lookup a period";
  net.lookupErr = Error("lookup www.google.com: context deadline exceeded");
  // Due after a full period and failing, so the ticks at 35 and 40 s look up again at once.
  s().dnsLoopTick(at(30));
  s().dnsLoopTick(at(35));
  s().dnsLoopTick(at(40));
  net.lookupErr = {};
  // The first retry that answers ends the quick pace: the ticks at 50 and 55 s add no row.
  s().dnsLoopTick(at(45));
  s().dnsLoopTick(at(50));
  s().dnsLoopTick(at(55));
  EXPECT_EQ(rows("SELECT ok FROM dns_samples ORDER BY rowid"),
            (testing::Rows{{"1"}, {"0"}, {"0"}, {"0"}, {"1"}}));
  // The period runs from the lookup that answered: 45 + 30 = 75 s. This is the sixth row, after
  // one at 0 s and four from 30 to 45 s.
  s().dnsLoopTick(at(75));
  EXPECT_EQ(rows("SELECT count(*) FROM dns_samples")[0][0], "6");
}

}  // namespace
}  // namespace velora::scheduler
