// Every kind of event the agent records, as the Events page, the Overview's banner and the
// report show it: plain words only (the kinds are the agent's own names), what to do, and
// a link to where it can be seen. The report's grade is the page's.
#include <set>

#include "api_fixture.h"
#include "verdict/rules.h"

namespace velora::app::testing {
namespace {

class EventWordsTest : public ApiTest {
 protected:
  // One event of every kind: each rule's, the application kinds and every happening.
  void SetUp() override {
    ApiTest::SetUp();
    verdict::Snapshot s;
    s.GwSent = s.InetSent = 300;
    s.GwRecv = 270;
    s.GwLossPct = 10;
    s.RSSI = -80;
    for (const auto& r : verdict::Rules()) {
      kinds.insert(r.Kind);
      ASSERT_TRUE(*app.st->RaiseEvent(r.Kind, r.Severity, r.Title, r.Detail(s)));
    }
    for (const char* k : {"outage", "isp_loss", "vpn_loss", "router_loss", "router_unreachable"})
      ASSERT_FALSE(app.st->LogEvent("degradation_summary", "info",
                                    "Internet connectivity degraded between 1:00–1:05 PM. The "
                                    "first affected hop was your router.",
                                    std::string("trigger: ") + k));
    struct Logged {
      const char* kind;
      const char* title;
      const char* detail;
    } logged[] = {
        {"sleep_wake", "Computer slept", "gap of 1h0m5s — measurements paused during sleep"},
        {"gateway_changed", "Network gateway changed", "10.0.0.1 → 10.0.0.2"},
        {"network_changed", "Wi-Fi network changed", "now on Home (aa:bb)"},
        {"path_changed", "Internet connection path changed", "Internet traffic now uses a VPN."},
        {"ip_family_changed", "Now measuring over IPv6", "this network has no IPv4 route"},
        {"bufferbloat_test", "Speed test found bufferbloat on this connection.", "+180 ms"},
    };
    for (const auto& l : logged) {
      kinds.insert(l.kind);
      ASSERT_FALSE(app.st->LogEvent(l.kind, "info", l.title, l.detail));
    }
    kinds.insert("degradation_summary");
    for (const auto& [k, title] : {std::pair{"appdown:app_w1", "Wiki appears unreachable."},
                                   std::pair{"appslow:app_w2", "Mail is responding slowly."}}) {
      kinds.insert(k);
      ASSERT_TRUE(*app.st->RaiseEvent(k, "bad", title, "3 of the last 3 checks failed"));
    }
    kinds.insert("apps_degraded");
    ASSERT_TRUE(*app.st->RaiseEvent("apps_degraded", "bad", "DNS lookups are failing.",
                                    "Every app has to resolve a name first."));
  }

  // The first internal name in a text the user reads, or empty.
  std::string internalName(const std::string& text) const {
    if (text.find("trigger") != std::string::npos) return "trigger";
    for (const auto& k : kinds) {
      // A kind that is also an English word ("outage") may be read; a name with an
      // underscore or a colon may not.
      if (k.find_first_of("_:") == std::string::npos) continue;
      if (text.find(k) != std::string::npos) return k;
    }
    if (text.find("app_w") != std::string::npos) return "app_w";
    return "";
  }

  std::set<std::string> kinds;
};

TEST_F(EventWordsTest, EveryEventCardSaysWhatToDoInPlainWordsAndWhereToLook) {
  const json events = app.Events(200);
  std::set<std::string> seen;
  for (const auto& e : events) {
    const std::string kind = e.value("kind", "");
    SCOPED_TRACE(kind);
    seen.insert(kind);
    for (const char* key : {"title", "detail", "todo"})
      EXPECT_EQ(internalName(e.value(key, "")), "") << key << ": " << e.value(key, "");
    EXPECT_FALSE(e.value("todo", "").empty());
    const json& link = e["link"];
    EXPECT_EQ(internalName(link.value("text", "")), "");
    EXPECT_FALSE(link.value("text", "").empty());
    const std::string to = link.value("to", "");
    if (kind.rfind("app", 0) == 0 && kind.find(':') != std::string::npos) {
      EXPECT_EQ(to, "app");
      EXPECT_EQ(link.value("app", ""), kind.substr(kind.find("app_") + 4));
    } else if (to == "chart") {
      EXPECT_EQ(link.value("from", int64_t{0}), kNowMs) << "the chart at the event's time";
      EXPECT_TRUE(link.contains("until"));
    } else {
      EXPECT_EQ(to, "troubleshoot");
    }
  }
  for (const auto& k : kinds) EXPECT_TRUE(seen.count(k)) << k;
  for (const auto& e : events) {
    if (e.value("kind", "") == "degradation_summary") {
      EXPECT_EQ(e.value("detail", "").rfind("What was seen: ", 0), 0u) << e.value("detail", "");
    }
  }
}

TEST_F(EventWordsTest, TheBannerSaysWhatToDoAndTheReportGradesAsThePageDoes) {
  const json s = app.Status();
  const json& b = s["banner"];
  EXPECT_EQ(b.value("tone", ""), "bad");
  EXPECT_FALSE(b.value("todo", "").empty()) << b.dump();
  EXPECT_EQ(b["link"].value("to", ""), "chart") << b.dump();
  for (const auto& e : s["activeEvents"]) {
    EXPECT_EQ(internalName(e.value("detail", "")), "");
    EXPECT_FALSE(e.value("todo", "").empty());
  }

  const std::string html = app.buildReport(60);
  EXPECT_EQ(internalName(html), "") << "the report names no event by its kind";
  const std::string grade = s.value("grade", "");
  ASSERT_FALSE(grade.empty());
  EXPECT_NE(html.find("Connection now: <b>" + grade + "</b>"), std::string::npos)
      << "the report's grade is the page's: " << grade;
}

}  // namespace
}  // namespace velora::app::testing
