// The watched applications and paths: the helpers of one application, the settings file
// and its two older layouts, and the page's operations that add, remove and list them.
#include <sys/stat.h>

#include <fstream>

#include "api_fixture.h"
#include "app/settings.h"
#include "base/file.h"
#include "netinfo/resolve.h"

namespace velora::app {
namespace {

using nlohmann::json;
using testing::ApiTest;

TEST(MonitoredAppTest, HostURLAndLabels) {
  struct Case {
    MonitoredApp a;
    // Expected results of bareHost, url, checkLabel and troubleshootTarget, in that order. The
    // last depends on the kind of application: a preset gives its name, an http check its full
    // URL, and the tcp and icmp rows the plain host.
    std::string bare, url, check, ts;
  } cases[] = {
      {{.Host = "https://portal.example.com/login/x", .Type = "http"},
       "portal.example.com",
       "https://portal.example.com/login/x",
       "HTTPS · portal.example.com/login/x",
       "https://portal.example.com/login/x"},
      {{.Host = "http://[2001:db8::1]:8080/a", .Type = "http"},
       "2001:db8::1",
       "http://[2001:db8::1]:8080/a",
       "HTTP · 2001:db8::1/a",
       "http://[2001:db8::1]:8080/a"},
      {{.Host = "2001:db8::1", .Type = "http"},
       "2001:db8::1",
       "https://[2001:db8::1]",
       "HTTPS · 2001:db8::1",
       "https://[2001:db8::1]"},
      {{.Host = "::ffff:10.0.0.1", .Type = "http"},
       "::ffff:10.0.0.1",
       "https://::ffff:10.0.0.1",
       "HTTPS · ::ffff:10.0.0.1",
       "https://::ffff:10.0.0.1"},
      {{.Host = "example.com:8443", .Type = "http"},
       "example.com:8443",
       "https://example.com:8443",
       "HTTPS · example.com:8443",
       "https://example.com:8443"},
      {{.Host = "mail.example.com", .Type = "tcp", .Port = 993},
       "mail.example.com",
       "https://mail.example.com",
       "TCP 993 · mail.example.com",
       "mail.example.com"},
      {{.Host = "10.0.0.1", .Type = "icmp"},
       "10.0.0.1",
       "https://10.0.0.1",
       "Ping · 10.0.0.1",
       "10.0.0.1"},
      {{.Name = "Salesforce", .Preset = "salesforce", .Host = "login.example.com", .Type = "http"},
       "login.example.com",
       "https://login.example.com",
       "HTTPS · login.example.com",
       "Salesforce"},
  };
  // The trace names the host, because a failing row would otherwise report only the loop's line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.Host);
    EXPECT_EQ(c.a.bareHost(), c.bare);
    EXPECT_EQ(c.a.url(), c.url);
    EXPECT_EQ(c.a.checkLabel(), c.check);
    EXPECT_EQ(c.a.troubleshootTarget(), c.ts);
  }
  // The prefix keeps applications and paths apart: both get ids from the same kind of generator,
  // and the result is the key under which the scheduler's targets and the store's events are
  // found.
  EXPECT_EQ((MonitoredApp{.ID = "a1b2"}).kind(), "app_a1b2");
  EXPECT_EQ((TracePath{.ID = "ff"}).kind(), "path_ff");
  // The id is the hex form of the remainder by 0xffffff, not of the low 24 bits: 0xffffff + 0x2a
  // leaves 0x2a, whereas masking would give 0x29. The next line shows that 0xfffffe, the largest
  // remainder, passes through unchanged.
  EXPECT_EQ(newSettingsID(0xffffff + 0x2a), "2a");
  EXPECT_EQ(newSettingsID(0xfffffe), "fffffe");
}

// Pins the exact text of the file: two-space indent, fixed key order and no final newline. Fields
// left at their default are omitted, so the http application has no "port" and the tcp one no
// "preset", but the two lists are written even when empty.
TEST(SettingsFileTest, WrittenIndentedWithEmptyListsAsNull) {
  EXPECT_EQ(settingsText({}), "{\n  \"apps\": null,\n  \"paths\": null\n}");
  Settings s{{{.ID = "1f", .Name = "Zoom", .Preset = "zoom", .Host = "zoom.us", .Type = "http"},
              {.ID = "2", .Name = "Mail", .Host = "mail", .Type = "tcp", .Port = 993}},
             {{.ID = "3", .Host = "vpn", .Proto = "icmp"}}};
  EXPECT_EQ(settingsText(s), R"({
  "apps": [
    {
      "id": "1f",
      "name": "Zoom",
      "preset": "zoom",
      "host": "zoom.us",
      "type": "http"
    },
    {
      "id": "2",
      "name": "Mail",
      "host": "mail",
      "type": "tcp",
      "port": 993
    }
  ],
  "paths": [
    {
      "id": "3",
      "host": "vpn",
      "proto": "icmp"
    }
  ]
})");
  // Reading back what was just written must give equal settings and must not count as a migration,
  // or the file would be rewritten at each start.
  EXPECT_EQ(parseSettings(settingsText(s)).s, s);
  EXPECT_FALSE(parseSettings(settingsText(s)).migrated);
}

