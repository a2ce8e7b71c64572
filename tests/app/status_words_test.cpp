// The words the agent chooses for the Overview: the Wi-Fi signal word, the chart's quality
// bands and the main banner.
#include "api_fixture.h"
#include "app/page_sources.h"

namespace velora::app::testing {
namespace {

TEST(StatusWords, SignalWordsByReading) {
  struct Case {
    int rssi;
    const char* word;
  } cases[] = {
      {-30, "excellent signal"}, {-60, "excellent signal"}, {-61, "good signal"},
      {-70, "good signal"},      {-71, "fair signal"},      {-75, "fair signal"},
      {-76, "weak signal"},      {-95, "weak signal"},      {0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(signalWord(c.rssi), c.word) << c.rssi;
}

TEST(StatusWords, WifiBandsCoverTheChartWithoutGaps) {
  json b = wifiBands();
  ASSERT_EQ(b.size(), 5u);
  std::vector<std::string> words;
  for (const auto& x : b) words.push_back(x["word"]);
  EXPECT_EQ(words, (std::vector<std::string>{"excellent", "good", "fair", "poor", "worse"}));
  EXPECT_EQ(b.front()["toDbm"], -20);
  EXPECT_EQ(b.back()["fromDbm"], -95);
  for (size_t i = 1; i < b.size(); ++i) EXPECT_EQ(b[i]["toDbm"], b[i - 1]["fromDbm"]) << i;
  EXPECT_EQ(b[0]["fromDbm"], -60);
  EXPECT_EQ(b[3]["fromDbm"], -80);
}

json event(const char* kind, const char* severity, const char* title) {
  return {{"kind", kind},
          {"severity", severity},
          {"title", title},
          {"detail", std::string("detail of ") + title},
          {"since", "Jan 2 15:04"}};
}

TEST(StatusWords, TheBannerTakesTheFirstCaseThatHolds) {
  const json none = nullptr;
  const json appOnly = json::array({event("appslow:zoom", "bad", "Zoom is slow"),
                                    event("appdown:teams", "warn", "Teams is down")});
  const json warnThenBad =
      json::array({event("dns_slow", "warn", "DNS"), event("router_loss", "bad", "Router")});
  const json infoOnly = json::array({event("note", "info", "FYI")});
  struct Case {
    const char* name;
    bool warm, rebase;
    json events;
    const char* grade;
    const char* reason;
    json want;
  } cases[] = {
      {"warm-up beats an event",
       true,
       false,
       warnThenBad,
       "bad",
       "x",
       {{"tone", "neutral"},
        {"head", "Establishing a baseline…"},
        {"sub",
         "First readings are arriving. Diagnosis starts once there is enough data to be "
         "sure — about a minute."}}},
      {"re-baselining beats an event",
       true,
       true,
       warnThenBad,
       "bad",
       "x",
       {{"tone", "neutral"},
        {"head", "Your connection changed — re-measuring…"},
        {"sub",
         "Internet traffic now takes a different path (a VPN was turned on or off, or "
         "another network). Diagnosis resumes in about a minute, on fresh measurements "
         "only."}}},
      {"a bad event after a warn one wins",
       false,
       false,
       warnThenBad,
       "good",
       "",
       {{"tone", "bad"}, {"head", "Router"}, {"sub", "detail of Router · since Jan 2 15:04"}}},
      {"application events stay off the banner",
       false,
       false,
       appOnly,
       "good",
       "",
       {{"tone", "good"},
        {"head", "Your connection looks healthy."},
        {"sub",
         "Network quality: good · router, internet, Wi-Fi and this machine all within "
         "normal ranges."}}},
      {"info events stay off the banner",
       false,
       false,
       infoOnly,
       "",
       "",
       {{"tone", "good"},
        {"head", "Your connection looks healthy."},
        {"sub",
         "Network quality: good · router, internet, Wi-Fi and this machine all within "
         "normal ranges."}}},
      {"fair without a reason",
       false,
       false,
       none,
       "fair",
       "",
       {{"tone", "good"},
        {"head", "Your connection is mostly healthy."},
        {"sub", "Network quality: fair · the tiles below show which measurement is affected"}}},
      {"poor with its reason",
       false,
       false,
       none,
       "poor",
       "weak Wi-Fi signal (-78 dBm)",
       {{"tone", "warn"},
        {"head", "Network quality is reduced."},
        {"sub", "Network quality: poor · weak Wi-Fi signal (-78 dBm)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json s = {{"warmingUp", c.warm},
              {"rebaselining", c.rebase},
              {"activeEvents", c.events},
              {"grade", c.grade},
              {"gradeReason", c.reason}};
    EXPECT_EQ(statusBanner(s), c.want);
  }
}

TEST(StatusWords, AWarnEventShowsWhenNoBadOneDoes) {
  json s = {{"warmingUp", false},
            {"rebaselining", false},
            {"activeEvents",
             json::array({event("appdown:x", "bad", "App"), event("dns_slow", "warn", "DNS")})},
            {"grade", "good"},
            {"gradeReason", ""}};
  EXPECT_EQ(statusBanner(s)["tone"], "warn");
  EXPECT_EQ(statusBanner(s)["head"], "DNS");
}

TEST(StatusWords, TheSignalWordIsThatOfAConnectedReadingOnly) {
  struct Case {
    json wifi;
    const char* word;
  } cases[] = {
      {{{"connected", true}, {"rssi", -60}, {"noise", 0}}, "excellent signal"},
      {{{"connected", true}, {"rssi", -76}, {"noise", -90}}, "weak signal"},
      {{{"connected", true}, {"rssi", 0}, {"noise", 0}}, ""},
      {{{"connected", false}, {"rssi", -60}, {"noise", 0}}, ""},
  };
  for (const auto& c : cases) {
    json s = {{"wifi", c.wifi}, {"grade", "good"}};
    addPageWords(s);
    EXPECT_EQ(s["wifiSignal"], c.word) << c.wifi;
    EXPECT_EQ(s["wifi"], c.wifi);  // the figures stay as they were
  }
}

class StatusWordsTest : public ApiTest {};

TEST_F(StatusWordsTest, StatusCarriesTheWordsBesideItsFigures) {
  json s = app.Status();
  EXPECT_EQ(s["wifiSignal"], "");
  EXPECT_EQ(s["wifiBands"], wifiBands());
  EXPECT_EQ(s["banner"]["head"], "Your connection looks healthy.");

  state->MarkPathChanged(clock.now());
  EXPECT_EQ(app.Status()["banner"]["head"], "Your connection changed — re-measuring…");
}

}  // namespace
}  // namespace velora::app::testing
