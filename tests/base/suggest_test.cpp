/*
 * Runs tables of words through the edit distance and the nearest-word choice; an empty string as
 * the wanted word means that nothing in the list is close enough.
 */
#include "base/suggest.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

TEST(EditDistance, CountsEachEditOnce) {
  // Turning ca into abc costs 3: a swap to ac followed by an insert between the swapped letters
  // (2) does not count, because a swapped pair is not edited again.
  struct Case {
    std::string a, b;
    size_t want;
  } cases[] = {
      {"", "", 0},
      {"trace", "trace", 0},
      {"trcae", "trace", 1},  // a swap is one edit
      {"hiden", "hidden", 1},
      {"tll", "ttl", 1},
      {"", "ping", 4},
      {"ping", "", 4},
      {"kitten", "sitting", 3},
      {"ca", "abc", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(editDistance(c.a, c.b), c.want) << c.a << " / " << c.b;
    // The swapped call holds the distance to symmetry: an insertion one way is a deletion the
    // other.
    EXPECT_EQ(editDistance(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(NearestWord, NamesWhatATypoMeantAndNothingForStrangers) {
  const std::vector<std::string> commands = {"config",  "http",         "path", "ping",
                                             "regions", "speedtest",    "sys",  "tcp",
                                             "trace",   "troubleshoot", "udp",  "wifi"};
  // Being the start of a word counts as well as being near it: trou is eight letters short of
  // troubleshoot and still finds it.
  struct Case {
    std::string word, want;
  } cases[] = {
      {"trcae", "trace"}, {"pnig", "ping"},
      {"tcpp", "tcp"},    {"speedtset", "speedtest"},
      {"wfi", "wifi"},    {"trou", "troubleshoot"},
      {"htp", "http"},    {"xyz", ""},
      {"monitor", ""},    {"t", ""},
      {"tr", ""},  // too short to guess from
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(nearestWord(c.word, commands), c.want) << c.word;

  const std::vector<std::string> flags = {"--ttl", "--timeout-ms", "--count"};
  EXPECT_EQ(nearestWord("--tll", flags), "--ttl");
  EXPECT_EQ(nearestWord("--timeout", flags), "--timeout-ms");
  EXPECT_EQ(nearestWord("--cuont", flags), "--count");
  EXPECT_EQ(nearestWord("--proto", flags), "");
}

}  // namespace
}  // namespace velora