// The troubleshooter's "check from 4 regions" box: written only once unchecked, read back
// as it was, checked when the file says nothing (or nonsense) about it.
TEST(SettingsFileTest, TheRegionsChoiceRoundTrips) {
  Settings off;
  off.TroubleshootRegions = false;
  EXPECT_EQ(settingsText(off),
            "{\n  \"apps\": null,\n  \"paths\": null,\n  \"troubleshootRegions\": false\n}");
  EXPECT_EQ(parseSettings(settingsText(off)).s, off);
  EXPECT_FALSE(parseSettings(settingsText(off)).migrated);
  // Only a real boolean in the current layout counts. The string "no" falls back to checked, and
  // so does a false standing next to the older "customTargets" key, as the last row shows.
  const struct {
    const char* text;
    bool regions;
  } cases[] = {
      {R"({"troubleshootRegions": false})", false},
      {R"({"apps": null, "troubleshootRegions": true})", true},
      {R"({"apps": null, "troubleshootRegions": "no"})", true},
      {R"({"apps": null})", true},
      {R"({"customTargets": ["a.example"], "troubleshootRegions": false})", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseSettings(c.text).s.TroubleshootRegions, c.regions) << c.text;
}

// An old file is recognised by a "customTargets" list with something in it; only then is migrated
// set. Text that cannot be parsed gives empty settings rather than an error, so a damaged file
// does not stop the agent from starting.
TEST(SettingsFileTest, LayoutsReadAndMigrated) {
  // What a plain legacy host turns into: a ping check named after its host.
  auto icmp = [](std::string id, std::string host) {
    return MonitoredApp{.ID = id, .Name = host, .Host = host, .Type = "icmp"};
  };
  // Eleven hosts are the fewest that show how migrated ids are numbered: the tenth and eleventh
  // become "ma" and "mb", so the position is written in hex after the "m".
  std::vector<MonitoredApp> eleven;
  std::string plainEleven = R"({"customTargets": [)";
  for (int i = 1; i <= 11; ++i) {
    std::string h = "h" + std::to_string(i);
    eleven.push_back(icmp(i == 10 ? "ma" : i == 11 ? "mb" : "m" + std::to_string(i), h));
    // The separator goes before every host but the first, which keeps the list valid JSON without
    // a trailing comma.
    plainEleven += (i > 1 ? ", \"" : "\"") + h + "\"";
  }
  plainEleven += "]}";
  struct Case {
    const char* what;
    std::string text;
    std::vector<MonitoredApp> apps;
    // Only the number of paths is compared; the content of a path is covered by the round trip
    // above.
    size_t paths;
    bool migrated;
  } cases[] = {
      {"current, paths only",
       R"({"apps": null, "paths": [{"id": "9", "host": "x", "proto": "icmp"}]})",
       {},
       1,
       false},
      {"both null", R"({"apps": null, "paths": null})", {}, 0, false},
      {"both missing", R"({"other": 1})", {}, 0, false},
      {"not JSON", "{apps", {}, 0, false},
      {"empty file", "", {}, 0, false},
      {"plain hosts",
       R"({"customTargets": ["a.example", "https://b.example/x"]})",
       {icmp("m1", "a.example"),
        {.ID = "m2", .Name = "b.example", .Host = "https://b.example/x", .Type = "icmp"}},
       0,
       true},
      {"plain hosts, ids in hex", plainEleven, eleven, 0, true},
      {"typed",
       R"({"customTargets": [{"host": "mail.example", "type": "tcp", "port": 993},
                             {"host": "https://w.example/p", "type": "http"}]})",
       {{.ID = "m1", .Name = "mail.example", .Host = "mail.example", .Type = "tcp", .Port = 993},
        {.ID = "m2", .Name = "w.example", .Host = "https://w.example/p", .Type = "http"}},
       0,
       true},
      {"empty legacy list", R"({"customTargets": []})", {}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parseSettings(c.text);
    EXPECT_EQ(got.s.Apps, c.apps);
    EXPECT_EQ(got.s.Paths.size(), c.paths);
    EXPECT_EQ(got.migrated, c.migrated);
  }
}

