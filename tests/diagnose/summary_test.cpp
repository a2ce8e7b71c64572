/*
 * Checks the two outputs made from a finished diagnosis: the plain text meant for reading and the
 * JSON object. Each test fills a Result by hand and passes it to plainText or toJSON, then
 * compares exact text, column spacing or key order. Optional parts are tested both absent and
 * present, because an unset part has to leave no trace in the output.
 */
#include <gtest/gtest.h>

#include "diagnose/steps.h"

namespace velora::diagnose {
namespace {

// Holds one step for each of seven states, so a single text shows how each is tagged.
Result finished() {
  Result r;
  r.Target = "example.com";
  r.URL = "https://example.com/";
  r.At = "3:04 PM";
  r.TookS = 12.6;
  r.Verdict = Verdict{"bad", "Title", "Body.", {"One.", "Two."}};
  r.Steps = {{"local", "Your connection", "ok", "Router 2 ms"},
             {"dns", "DNS", "warn", "slow"},
             {"conn", "Connection", "bad", "refused"},
             {"tls", "Secure connection", "skip", "Skipped"},
             {"http", "Website response", "run", "Loading…"},
             {"route", "Route", "wait", "Tracing"},
             {"regions", "Other regions", "unavail", "Unavailable"}};
  return r;
}

// 12.6 seconds are rounded to "13 s". Steps in "run" or "wait" have no tag, only a leading space.
TEST(PlainText, VerdictHeaderAndSteps) {
  auto r = finished();
  EXPECT_EQ(plainText(r),
            "Title\nBody.\n- One.\n- Two.\n"
            "\nChecked example.com at 3:04 PM (took 13 s) with Velora Monitor:\n"
            "OK   Your connection: Router 2 ms\n"
            "WARN DNS: slow\n"
            "FAIL Connection: refused\n"
            "--   Secure connection: Skipped\n"
            " Website response: Loading…\n"
            " Route: Tracing\n"
            "N/A  Other regions: Unavailable\n");
}

TEST(PlainText, NoticeRegionsAndRoute) {
  auto r = finished();
  r.Steps.clear();
  // The notice goes between the verdict and its to-do list, with a full stop joining title and
  // text.
  r.Notice = Notice{"Regional comparison unavailable", "Try again."};
  r.You = RegionResult{"you", "You", "ok", "HTTP 200 · 120 ms"};
  Hop h1;
  h1.HopNo = 1;
  h1.Addr = "192.168.1.1";
  h1.Where = "your router";
  h1.AvgMS = 1.234;
  Hop h2;
  h2.HopNo = 12;
  h2.Addr = "2001:db8:aaaa:bbbb::1";
  h2.AvgMS = 20;
  h2.LossPct = 33.3;
  r.Hops = {h1, h2};
  // Hops without ShowRoute and a You cell without regions print nothing.
  auto plain = plainText(r);
  EXPECT_EQ(plain.find("Route:"), std::string::npos);
  EXPECT_EQ(plain.find("Regions"), std::string::npos);
  EXPECT_NE(plain.find("Note: Regional comparison unavailable. Try again.\n- One."),
            std::string::npos);

  r.ShowRoute = true;
  r.Regions = {RegionResult{"sjc", "US West", "bad", "timed out"},
               RegionResult{"iad", "US East", "none", "unavailable"}};
  plain = plainText(r);
  EXPECT_NE(
      plain.find("Regions — You: HTTP 200 · 120 ms · US West: timed out · US East: unavailable\n"),
      std::string::npos);
  // The address column is 16 wide and is never cut: the 21-byte IPv6 address pushes the rest of
  // its row to the right. An empty Where still fills its 14 columns, hence the 14 spaces.
  EXPECT_NE(plain.find(std::string("Route:\n"
                                   "   1  192.168.1.1      your router        1.2 ms   0.0% loss\n"
                                   "  12  2001:db8:aaaa:bbbb::1 ") +
                       std::string(14, ' ') + "    20.0 ms  33.3% loss\n"),
            std::string::npos)
      << plain;
}

TEST(ResultJSON, OptionalKeysAndOrder) {
  Result r;
  r.Target = "example.com";
  r.WatchType = "http";
  auto j = toJSON(r);
  for (auto key : {"verdict", "you", "regions", "hops", "notice", "watchPort"})
    EXPECT_FALSE(j.contains(key)) << key;
  // The expected order isn't alphabetical, so this also requires a JSON type that keeps insertion
  // order.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"target", "app", "url", "running", "steps", "showRoute",
                                            "at", "tookS", "text", "watchType", "watchHost"}));

  r.WatchType = "tcp";
  r.WatchPort = 22;
  r.Verdict = Verdict{"ok", "t", "b", {"x"}};
  Hop h;
  h.HopNo = 1;
  h.Addr = "10.0.0.1";
  // Sent and Lost don't appear in the JSON, and lossPct stays 0.0 despite 2 of 10 lost: toJSON
  // copies the stored percentage and doesn't work it out from the counts.
  h.Sent = 10;
  h.Lost = 2;
  r.Hops = {h};
  j = toJSON(r);
  EXPECT_EQ(j["watchPort"], 22);
  EXPECT_EQ(j["verdict"]["todo"][0], "x");
  EXPECT_EQ(j["hops"][0].dump(),
            R"({"hop":1,"addr":"10.0.0.1","where":"","avgMs":0.0,"lossPct":0.0,"hot":false})");
}

}  // namespace
}  // namespace velora::diagnose
