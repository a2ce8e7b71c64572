// The words the agent chooses for the Overview: the Wi-Fi signal word, the chart's quality
// bands and the main banner.
#include "api_fixture.h"
#include "app/page_sources.h"

namespace velora::app::testing {
namespace {

// Each pair of neighbouring readings sits on both sides of a limit: -60, -70 and -75 still belong
// to the better word, and one dBm less falls to the next. A reading of 0 means there is none and
// gives no word.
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
  // Has to stop the test on failure, as the fixed indexes below would otherwise reach past the
  // end.
  ASSERT_EQ(b.size(), 5u);
  std::vector<std::string> words;
  for (const auto& x : b) words.push_back(x["word"]);
  EXPECT_EQ(words, (std::vector<std::string>{"excellent", "good", "fair", "poor", "worse"}));
  EXPECT_EQ(b.front()["toDbm"], -20);
  EXPECT_EQ(b.back()["fromDbm"], -95);
  // The bands run from strong to weak, so each one must begin exactly where the one before it
  // ends. With the two outer ends checked above, this leaves no gap and no overlap between -20 and
  // -95.
  for (size_t i = 1; i < b.size(); ++i) EXPECT_EQ(b[i]["toDbm"], b[i - 1]["fromDbm"]) << i;
  EXPECT_EQ(b[0]["fromDbm"], -60);
  EXPECT_EQ(b[3]["fromDbm"], -80);
}

// Builds an entry as it stands in activeEvents. The detail is made from the title, so a banner's
// second line shows which event it was taken from.
json event(const char* kind, const char* severity, const char* title) {
  return {{"kind", kind},
          {"severity", severity},
          {"title", title},
          {"detail", std::string("detail of ") + title},
          {"since", "Jan 2 15:04"}};
}

TEST(StatusWords, TheBannerTakesTheFirstCaseThatHolds) {
  // A JSON null, not an empty list: the banner has to accept both as having no events.
  const json none = nullptr;
  // One of these is bad, so it is the kind that must keep them off the banner and not a low
  // severity.
  const json appOnly = json::array({event("appslow:zoom", "bad", "Zoom is slow"),
                                    event("appdown:teams", "warn", "Teams is down")});
  // The bad event comes second on purpose; a banner that simply took the first entry would say
  // DNS.
  const json warnThenBad =
      json::array({event("dns_slow", "warn", "DNS"), event("router_loss", "bad", "Router")});
  const json infoOnly = json::array({event("note", "info", "FYI")});
  // The rows follow the order of precedence. The two warm-up rows also carry a bad event, a bad
  // grade and a reason, none of which may show through. The info row leaves the grade empty, and
  // the banner then speaks of good quality.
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
    // There is no "paused" and no "now" key here, so the banner must also cope with a status that
    // lacks them.
    json s = {{"warmingUp", c.warm},
              {"rebaselining", c.rebase},
              {"activeEvents", c.events},
              {"grade", c.grade},
              {"gradeReason", c.reason}};
    EXPECT_EQ(statusBanner(s), c.want);
  }
}

// The application event is both first and worse, yet it is passed over, and the warn event behind
// it sets tone and headline.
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

// The last row has a strong reading but no connection, so the figure alone must not earn a word.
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
    // Only the Wi-Fi part and a grade are given: addPageWords fills in its words in place and must
    // manage without the other parts.
    json s = {{"wifi", c.wifi}, {"grade", "good"}};
    addPageWords(s);
    EXPECT_EQ(s["wifiSignal"], c.word) << c.wifi;
    EXPECT_EQ(s["wifi"], c.wifi);  // the figures stay as they were
  }
}

// GoogleTest does not let TEST and TEST_F share a suite name, so the tests that need the fixture
// get a suite of their own.
class StatusWordsTest : public ApiTest {};

// Nothing has been measured yet, so there is no signal word, while the chart's bands are sent
// regardless.
TEST_F(StatusWordsTest, StatusCarriesTheWordsBesideItsFigures) {
  json s = app.Status();
  EXPECT_EQ(s["wifiSignal"], "");
  EXPECT_EQ(s["wifiBands"], wifiBands());
  EXPECT_EQ(s["banner"]["head"], "Your connection looks healthy.");

  // No new reading is needed: the next Status() call already shows the change.
  state->MarkPathChanged(clock.now());
  EXPECT_EQ(app.Status()["banner"]["head"], "Your connection changed — re-measuring…");
}

}  // namespace
}  // namespace velora::app::testing