// Gives each test a settings file in its own temporary folder and a scripted resolver, so that
// adding applications needs no network and the written file can be inspected.
class AppsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    app.page.settingsFile = dir.path() + "/settings.json";
    // Each name is recorded before it is judged, so lookups also holds the ones that failed. The
    // prefix picks the outcome: "nx." says the name does not exist, which the operations refuse,
    // "frozen." is a resolver fault, and other names resolve.
    app.page.lookup = [this](const std::string& host) {
      lookups.push_back(host);
      if (host.starts_with("nx.")) return Error(netinfo::kNoSuchName);
      // A resolver whose server does not answer: the name may well exist.
      if (host.starts_with("frozen."))
        return Error::wrap("lookup " + host + ": ", Error("Temporary failure in name resolution"));
      return Error();
    };
  }
  // A missing or unreadable file reads as an empty string, so a test that expects content fails on
  // its comparison.
  std::string file() { return file::read(app.page.settingsFile).valueOr(""); }
  // Moves the clock on so that each add gets an id of its own.
  Error add(MonitoredApp a) {
    // Ids are derived from the clock, which stands still in these tests unless moved. Two adds in
    // the same millisecond would share an id, and with it a kind.
    clock.advance(1ms);
    return app.AddCustomApp(std::move(a));
  }
  // Every host handed to the resolver, in call order.
  std::vector<std::string> lookups;
};

// The rows run in order against one App and build on each other: the last is refused because the
// second stored "mail.example.com" on TCP 443, which also shows that hosts are compared without
// regard to case.
TEST_F(AppsTest, AddCustomAppNormalisesAndRefuses) {
  struct Case {
    MonitoredApp in;
    std::string err;
    // Left empty in refused rows, where it is not read. The accepted ones show the defaults: a tcp
    // check without a port gets 443, an unknown type becomes icmp, and a preset sent by the caller
    // is dropped.
    MonitoredApp stored;  // without its id
  } cases[] = {
      {{.Host = "  https://portal.example.com/login/ ", .Type = "http"},
       "",
       {.Name = "portal.example.com/login",
        .Host = "https://portal.example.com/login",
        .Type = "http"}},
      {{.Name = "Mail", .Host = "https://mail.example.com/x", .Type = "tcp"},
       "",
       {.Name = "Mail", .Host = "mail.example.com", .Type = "tcp", .Port = 443}},
      {{.Host = "mail.example.com", .Type = "tcp", .Port = 70000},
       "mail.example.com: port must be 1–65535"},
      {{.Name = "Box", .Preset = "zoom", .Host = "[2001:db8::5]", .Type = "whatever", .Port = 7},
       "",
       {.Name = "Box", .Host = "2001:db8::5", .Type = "icmp", .Port = 7}},
      {{.Host = "   ", .Type = "http"}, "enter a host"},
      {{.Host = "nx.example", .Type = "icmp"},
       "nx.example: could not find that name — check the spelling"},
      {{.Name = "Again", .Host = "MAIL.example.com", .Type = "tcp", .Port = 443},
       "TCP 443 · MAIL.example.com is already monitored, as \"Mail\""},
  };
  std::vector<MonitoredApp> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.Host);
    auto err = add(c.in);
    EXPECT_EQ(err.text(), c.err);
    // Only accepted rows are expected in the list, so the size check below also proves that a
    // refused add leaves nothing behind.
    if (c.err.empty()) want.push_back(c.stored);
  }
  auto got = app.apps();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // The id comes from the clock, so it is checked only for being present and then cleared to let
    // the rest compare as a whole.
    EXPECT_FALSE(got[i].ID.empty());
    got[i].ID.clear();
    EXPECT_EQ(got[i], want[i]) << i;
  }
  // The whole URL is checked; the card shows the host.
  auto dests = state->customTargets();
  // Three of the seven rows are accepted, and each must have reached the scheduler's state under
  // its kind. The assertion stops the test before at() could throw on a missing key.
  ASSERT_EQ(dests.size(), 3u);
  auto web = dests.at(app.apps()[0].kind());
  EXPECT_EQ(web.URL, "https://portal.example.com/login");
  EXPECT_EQ(web.Host, "portal.example.com");
  // Only http checks carry a URL; the second stored application is the tcp one, although it was
  // typed as an https address.
  EXPECT_EQ(dests.at(app.apps()[1].kind()).URL, "");
  // A literal is never looked up.
  EXPECT_EQ(std::count(lookups.begin(), lookups.end(), "2001:db8::5"), 0);
}

