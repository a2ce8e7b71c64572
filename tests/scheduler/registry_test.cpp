/*
 * Checks how the registry turns target kinds into entries with an address, an id and a probe type,
 * and how scheduler::Run stores the anchors. Cases feed targets through add, or through a State
 * and reconcile, then read them back with get and compare ids with the store. Each fixture case
 * opens a new database in its own directory, so the ids it sees are its own. The family source is
 * shared by the whole process, so cases that set it put nullptr back at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "../base/portable.h"
#include "fake_probes.h"
#include "scheduler/anchors.h"
#include "scheduler/registry.h"
#include "scheduler/scheduler.h"

namespace velora::scheduler {
namespace {

// The kind a stored name stands for, as the tests name kinds by their stored text.
TargetKind kindOf(std::string_view name) {
  // The parse result is dereferenced unchecked, so pass only text that parse accepts.
  return *TargetKind::parse(name);
}

namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = test::makeTempDir("velora-reg");
    auto s = store::Store::Open(dir + "/agent.db");
    ASSERT_TRUE(s.ok()) << s.error().text();
    st = *s;
  }
  void TearDown() override {
    (void)st->Close();
    fs::remove_all(dir);
  }
  // A resolver that knows a few names and counts its lookups.
  Resolver fakeResolver() {
    return [this](const std::string& host) -> std::vector<std::string> {
      ++lookups;
      // The IPv6 address comes first on purpose: with family 4, a registry that took the first
      // answer would fail the reconcile test.
      if (host == "app.example") return {"2001:db8::1", "192.0.2.10"};
      if (host == "other.example") return {"192.0.2.20"};
      return {};
    };
  }
  std::string dir;
  std::shared_ptr<store::Store> st;
  int lookups = 0;
};

TEST_F(RegistryTest, LiteralsRegisterWithoutLookupAndUnknownNamesStayOut) {
  Registry r(*st, fakeResolver(), [] { return 4; });
  r.add(kindOf("gateway"), "192.168.1.1");
  r.add(kindOf("isp_hop"), "");
  r.add(kindOf("dns_cf"), "nowhere.example");
  // Of the three hosts one is a literal and one is empty, so only nowhere.example reaches the
  // resolver.
  EXPECT_EQ(lookups, 1);
  ASSERT_TRUE(r.get(kindOf("gateway")));
  EXPECT_EQ(r.get(kindOf("gateway"))->ip, "192.168.1.1");
  EXPECT_FALSE(r.get(kindOf("isp_hop")));
  EXPECT_FALSE(r.get(kindOf("dns_cf")));
  r.add(kindOf("gateway"), "fe80::1%eth0");
  EXPECT_EQ(r.get(kindOf("gateway"))->addr, "fe80::1%eth0")
      << "a new gateway replaces the old entry";
  EXPECT_NE(r.get(kindOf("gateway"))->id, 0);
}

TEST_F(RegistryTest, ReconcileFollowsTheTables) {
  State state;
  Registry r(*st, fakeResolver(), [] { return 4; });
  state.SetCustomTargets(
      {{"app_1", CustomDest{.Name = "App", .Host = "app.example", .Type = "tcp", .Port = 443}},
       {"app_2", CustomDest{.Host = "unknown.example", .Type = "icmp"}}});
  state.SetPathTargets({{"path_1", PathDest{.Host = "other.example", .Proto = "udp", .Port = 53}}});
  ASSERT_TRUE(r.reconcile(state));

  auto app = r.get(kindOf("app_1"));
  ASSERT_TRUE(app);
  EXPECT_EQ(app->addr, "tcp://app.example:443");
  EXPECT_EQ(app->ip, "192.0.2.10") << "the family's address is preferred";
  EXPECT_EQ(app->ptype, "tcp");
  EXPECT_EQ(app->name, "App");
  EXPECT_FALSE(r.get(kindOf("app_2"))) << "a host that does not resolve stays out";
  auto path = r.get(kindOf("path_1"));
  ASSERT_TRUE(path);
  EXPECT_EQ(path->addr, "udp://other.example:53");
  EXPECT_EQ(path->ptype, "trace-udp");
  EXPECT_EQ(*st->TargetID("path_1", "other.example"), path->id)
      << "the path's id is stored under its host";

  // An unchanged table is left alone; a new port re-registers with a new id.
  int before = lookups;
  ASSERT_TRUE(r.reconcile(state));
  // app_2 never got an entry, so its name is tried again on each reconcile.
  EXPECT_EQ(lookups, before + 1) << "only the unresolved app is looked up again";
  state.SetCustomTargets(
      {{"app_1", CustomDest{.Host = "app.example", .Type = "tcp", .Port = 8443}}});
  state.SetPathTargets({});
  ASSERT_TRUE(r.reconcile(state));
  EXPECT_EQ(r.get(kindOf("app_1"))->addr, "tcp://app.example:8443");
  EXPECT_NE(r.get(kindOf("app_1"))->id, app->id);
  EXPECT_FALSE(r.get(kindOf("path_1"))) << "removed paths leave the registry";
}

TEST_F(RegistryTest, AHostWithItsPortIsLookedUpByName) {
  State state;
  Registry r(*st, fakeResolver(), [] { return 4; });
  // The port sits inside Host and Port is left unset, so the registry has to split the text:
  // "other.example:993" is looked up as other.example and gives port 993.
  state.SetCustomTargets({{"app_1", CustomDest{.Host = "app.example:8443",
                                               .Type = "http",
                                               .URL = "https://app.example:8443/x"}},
                          {"app_2", CustomDest{.Host = "other.example:993", .Type = "tcp"}},
                          {"app_3", CustomDest{.Host = "[2001:db8::9]:8443",
                                               .Type = "http",
                                               .URL = "https://[2001:db8::9]:8443"}}});
  ASSERT_TRUE(r.reconcile(state));
  auto web = r.get(kindOf("app_1"));
  ASSERT_TRUE(web);
  EXPECT_EQ(web->ip, "192.0.2.10");
  EXPECT_EQ(web->url, "https://app.example:8443/x") << "the check goes to the port";
  auto tcp = r.get(kindOf("app_2"));
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->ip, "192.0.2.20");
  EXPECT_EQ(tcp->port, 993);
  auto lit = r.get(kindOf("app_3"));
  ASSERT_TRUE(lit);
  EXPECT_EQ(lit->ip, "2001:db8::9");
  EXPECT_EQ(lookups, 2) << "a bracketed literal is never looked up";
}

TEST(PickIP, PrefersTheFamily) {
  struct Case {
    std::vector<std::string> in;
    int family;
    std::string want;
  } cases[] = {
      {{"2001:db8::1", "192.0.2.1"}, 4, "192.0.2.1"},
      {{"2001:db8::1", "192.0.2.1"}, 6, "2001:db8::1"},
      {{"2001:db8::1", "2001:db8::2"}, 4, "2001:db8::1"},
      {{"::ffff:192.0.2.1", "2001:db8::1"}, 4, "::ffff:192.0.2.1"},
      {{"192.0.2.1"}, 6, "192.0.2.1"},
      {{}, 4, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pickIP(c.in, c.family), c.want);
}

TEST(Anchors, TablesAndLookups) {
  auto v6 = anchorsFor(6);
  ASSERT_EQ(v6.size(), 3u);
  EXPECT_EQ(v6[2].addr, "2620:fe::fe");
  EXPECT_EQ(anchorsFor(4)[0].addr, "8.8.8.8");
  EXPECT_TRUE(isAnchorAddr("2606:4700:4700::1111"));
  EXPECT_TRUE(isAnchorAddr("9.9.9.9"));
  EXPECT_FALSE(isAnchorAddr("8.8.4.4"));
  // AnchorIP and AnchorAddr read the family from this source, while anchorsFor takes it as an
  // argument.
  setFamilySource([] { return 6; });
  EXPECT_EQ(AnchorIP(), "2001:4860:4860::8888");
  EXPECT_EQ(AnchorAddr("dns_cf"), "2606:4700:4700::1111");
  setFamilySource([] { return 4; });
  EXPECT_EQ(AnchorIP(), "8.8.8.8");
  setFamilySource(nullptr);
}

TEST_F(RegistryTest, RunRegistersAnchorsAndStopsOnCancel) {
  setFamilySource([] { return 4; });
  State state;
  Config cfg;
  cfg.Store = st;
  cfg.Notifier = std::make_shared<notify::LogNotifier>();
  cfg.state = &state;
  testing::FakeNet net;  // nothing leaves the process
  cfg.probes = net.probes();
  auto [ctx, cancel] = withCancel(Context::background());
  // Run blocks until its context ends, so it needs a thread, joined before the State and the fake
  // net go out of scope. A cancelled run must return no error.
  std::thread t([&, c = ctx] { EXPECT_FALSE(scheduler::Run(c, cfg)); });
  std::this_thread::sleep_for(300ms);
  cancel();
  t.join();
  EXPECT_NE(state.startedAt(), 0);
  // Anchors are registered at start, before any loop ticks: their ids come first.
  EXPECT_EQ(*st->TargetID("dns_google", "8.8.8.8"), 1);
  EXPECT_EQ(*st->TargetID("dns_quad9", "9.9.9.9"), 3);
  // A pair not seen before gets the next id, so 4 shows that the run stored nothing beyond the
  // three anchors.
  EXPECT_EQ(*st->TargetID("other", "x"), 4);
  EXPECT_FALSE(scheduler::Run(ctx, Config{}).text().empty())
      << "a store and a notifier are required";
  setFamilySource(nullptr);
}

}  // namespace
}  // namespace velora::scheduler
