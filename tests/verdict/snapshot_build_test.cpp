/*
 * Builds snapshots from a store filled with samples of known age and checks which samples reach
 * which field. The fixture writes them around a fixed "now", placing misleading values just
 * outside the shorter windows, so a window of the wrong length changes a result. The tests then
 * cover the default windows, windows moved by the caller's hooks, and a build with one table
 * missing.
 */
#include "verdict/snapshot_build.h"

#include <algorithm>

#include "../store/store_fixture.h"

namespace velora::verdict {
namespace {

using store::testing::StoreTest;

class BuildSnapshot : public StoreTest {
 protected:
  // A failed ASSERT inside the lambdas below leaves only that lambda, so later writes still run;
  // the fatal failure then keeps the test body from running.
  void SetUp() override {
    StoreTest::SetUp();
    const SysTime now = clock_.now();
    // Takes its time as an argument, so the clock need not move. WritePingAt returns something
    // true on failure, hence ASSERT_FALSE.
    auto ping = [&](const char* kind, SysTime t, Duration rtt, bool ok) {
      auto id = st_->TargetID(kind, "a");
      ASSERT_TRUE(id);
      ASSERT_FALSE(st_->WritePingAt(t, *id, rtt, ok));
    };
    // These writers take no time argument, so the clock is moved to t for the write and then put
    // back to now, which the next steps and the tests rely on.
    auto at = [&](SysTime t, auto write) {
      clock_.set(t);
      write();
      clock_.set(now);
    };
    // The router: 30 probes at 2 ms four minutes ago, 3 of them lost; 10 at 20 ms in the
    // last minute; one before the window that only the six-hour quiet level sees.
    ping("gateway", now - 6min, 2ms, true);
    // The first three are the lost ones. Together with the ten below that makes 37 of 40 answered,
    // or 7.5 % loss.
    for (int i = 0; i < 30; ++i) ping("gateway", now - 4min + i * 1s, 2ms, i >= 3);
    for (int i = 0; i < 10; ++i) ping("gateway", now - 1min + i * 1s, 20ms, true);
    // dns_google answers everything, alternating 10 and 14 ms; dns_cf loses one of ten.
    for (int i = 0; i < 10; ++i) ping("dns_google", now - 3min + i * 1s, i % 2 ? 14ms : 10ms, true);
    for (int i = 0; i < 10; ++i) ping("dns_cf", now - 3min + i * 1s, 30ms, i != 0);
    for (int i = 0; i < 5; ++i) ping("tcp_cf", now - 3min + i * 10s, 30ms, i != 0);
    for (int i = 0; i < 4; ++i) ping("isp_hop", now - 3min + i * 1s, 5ms, i != 0);
    at(now - 30s, [&] { ASSERT_FALSE(st_->WriteUDPStats("sjc", 100, 90, 25ms, 40ms, 5ms)); });
    at(now - 3min, [&] { ASSERT_FALSE(st_->WriteDNS(false, 5000)); });
    at(now - 1min, [&] { ASSERT_FALSE(st_->WriteDNS(true, 30)); });
    // Decoys: had this minute-old-plus data counted, the CPU maximum would be 99 and not 20.
    at(now - 2min, [&] {
      ASSERT_FALSE(st_->WriteWifi(true, "s", "b", -40, 0, 1, "5", 1));
      ASSERT_FALSE(st_->WriteSys(99, 99));
      ASSERT_FALSE(st_->WriteNet(500, 500));
    });
    at(now - 30s, [&] {
      ASSERT_FALSE(st_->WriteWifi(true, "s", "b", -65, -90, 1, "5", 1));
      ASSERT_FALSE(st_->WriteSys(20, 60));
      ASSERT_FALSE(st_->WriteNet(3, 1));
    });
    // An hour old, yet still expected as the link's capacity. The upload result of 0 leaves
    // UpCapMbps at 0.
    at(now - 1h, [&] {
      ASSERT_FALSE(st_->WriteBWTest("sjc", "down", 1, 1s, 100, 5, 9));
      ASSERT_FALSE(st_->WriteBWTest("sjc", "up", 1, 1s, 0, 5, 9));
    });
  }
};

TEST_F(BuildSnapshot, FillsEveryFieldFromItsOwnWindow) {
  SnapshotSources src;
  src.ViaVPN = [] { return true; };
  auto r = buildSnapshot(*st_, src, clock_.now());
  ASSERT_TRUE(r) << r.error().text();
  const Snapshot& s = *r;
  EXPECT_EQ(s.GwSent, 40);
  EXPECT_EQ(s.GwRecv, 37);
  EXPECT_DOUBLE_EQ(s.GwLossPct, 7.5);
  EXPECT_EQ(s.InetSent, 10);  // dns_google: the least lossy
  EXPECT_EQ(s.InetRecv, 10);
  EXPECT_EQ(s.InetLossPct, 0);
  // Each target weighs the same; pooling all 19 replies would give about 20.5.
  EXPECT_DOUBLE_EQ(s.InetAvgMS, 21);  // mean of 12 and 30
  EXPECT_TRUE(s.ViaVPN);
  EXPECT_EQ(s.TCPSent, 5);
  EXPECT_EQ(s.TCPOK, 4);
  EXPECT_EQ(s.UDPSent, 100);
  EXPECT_EQ(s.UDPRecv, 90);
  EXPECT_DOUBLE_EQ(s.UDPLossPct, 10);
  EXPECT_DOUBLE_EQ(s.UDPJitterMS, 5);
  EXPECT_DOUBLE_EQ(s.UDPAvgMS, 25);
  EXPECT_EQ(s.IspSent, 4);
  EXPECT_EQ(s.IspRecv, 3);
  EXPECT_DOUBLE_EQ(s.IspLossPct, 25);
  EXPECT_EQ(s.DNSSent, 1);  // two minutes only
  EXPECT_EQ(s.DNSOK, 1);
  EXPECT_DOUBLE_EQ(s.DNSAvgMS, 30);
  EXPECT_DOUBLE_EQ(s.InetJitterMS, 4);
  EXPECT_EQ(s.SpikeSamples, 10);
  EXPECT_EQ(s.SpikePct, 0);
  EXPECT_DOUBLE_EQ(s.SpikeMaxMS, 14);
  EXPECT_TRUE(s.WifiConnected);  // the last minute only
  EXPECT_EQ(s.RSSI, -65);
  EXPECT_EQ(s.Noise, -90);
  EXPECT_DOUBLE_EQ(s.MaxCPU, 20);
  EXPECT_DOUBLE_EQ(s.MaxMem, 60);
  EXPECT_DOUBLE_EQ(s.GwRTTMS, 20);   // the last 90 s
  // The mean of those three would be 8, so a busy minute must not lift the quiet level.
  EXPECT_DOUBLE_EQ(s.GwQuietMS, 2);  // six hours of minute means: 2, 2, 20
  EXPECT_DOUBLE_EQ(s.RxMbps, 3);
  EXPECT_DOUBLE_EQ(s.TxMbps, 1);
  EXPECT_DOUBLE_EQ(s.DownCapMbps, 100);
  EXPECT_EQ(s.UpCapMbps, 0);
  EXPECT_FALSE(s.Tainted);
}

TEST_F(BuildSnapshot, WindowsStartWhereTheSchedulerSays) {
  const SysTime now = clock_.now();
  // Started 20 s ago; the statistics windows begin 20 s after a path change 100 s ago.
  SnapshotSources src;
  // Of the 90 s asked for, 80 s remain. That keeps the ten router pings from a minute ago but
  // drops the internet pings from three minutes ago.
  src.WindowStart = [&](SysTime n, Duration w) { return std::max(n - w, now - 80s); };
  src.SinceStart = [&](SysTime n, Duration w) { return std::max(n - w, now - 20s); };
  auto r = buildSnapshotWin(*st_, src, now, 90s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->GwSent, 10);
  EXPECT_EQ(r->InetSent, 0);
  EXPECT_FALSE(r->ViaVPN);
  // The lookup is 60 s old, so it passes the 80 s limit but would fail the 20 s one.
  EXPECT_EQ(r->DNSSent, 1);
  // The only recent Wi-Fi sample is 30 s old, before the 20 s start, so the fields stay unset.
  EXPECT_FALSE(r->WifiConnected);
  EXPECT_EQ(r->RSSI, 0);
}

TEST_F(BuildSnapshot, OnlyCoreQueriesFailTheBuild) {
  struct Case {
    const char* dropped;
    bool fails;
  } cases[] = {
      {"wifi_samples", true}, {"sys_samples", true}, {"dns_samples", false}, {"udp_stats", false},
      {"net_samples", false}, {"bw_tests", false},   {"ping_raw", true},
  };
  for (const auto& c : cases) {
    raw().exec(std::string("DROP TABLE ") + c.dropped);
    auto r = buildSnapshot(*st_, {}, clock_.now());
    // Tables dropped in earlier rounds are empty by now, so these rows also show that an empty
    // table does not fail the build; a missing one may.
    EXPECT_EQ(!r, c.fails) << c.dropped;
    if (r) {
      EXPECT_EQ(r->GwSent, 40) << c.dropped;
    }
    // Opening again brings the table back, empty.
    ASSERT_FALSE(st_->Close());
    auto again = store::Store::Open(path(), clock_);
    ASSERT_TRUE(again) << again.error().text();
    st_ = *again;
  }
}

}  // namespace
}  // namespace velora::verdict