// A host with its port, as typed or handed over by "Watch this site": the resolver sees
// the name alone (as the system's does, it finds nothing for "name:port"), the check
// goes to the port.
TEST_F(AppsTest, AHostWithAPortIsLookedUpByItsNameAndCheckedOnThePort) {
  // Replaces the fixture's resolver with a stricter one that knows no name containing a colon or
  // bracket. A port left on the name would make the add fail, and the IPv6 rows succeed only
  // because a literal skips the lookup.
  app.page.lookup = [this](const std::string& host) {
    lookups.push_back(host);
    if (host.find_first_of(":[]") != std::string::npos || host.starts_with("nx."))
      return Error(netinfo::kNoSuchName);
    return Error();
  };
  struct Case {
    MonitoredApp in;
    std::string err;
    MonitoredApp stored;         // without its id
    scheduler::CustomDest dest;  // what the scheduler gets (without the name)
  } cases[] = {
      {{.Host = "example.com:8443", .Type = "http"},
       "",
       {.Name = "example.com:8443", .Host = "example.com:8443", .Type = "http"},
       {.Host = "example.com", .Type = "http", .URL = "https://example.com:8443"}},
      {{.Name = "Watched", .Host = "https://portal.example.org:8443/", .Type = "http"},
       "",
       {.Name = "Watched", .Host = "https://portal.example.org:8443", .Type = "http"},
       {.Host = "portal.example.org", .Type = "http", .URL = "https://portal.example.org:8443"}},
      {{.Host = "https://[2001:db8::1]:8443/status", .Type = "http"},
       "",
       {.Name = "2001:db8::1/status", .Host = "https://[2001:db8::1]:8443/status", .Type = "http"},
       {.Host = "2001:db8::1", .Type = "http", .URL = "https://[2001:db8::1]:8443/status"}},
      {{.Host = "[2001:db8::2]:8443", .Type = "http"},
       "",
       {.Name = "2001:db8::2", .Host = "[2001:db8::2]:8443", .Type = "http"},
       {.Host = "2001:db8::2", .Type = "http", .URL = "https://[2001:db8::2]:8443"}},
      {{.Name = "Mail", .Host = "mail.example.net:993", .Type = "tcp"},
       "",
       {.Name = "Mail", .Host = "mail.example.net", .Type = "tcp", .Port = 993},
       {.Host = "mail.example.net", .Type = "tcp", .Port = 993}},
      {{.Name = "Box", .Host = "[2001:db8::3]:22", .Type = "icmp"},
       "",
       {.Name = "Box", .Host = "2001:db8::3", .Type = "icmp"},
       {.Host = "2001:db8::3", .Type = "icmp"}},
      {{.Host = "example.com:99999", .Type = "http"}, "example.com: port must be 1–65535"},
      {{.Host = "example.com:https", .Type = "http"}, "example.com: port must be 1–65535"},
      {{.Host = "nx.example.com:8443", .Type = "http"},
       "nx.example.com: could not find that name — check the spelling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.Host);
    auto err = add(c.in);
    EXPECT_EQ(err.text(), c.err);
    // A refused row adds nothing, so back() below would return the application of an earlier row.
    if (!c.err.empty()) continue;
    // New applications are appended, so the last one is the one just added.
    auto stored = app.apps().back();
    auto dests = state->customTargets();
    ASSERT_EQ(dests.count(stored.kind()), 1u);
    auto dest = dests.at(stored.kind());
    stored.ID.clear();
    EXPECT_EQ(stored, c.stored);
    // The scheduler's record also carries the display name, which the table leaves out because the
    // stored application already covers it.
    dest.Name.clear();
    EXPECT_EQ(dest, c.dest);
  }
  // Checks the calls themselves: no lookup, including those of refused rows, was given a port or
  // an IPv6 literal.
  for (const auto& h : lookups) EXPECT_EQ(h.find(':'), std::string::npos) << h;
}

// Follows the list from the first preset to the limit and back down. An Error tests true when it
// holds a failure, so EXPECT_FALSE here means the operation succeeded.
TEST_F(AppsTest, PresetsLimitsAndRemoval) {
  EXPECT_EQ(app.AddPresetApp("nope").text(), "unknown application \"nope\"");
  EXPECT_FALSE(app.AddPresetApp("salesforce"));
  auto first = app.apps().at(0);
  EXPECT_EQ(first.Preset, "salesforce");
  EXPECT_EQ(first.Name, "Salesforce");
  EXPECT_EQ(first.troubleshootTarget(), "Salesforce");
  EXPECT_EQ(app.AddPresetApp("salesforce").text(), "Salesforce is already monitored");
  // Starts at 2 because the preset is already the first: 29 more bring the list to 30, and the add
  // after the loop is refused. The hosts are literals, so none is looked up.
  for (int i = 2; i <= kMaxApps; ++i)
    ASSERT_FALSE(add({.Host = "10.1.0." + std::to_string(i), .Type = "icmp"})) << i;
  EXPECT_EQ(add({.Host = "10.1.1.1", .Type = "icmp"}).text(), "up to 30 applications");

  // Removing clears the application's events at once.
  const std::string kind = first.kind();
  // Both events are raised by hand, as no check runs here. Left active after the removal, they
  // would belong to an application that can no longer recover and close them.
  ASSERT_TRUE(app.st->RaiseEvent("appdown:" + kind, "bad", "t", "d"));
  ASSERT_TRUE(app.st->RaiseEvent("appslow:" + kind, "warn", "t", "d"));
  app.RemoveApp(first.ID);
  // An unknown id is ignored: the count below is 30 - 1 = 29, not 28.
  app.RemoveApp("no-such-id");
  EXPECT_EQ(app.apps().size(), 29u);
  EXPECT_FALSE(*app.st->ActiveEvent("appdown:" + kind));
  EXPECT_FALSE(*app.st->ActiveEvent("appslow:" + kind));
  EXPECT_EQ(state->customTargets().count(kind), 0u);

  json presets = app.Presets();
  ASSERT_EQ(presets.size(), 8u);
  std::vector<std::string> keys;
  for (const auto& p : presets) keys.push_back(p["key"]);
  // The order is part of the expectation, since the presets are listed as returned; the index 1
  // used below relies on it.
  EXPECT_EQ(keys, (std::vector<std::string>{"zoom", "teams", "m365", "outlook", "salesforce",
                                            "meet", "slack", "github"}));
  EXPECT_EQ(presets[1]["name"], "Microsoft Teams");
  EXPECT_EQ(presets[1]["type"], "http");
}

// The first three rows fill the list, so the refusals after them come while it is already full.
// Each still reports its own fault, which shows that input and name are checked before the limit;
// only the valid "other.example" gets "up to 3 paths".
TEST_F(AppsTest, PathsAddRemoveAndRefuse) {
  struct Case {
    std::string host, proto;
    int port;
    std::string err;
    // Spaces, scheme, path and the trailing dot are stripped, so the first row stores
    // "vpn.example.com". The third row has the same host and is still accepted, because its
    // protocol and port differ.
    TracePath stored;  // without its id
  } cases[] = {
      {" https://vpn.example.com./x ", "icmp", 0, "", {.Host = "vpn.example.com", .Proto = "icmp"}},
      {"[2001:db8::9]", "udp", 0, "", {.Host = "2001:db8::9", .Proto = "udp"}},
      {"vpn.example.com",
       "tcp",
       8443,
       "",
       {.Host = "vpn.example.com", .Proto = "tcp", .Port = 8443}},
      {"", "icmp", 0, "enter a host"},
      {"x.example", "sctp", 0, "unsupported trace protocol \"sctp\" — use icmp, udp or tcp"},
      {"x.example", "tcp", 70000, "x.example: port must be 1–65535"},
      {"nx.example", "icmp", 0, "nx.example: could not find that name — check the spelling"},
      {"other.example", "icmp", 0, "up to 3 paths"},
  };
  std::vector<TracePath> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.proto);
    // Path ids come from the clock as well, so it must move between adds.
    clock.advance(1ms);
    EXPECT_EQ(app.AddPath(c.host, c.proto, c.port).text(), c.err);
    if (c.err.empty()) want.push_back(c.stored);
  }
  auto got = app.paths();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    got[i].ID.clear();
    EXPECT_EQ(got[i], want[i]) << i;
  }
  // The scheduler gets every path under its kind, and TraceTargets lists them so.
  auto dests = state->pathTargets();
  ASSERT_EQ(dests.size(), 3u);
  const auto p0 = app.paths()[0];
  EXPECT_EQ(dests.at(p0.kind()), (scheduler::PathDest{"vpn.example.com", "icmp", 0}));
  json targets = app.TraceTargets();
  // The three paths added here and two targets that are listed without them.
  ASSERT_EQ(targets.size(), 5u);
  // Stays false if the kind is not listed at all, and otherwise takes the result of the label
  // comparison, so the one check below covers both.
  bool listed = false;
  for (const auto& t : targets)
    if (t["kind"] == p0.kind()) listed = t["label"] == "vpn.example.com · ICMP";
  EXPECT_TRUE(listed);

  // Removal must reach the scheduler too, or it would go on tracing a path that the page no longer
  // lists.
  app.RemovePath(p0.ID);
  EXPECT_EQ(app.paths().size(), 2u);
  EXPECT_EQ(state->pathTargets().count(p0.kind()), 0u);
}