namespace velora::app::testing {
namespace {

// Makes a judged state in which each finding is an episode still going on. The overall grade is
// that of the heaviest finding, so "worse" beside "bad" gives "worse"; with no findings the grade
// keeps its default.
verdict::NowState nowWith(std::vector<verdict::NowFinding> found, SysTime at) {
  verdict::NowState s;
  s.At = at;
  s.Judged = true;
  for (auto& f : found) {
    verdict::Episode e;
    e.Latest = e.Worst = f;
    // Every episode began 40 seconds before the judgement and was last seen at that same moment,
    // so Latest and Worst can be one and the same finding.
    e.From = e.LastSeen = at - 40s;
    s.Current.push_back(e);
    if (verdict::gradeWeight(f.Grade) > verdict::gradeWeight(s.Grade)) s.Grade = f.Grade;
  }
  return s;
}

// The three texts differ so that a test can tell them apart in the banner: the title is the
// headline, the detail opens the second line, and the short text names a further fault after
// "also:".
verdict::NowFinding found(const char* kind, const char* grade, const char* title,
                          const char* shortText) {
  verdict::NowFinding f;
  f.Kind = kind;
  f.Grade = grade;
  f.Title = title;
  f.Detail = std::string("detail of ") + title;
  f.Short = shortText;
  return f;
}

// What is wrong now outranks the five-minute record: the router's loss is named while
// the machine-load and DNS events of the same minutes wait on the Events page, and a
// fault that is over is told in the past tense rather than as current.
TEST(StatusWords, TheBannerTellsWhatIsWrongNow) {
  // A fixed moment, so that the result does not depend on when the test runs.
  const SysTime at = SysTime{} + std::chrono::hours(24 * 20000);
  // The old record holds a bad DNS event, which would win the banner if the events were still
  // asked while a now judgement exists.
  const json stale = json::array({event("machine_overload", "warn", "Your computer is busy"),
                                  event("dns_failing", "bad", "DNS failing"),
                                  event("router_loss", "warn", "Router")});
  // Runs one status through addPageWords as the page would get it. A null pointer stands for no
  // judgement at all, which is not the same as a judgement that found nothing.
  auto status = [&](const verdict::NowState* now, const char* grade, json events) {
    json s = {{"warmingUp", false}, {"rebaselining", false}, {"activeEvents", std::move(events)},
              {"grade", grade},     {"gradeReason", ""},     {"now", nowJSON(now)}};
    addPageWords(s);
    return s;
  };

  auto failing =
      nowWith({found("router_loss", "worse", "Your router is dropping 20%.", "router losing 20%"),
               found("dns_down", "bad", "DNS isn't answering.", "DNS not answering")},
              at);
  json s = status(&failing, "worse", stale);
  EXPECT_EQ(s["banner"]["tone"], "bad");
  EXPECT_EQ(s["banner"]["head"], "Your router is dropping 20%.");
  const std::string sub = s["banner"]["sub"];
  // Only the start is compared, because a time follows "since". rfind with position 0 matches
  // nowhere but at the beginning.
  EXPECT_EQ(sub.rfind("detail of Your router is dropping 20%. · since ", 0), 0u) << sub;
  EXPECT_NE(sub.find(" · also: DNS not answering"), std::string::npos) << sub;
  // The map has no gateway or DNS figures, so these tones come from the findings alone.
  EXPECT_EQ(s["tones"]["gateway"], "bad");
  EXPECT_EQ(s["tones"]["dns"], "bad");

  // Over: the stale five-minute events do not come back as current.
  verdict::NowState over;
  // Judged, but with nothing in Current: this says that all is well now, and only Recent remembers
  // the fault.
  over.At = at;
  over.Judged = true;
  verdict::Episode e;
  // The placeholder texts must not appear: the sentence about a past fault is put together from
  // its kind and its worst loss, here 20%.
  e.Latest = e.Worst = found("router_loss", "worse", "x", "y");
  e.Worst.LossPct = 20;
  // The fault lasted three and a half minutes and ended 30 seconds before the judgement.
  e.From = at - 4min;
  e.Ended = at - 30s;
  over.Recent = e;
  s = status(&over, "good", stale);
  // Good, although the stale events passed in still contain a bad one.
  EXPECT_EQ(s["banner"]["tone"], "good");
  const std::string head = s["banner"]["head"];
  EXPECT_EQ(head.rfind("Your router dropped up to 20% of packets from ", 0), 0u) << head;
  EXPECT_EQ(s["tones"]["gateway"], "neutral") << "no figures in this map";

  // Without a now judgement (the now loop not running), the events tell as before.
  s = status(nullptr, "good", stale);
  // The bad DNS event stands between two warn events, so it is chosen for its severity and not its
  // place.
  EXPECT_EQ(s["banner"]["head"], "DNS failing");
  // … and a bad banner never sits beside a better grade.
  EXPECT_EQ(s["grade"], "bad");
}

// The pause outranks both the warm-up and a bad outage. The end time is put into the sentence
// exactly as the status gives it.
TEST(StatusWords, APausedAgentSaysSo) {
  json s = {{"paused", true},
            {"pausedUntil", "3:04 PM"},
            {"warmingUp", true},
            {"grade", "good"},
            {"activeEvents", json::array({event("outage", "bad", "Outage")})}};
  EXPECT_EQ(statusBanner(s),
            json({{"tone", "neutral"},
                  {"head", "Monitoring is paused."},
                  {"sub",
                   "No measurements until 3:04 PM — the figures below are from before the "
                   "pause."}}));
}

// Each tile has its own trap. The ISP hop loses 20% but is marked benign and stays good; DNS is ok
// but slow at 250 ms and gets warn; Wi-Fi without a connection is neutral; the call claims good
// quality, yet its 12% loss makes it bad.
TEST(StatusWords, TileTonesFollowTheFiguresAndWhatIsWrongNow) {
  json s = {{"gateway", {{"lossPct", 0.0}, {"avgMs", 0.4}, {"sent", 300}}},
            {"ispHop", {{"lossPct", 20.0}, {"sent", 300}, {"benign", true}}},
            {"internet", {{"lossPct", 3.0}, {"sent", 300}, {"pingOnly", false}}},
            {"dns", {{"ok", true}, {"avgMs", 250.0}, {"sent", 4}, {"answering", true}}},
            {"wifi", {{"connected", false}, {"rssi", 0}}},
            {"sys", {{"cpu", 97.0}, {"mem", 40.0}}},
            {"call", {{"quality", "good"}, {"lossPct", 12.0}}}};
  json t = tileTones(s);
  EXPECT_EQ(t, json({{"gateway", "good"},
                     {"isp", "good"},
                     {"internet", "warn"},
                     {"dns", "warn"},
                     {"wifi", "neutral"},
                     {"sys", "warn"},
                     {"call", "bad"}}));
  // "ok" is still true here, so the missing answer alone outweighs it.
  s["dns"]["answering"] = false;
  EXPECT_EQ(tileTones(s)["dns"], "bad") << "the first lookup without an answer";
}

// A failing segment shows on its own tile and on the tiles past it: the router's loss
// turns the ISP's and the internet's tiles bad while their five-minute figures are still
// clean; a segment that is down lets nothing past it.
TEST(StatusWords, EveryTilePastAFailingSegmentShowsIt) {
  const SysTime at = SysTime{} + std::chrono::hours(24 * 20000);
  // With these figures alone every tile would be good, so a bad one in the table below can only
  // come from the finding.
  const json clean = {{"gateway", {{"lossPct", 0.0}, {"avgMs", 0.4}, {"sent", 300}}},
                      {"ispHop", {{"lossPct", 0.0}, {"sent", 300}}},
                      {"internet", {{"lossPct", 0.0}, {"sent", 300}, {"pingOnly", false}}},
                      {"dns", {{"ok", true}, {"avgMs", 12.0}, {"sent", 4}, {"answering", true}}},
                      {"wifi", {{"connected", true}, {"rssi", -50}}},
                      {"sys", {{"cpu", 20.0}, {"mem", 40.0}}},
                      {"call", {{"quality", "good"}, {"lossPct", 0.0}}}};
  // Loss spreads to the tiles further out but leaves DNS and call good, while a segment that is
  // down turns those bad too. Compare isp_loss with isp_down: the same three first columns, then
  // good against bad. The Wi-Fi tile follows only link_loss and wifi_down, and dns_down stays on
  // its own tile without touching the call.
  struct Case {
    const char* kind;
    json want;  // gateway, isp, internet, dns, call, wifi, sys
  } cases[] = {
      {"router_loss", {"bad", "bad", "bad", "good", "good", "good", "good"}},
      {"link_loss", {"bad", "bad", "bad", "good", "good", "bad", "good"}},
      {"wifi_down", {"bad", "bad", "bad", "bad", "bad", "bad", "good"}},
      {"link_down", {"bad", "bad", "bad", "bad", "bad", "good", "good"}},
      {"router_down", {"bad", "bad", "bad", "bad", "bad", "good", "good"}},
      {"isp_loss", {"good", "bad", "bad", "good", "good", "good", "good"}},
      {"isp_down", {"good", "bad", "bad", "bad", "bad", "good", "good"}},
      {"internet_down", {"good", "good", "bad", "bad", "bad", "good", "good"}},
      {"dns_down", {"good", "good", "good", "bad", "good", "good", "good"}},
      {"machine_load", {"good", "good", "good", "good", "good", "good", "bad"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // A fresh copy for each row, so no finding is carried over to the next.
    json s = clean;
    // The finding is graded "worse", but a tile knows no such tone and shows "bad".
    auto now = nowWith({found(c.kind, "worse", "t", "s")}, at);
    s["now"] = nowJSON(&now);
    const json t = tileTones(s);
    // The tones are picked out in the order of the table's columns, so one comparison covers the
    // row and a failure prints all seven together.
    EXPECT_EQ(json::array({t["gateway"], t["isp"], t["internet"], t["dns"], t["call"], t["wifi"],
                           t["sys"]}),
              c.want);
  }
}

}  // namespace
}  // namespace velora::app::testing