TEST_F(AppsTest, SettingsFileSurvivesARestartAndOldLayoutsAreRewritten) {
  ASSERT_FALSE(add({.Name = "Mail", .Host = "mail.example.com", .Type = "tcp", .Port = 993}));
  ASSERT_FALSE(app.AddPath("vpn.example.com", "udp", 0));
#ifndef _WIN32  // on Windows the data folder's own access list keeps it private
  struct stat sb {};
  ASSERT_EQ(stat(app.page.settingsFile.c_str(), &sb), 0);
  // Read and write for the owner and nothing for others: the file names the hosts that this user
  // watches.
  EXPECT_EQ(sb.st_mode & 0777, 0600);
#endif

  // A second App stands in for the restarted agent. Copying page gives it the same settings file
  // and hooks, while its lists start empty and can be filled only from the file.
  App again;
  again.page = app.page;
  again.loadSettings();
  EXPECT_EQ(again.apps(), app.apps());
  EXPECT_EQ(again.paths(), app.paths());

  struct Case {
    const char* what;
    std::string text;
    // True for the older layouts, which are saved in the current one as soon as they are loaded.
    bool rewritten;
    size_t apps;
  } cases[] = {
      {"plain hosts", R"({"customTargets": ["a.example", "b.example"]})", true, 2},
      {"typed", R"({"customTargets": [{"host": "m.example", "type": "tcp", "port": 25}]})", true,
       1},
      {"nothing in it", R"({"apps": null, "paths": null})", false, 0},
      {"not JSON", "garbage", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(file::writePrivate(app.page.settingsFile, c.text));
    App fresh;
    fresh.page = app.page;
    fresh.loadSettings();
    EXPECT_EQ(fresh.apps().size(), c.apps);
    // All these Apps publish to the same state, so the count shows that loading replaces the
    // earlier targets: the rows with no applications must bring it back to 0.
    EXPECT_EQ(state->customTargets().size(), c.apps);
    if (c.rewritten) {
      EXPECT_EQ(parseSettings(file()).s.Apps, fresh.apps());
      // Parsing alone would not prove the rewrite, as the old layout can be parsed too; the "apps"
      // key exists only in the current one.
      EXPECT_NE(file().find("\"apps\": ["), std::string::npos) << file();
    } else {
      // A file that was not migrated stays byte for byte the same. Even "garbage" is kept, so a
      // start does not wipe a damaged file that someone may still repair.
      EXPECT_EQ(file(), c.text);
    }
  }
}

// Unchecked on the page, the box stays unchecked after a restart: the agent keeps the
// choice with the other settings and hands it back with the troubleshooter's state.
TEST_F(AppsTest, TheRegionsChoiceSurvivesARestart) {
  // Gives the file something else to hold, so that saving the choice can be seen to leave the
  // other settings alone.
  ASSERT_FALSE(add({.Name = "Mail", .Host = "mail.example.com", .Type = "tcp", .Port = 993}));
  startServer();
  EXPECT_EQ(callApi("TroubleshootState").bodyJson()["result"]["regions"], true);
  EXPECT_EQ(callApi("SetTroubleshootRegions", json::array({false})).status, 200);
  // A value that is not a boolean is refused, and the state read next shows that it left the
  // stored choice untouched.
  EXPECT_EQ(callApi("SetTroubleshootRegions", json::array({"off"})).status, 400);
  EXPECT_EQ(callApi("TroubleshootState").bodyJson()["result"]["regions"], false);
  EXPECT_NE(file().find("\"troubleshootRegions\": false"), std::string::npos) << file();
  {
    App again;
    again.page = app.page;
    again.loadSettings();
    EXPECT_EQ(again.TroubleshootState()["regions"], false);
    EXPECT_EQ(again.apps(), app.apps()) << "the other settings stay as they were";
  }
  // A check started with the box checked keeps that choice too.
  app.page.runTroubleshoot = [](const Context&, const diagnose::Options&, const diagnose::Progress&,
                                const diagnose::Target& t, diagnose::Local) {
    // Returns at once without publishing progress; the test is about the stored choice, not the
    // run.
    diagnose::Result r;
    r.Target = t.Display;
    return r;
  };
  // An empty string means that the run started, a non-empty one says why it did not, and "not
  // started" appears only if the call itself failed.
  EXPECT_EQ(app.StartTroubleshoot("example.com", true).valueOr("not started"), "");
  EXPECT_EQ(app.TroubleshootState()["regions"], true);
  App third;
  third.page = app.page;
  third.loadSettings();
  // The file held false until the start above, so reading true proves that the start saved its
  // choice. True is also the default, which is why the first half of the test uses false.
  EXPECT_EQ(third.TroubleshootState()["regions"], true);
}

TEST_F(AppsTest, CardsOrderedDownSlowThenTheRestAndWaitingWithoutSamples) {
  for (const char* h : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"})
    ASSERT_FALSE(add({.Name = h, .Host = h, .Type = "icmp"}));
  auto apps = app.apps();
  // Samples are stored per kind and host together, so both must match the application or its card
  // would not find them.
  auto id = [&](int i) { return *app.st->TargetID(apps[i].kind(), apps[i].Host); };
  const SysTime now = clock.now();
  // 1: healthy; 2: slow (a day of 10 ms, now 500 ms); 3: down; 0: nothing yet.
  for (int i = 0; i < 60; ++i) {
    ASSERT_FALSE(app.st->WritePingAt(now - 2h + std::chrono::seconds(i), id(2), 10ms, true));
    ASSERT_FALSE(app.st->WritePingAt(now - std::chrono::seconds(i + 1), id(1), 20ms, true));
  }
  // Six samples, at 1, 11, 21, 31, 41 and 51 seconds ago. The slow application answers them all in
  // 500 ms, fifty times its usual 10 ms; the other answers only the newest, and is still down
  // despite that one success.
  for (int i = 0; i < 6; ++i) {
    ASSERT_FALSE(app.st->WritePingAt(now - std::chrono::seconds(10 * i + 1), id(2), 500ms, true));
    ASSERT_FALSE(app.st->WritePingAt(now - std::chrono::seconds(10 * i + 1), id(3), 0ms, i == 0));
  }
  // The down card takes its "since" from this open event, not from the samples.
  ASSERT_TRUE(app.st->RaiseEvent("appdown:" + apps[3].kind(), "bad", "t", "d"));
  json cards = app.Apps();
  ASSERT_EQ(cards.size(), 4u);
  std::vector<std::string> order, status;
  for (const auto& c : cards) {
    order.push_back(c["name"]);
    status.push_back(c["status"]);
  }
  // The last two share a rank and keep the order in which they were added, so the waiting card
  // comes before the healthy one.
  EXPECT_EQ(order, (std::vector<std::string>{"10.0.0.4", "10.0.0.3", "10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(status, (std::vector<std::string>{"down", "slow", "waiting", "healthy"}));
  EXPECT_EQ(cards[0]["since"], "2:00 PM");
  // One answer in six is 16.67 percent, rounded to one decimal.
  EXPECT_EQ(cards[0]["okPct"], 16.7);
  // With no samples the share reads 100 and the sparkline is null, so neither can be taken as a
  // sign of health; the status "waiting" tells the difference.
  EXPECT_EQ(cards[2]["okPct"], 100.0);
  EXPECT_EQ(cards[2]["spark"], nullptr);
  EXPECT_EQ(cards[2]["label"], "round trip");
  EXPECT_EQ(cards[2]["check"], "Ping · 10.0.0.1");
  EXPECT_EQ(cards[3]["ms"], 20.0);
  EXPECT_FALSE(cards[3].contains("conn"));
}

// A card's word follows its recent checks — "unreliable" once one in ten fails, never
// "healthy" beside a share lost — and it says why the last one failed while that failure
// is among them.
TEST_F(AppsTest, ACardWithFailingChecksSaysSoAndWhy) {
  // The rows sit around the thresholds. One lost in 6 is 16.7 percent and unreliable, one in 12 is
  // 8.3 percent and healthy. Half lost means down with six checks but only unreliable with two. A
  // failure noted ten minutes ago is too old to be shown.
  struct Case {
    const char* host;
    int sent, lost;
    const char* reason;  // the last failure noted; nullptr: none
    Duration ago;        // when
    const char* status;
    bool saysWhy;
  } cases[] = {
      {"10.0.0.1", 2, 1, "no reply to ping (timed out)", 5s, "unreliable", true},
      {"10.0.0.2", 6, 1, "unreachable — a router reported no way there", 30s, "unreliable", true},
      {"10.0.0.3", 12, 1, "no reply to ping (timed out)", 20s, "healthy", true},
      {"10.0.0.4", 6, 6, "no reply to ping (timed out)", 2s, "down", true},
      {"10.0.0.5", 6, 0, "no reply to ping (timed out)", 10min, "healthy", false},
      {"10.0.0.6", 6, 3, nullptr, 0s, "down", false},
  };
  for (const auto& c : cases) ASSERT_FALSE(add({.Host = c.host, .Type = "icmp"}));
  const auto apps = app.apps();
  const SysTime now = clock.now();
  for (size_t i = 0; i < apps.size(); ++i) {
    // The applications were added in table order, so one index serves both lists. The cards are
    // sorted by status, which is why they are looked up by name further down.
    const auto& c = cases[i];
    const int64_t tid = *app.st->TargetID(apps[i].kind(), apps[i].Host);
    for (int k = 0; k < c.sent; ++k)
      ASSERT_FALSE(
          app.st->WritePingAt(now - std::chrono::seconds(5 * (k + 1)), tid, 10ms, k >= c.lost));
    // The reason is kept in the shared state, apart from the samples. The last row skips it and
    // shows that a card can be down without a "why".
    if (c.reason) state->noteCheckFailure(apps[i].kind(), {now - c.ago, c.reason});
  }
  std::map<std::string, json> byName;
  // No name was given, so each card is named after its host, which makes the host usable as the
  // key.
  for (auto& card : app.Apps()) byName[card["name"].get<std::string>()] = card;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const json& card = byName.at(c.host);
    EXPECT_EQ(card["status"], c.status);
    EXPECT_EQ(card.contains("why"), c.saysWhy);
    if (c.saysWhy) {
      EXPECT_EQ(card["why"], c.reason);
      EXPECT_EQ(card["failedAt"], localKitchen(now - c.ago));
    }
  }
  // Unreliable cards come after the down ones and before the rest.
  std::vector<std::string> order;
  for (auto& card : app.Apps()) order.push_back(card["status"]);
  EXPECT_EQ(order, (std::vector<std::string>{"down", "down", "unreliable", "unreliable", "healthy",
                                             "healthy"}));
}

// What the page sent and the operation refused is 400 with the refusal's text; what went
// wrong on the agent's side (a DNS server that does not answer) stays 500.
TEST_F(AppsTest, RefusedInputIs400AndAFaultIs500) {
  startServer();
  // The one application that is really added; the "Again" row below repeats its address in
  // capitals with a trailing slash and must be refused as a duplicate.
  const json web = {{"host", "https://example.com/a"}, {"type", "http"}};
  {
    auto added = callApi("AddCustomApp", json::array({web}));
    ASSERT_EQ(added.status, 200) << added.body;
  }
  struct Case {
    const char* op;
    json args;
    int status;
    std::string error;
  } cases[] = {
      {"AddCustomApp",
       {"example.com"},
       400,
       "AddCustomApp: argument 1 must be an application record"},
      {"AddCustomApp", {{{"host", "   "}, {"type", "http"}}}, 400, "enter a host"},
      {"AddCustomApp",
       {{{"host", "mail.example.com"}, {"type", "tcp"}, {"port", 70000}}},
       400,
       "mail.example.com: port must be 1–65535"},
      {"AddCustomApp",
       {{{"host", "example.com:99999"}, {"type", "http"}}},
       400,
       "example.com: port must be 1–65535"},
      {"AddCustomApp",
       {{{"host", "nx.example"}, {"type", "icmp"}}},
       400,
       "nx.example: could not find that name — check the spelling"},
      {"AddCustomApp",
       {{{"host", "frozen.example"}, {"type", "icmp"}}},
       500,
       "frozen.example: DNS is not answering, so the name could not be looked up — check your "
       "connection and try again"},
      {"AddCustomApp",
       {{{"host", "https://EXAMPLE.com/a/"}, {"type", "http"}, {"name", "Again"}}},
       400,
       "HTTPS · EXAMPLE.com/a is already monitored, as \"example.com/a\""},
      {"AddPresetApp", {"nosuch"}, 400, "unknown application \"nosuch\""},
      {"AddPath", {"", "icmp", 0}, 400, "enter a host"},
      {"AddPath",
       {"x.example", "sctp", 0},
       400,
       "unsupported trace protocol \"sctp\" — use icmp, udp or tcp"},
      {"AddPath", {"x.example", "tcp", 70000}, 400, "x.example: port must be 1–65535"},
      {"AddPath",
       {"nx.example", "icmp", 0},
       400,
       "nx.example: could not find that name — check the spelling"},
      {"AddPath",
       {"frozen.example", "icmp", 0},
       500,
       "frozen.example: DNS is not answering, so the name could not be looked up — check your "
       "connection and try again"},
      {"StartTroubleshoot", {"", true}, 400, "enter a website, address or app name"},
      {"StartTroubleshoot",
       {"ftp://example.com", true},
       400,
       "only web addresses (http or https) can be checked"},
      {"Pause", {-5}, 400, "Pause: argument 1 must be 0 or more minutes"},
      {"Events", {-1}, 400, "Events: argument 1 must be 0 or more"},
      {"OpenURL", {"https://evil.test/"}, 400, "refusing to open \"https://evil.test/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.args.dump());
    auto r = callApi(c.op, c.args);
    EXPECT_EQ(r.status, c.status);
    // Compares the whole body, so an error answer holds the message and nothing else, with no
    // "result" beside it.
    EXPECT_EQ(r.bodyJson(), json({{"error", c.error}}));
  }
  // Neither refusals nor faults may leave a partial entry: only the application added at the start
  // remains.
  EXPECT_EQ(app.apps().size(), 1u);
  EXPECT_TRUE(app.paths().empty());
}

// Two paths of one site are two checks, and their cards say which is which; the same
// address again, in another case or with a trailing slash, is one.
TEST_F(AppsTest, TwoPathsOfOneSiteAreToldApartAndTheSameAddressTwiceIsRefused) {
  struct Case {
    MonitoredApp in;
    bool added;
  } cases[] = {
      {{.Host = "https://example.com/a", .Type = "http"}, true},
      {{.Host = "https://example.com/b", .Type = "http"}, true},
      {{.Host = "example.com", .Type = "http"}, true},
      {{.Host = "https://Example.com/", .Type = "http"}, false},
      {{.Host = "https://example.com:443/a", .Type = "http"}, false},
      {{.Host = "http://example.com/a", .Type = "http"}, true},
      {{.Host = "example.com", .Type = "tcp", .Port = 443}, true},
      {{.Host = "EXAMPLE.COM:443", .Type = "tcp"}, false},
      {{.Host = "example.com", .Type = "icmp"}, true},
      {{.Name = "Again", .Host = "Example.com", .Type = "icmp"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.Host + " " + c.in.Type);
    auto err = add(c.in);
    EXPECT_EQ(!err, c.added) << err.text();
    if (err) {
      // A duplicate must be marked as a refusal and not as a fault, since that decides whether the
      // page gets 400 or 500.
      EXPECT_TRUE(isRefusal(err));
    }
  }
  std::vector<std::pair<std::string, std::string>> cards;
  for (const auto& card : app.Apps()) cards.emplace_back(card["name"], card["check"]);
  // Nothing has been measured, so the cards share one status and stay in the order they were
  // added. Names alone can repeat, as "example.com/a" does for https and http; the check label
  // tells those apart.
  EXPECT_EQ(cards, (std::vector<std::pair<std::string, std::string>>{
                       {"example.com/a", "HTTPS · example.com/a"},
                       {"example.com/b", "HTTPS · example.com/b"},
                       {"example.com", "HTTPS · example.com"},
                       {"example.com/a", "HTTP · example.com/a"},
                       {"example.com", "TCP 443 · example.com"},
                       {"example.com", "Ping · example.com"},
                   }));
}

}  // namespace
}  // namespace velora::app
