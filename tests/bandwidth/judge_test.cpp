/*
 * Checks how measured latencies become a bufferbloat verdict, a letter grade and a stored event.
 * Hand-built transfer results go through JudgeBloat, added delays through bloatGrade, and
 * RecordTest passes results to RecordBWResult and reads the event rows back from a real store. Two
 * negative values run through the tables: −1 for a direction without usable round trips, −2 for
 * one too fast to be judged.
 */
#include <gtest/gtest.h>

#include "../store/store_fixture.h"
#include "bandwidth/bloat.h"

namespace velora::bandwidth {
namespace {

// Fills the fields a case needs. The default of 100 Mbps is far below the 2000 Mbps from which a
// direction is no longer judged.
TransferResult dir(const char* d, Duration idle, Duration loaded, double mbps = 100) {
  TransferResult r;
  r.Direction = d;
  r.IdleRTT = idle;
  r.LoadedRTT = loaded;
  r.Mbps = mbps;
  return r;
}

// Added delay is loaded minus idle, in milliseconds: 150 − 20 = 130, and from 100 on it is
// bufferbloat. The direction with the larger value gives the verdict its idle and loaded times,
// and a tie goes to the download. With −2 for a fast download and 30 for the upload, the upload is
// reported.
TEST(JudgeBloat, Table) {
  struct Case {
    const char* name;
    std::optional<TransferResult> down, up;
    double downAdded, upAdded;
    bool bloated;
    const char* direction;
    double idle, loaded;
  };
  const Case cases[] = {
      {"download bloated", dir("down", 20ms, 150ms), dir("up", 30ms, 40ms), 130, 10, true,
       "download", 20, 150},
      {"equal directions: the download", dir("down", 20ms, 80ms), dir("up", 20ms, 80ms), 60, 60,
       false, "download", 20, 80},
      {"upload worse", dir("down", 20ms, 30ms), dir("up", 20ms, 170ms), 10, 150, true, "upload", 20,
       170},
      {"exactly 100 ms is bufferbloat", dir("down", 10ms, 110ms), std::nullopt, 100, -1, true,
       "download", 10, 110},
      {"99.9 ms is not", dir("down", 10ms, 109'900us), std::nullopt, 99.9, -1, false, "download",
       10, 109.9},
      {"2 Gbps is not judged", dir("down", 20ms, 170ms, 2300), dir("up", 20ms, 50ms), -2, 30, false,
       "upload", 20, 50},
      // −1 is greater than −2: the "worse" direction is the one without data, and nothing is
      // judged.
      {"exactly 2000 Mbps is not judged", dir("down", 20ms, 170ms, 2000), std::nullopt, -2, -1,
       false, "upload", 0, 0},
      {"upload failed", dir("down", 20ms, 50ms), std::nullopt, 30, -1, false, "download", 20, 50},
      {"no round trips", dir("down", 0s, 50ms), dir("up", 20ms, 0s), -1, -1, false, "download", 0,
       0},
      {"faster under load counts as 0", dir("down", 30ms, 20ms), std::nullopt, 0, -1, false,
       "download", 30, 20},
      {"sub-microsecond cut", dir("down", 20ms, 20ms + 1500ns), std::nullopt, 0.001, -1, false,
       "download", 20, 20.001},
      {"nothing at all", std::nullopt, std::nullopt, -1, -1, false, "download", 0, 0},
  };
  for (const auto& c : cases) {
    // A missing direction is passed as a null pointer, which JudgeBloat accepts for either or
    // both.
    auto v = JudgeBloat(c.down ? &*c.down : nullptr, c.up ? &*c.up : nullptr);
    // Durations are cut to whole microseconds first: 1500 ns added counts as 1 µs, hence 0.001 and
    // not 0.0015.
    EXPECT_DOUBLE_EQ(v.DownAddedMs, c.downAdded) << c.name;
    EXPECT_DOUBLE_EQ(v.UpAddedMs, c.upAdded) << c.name;
    EXPECT_EQ(v.Bloated, c.bloated) << c.name;
    EXPECT_EQ(v.Direction, c.direction) << c.name;
    EXPECT_DOUBLE_EQ(v.IdleMs, c.idle) << c.name;
    EXPECT_DOUBLE_EQ(v.LoadedMs, c.loaded) << c.name;
  }
}

// The grade follows the worse judged direction and turns to D where bufferbloat is said.
TEST(BloatGrade, FollowsTheWorseJudgedDirection) {
  // The larger value decides. The pairs sit at the borders: B starts at 30, C at 60, D at 100, F
  // at 200. If both are negative nothing was judged, and the grade is empty.
  struct Case {
    double down, up;
    const char* grade;
  } cases[] = {
      {12, 29.9, "A"}, {30, 4, "B"},  {59.9, -1, "B"}, {-2, 60, "C"}, {99.9, 0, "C"},
      {100, 0, "D"},   {0, 199, "D"}, {200, 3, "F"},   {-2, -1, ""},  {-1, -1, ""},
  };
  for (const auto& c : cases) {
    BloatVerdict v{.DownAddedMs = c.down, .UpAddedMs = c.up};
    EXPECT_EQ(bloatGrade(v), c.grade) << c.down << " " << c.up;
    if (*c.grade) {
      // Single letters compare in alphabetical order, so this holds for D and F. It ties the grade
      // to kBloatMs: moving one border without the other fails here.
      EXPECT_EQ(std::string(c.grade) >= "D", std::max(c.down, c.up) >= kBloatMs);
    }
  }
}

using store::testing::StoreTest;
class RecordTest : public StoreTest {};

TEST_F(RecordTest, BloatedTestLogsOneEventAndClearsTheOldKind) {
  // An active event of the older kind, there to show that recording a new result clears it.
  ASSERT_TRUE(*st_->RaiseEvent("bufferbloat", "warn", "old", "old"));
  auto down = dir("down", 20ms, 150ms);
  auto up = dir("up", 30ms, 40ms);
  auto v = RecordBWResult(*st_, &down, &up);
  EXPECT_TRUE(v.Bloated);
  EXPECT_FALSE(st_->ActiveEvent("bufferbloat")->has_value());
  // Leaves out the row raised above. The last column is 1 because the new event is stored as
  // already cleared: it reports one test, not a lasting state.
  auto rows = raw().rows(
      "SELECT kind, severity, title, detail, cleared_ts IS NOT NULL FROM events WHERE kind != "
      "'bufferbloat'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0],
            "bufferbloat_test|warn|Speed test found bufferbloat on this connection.|During the "
            "download, latency rose "
            "from 20 ms to 150 ms while the line was busy (something on your network was "
            "downloading). Delay this "
            "large under load is called bufferbloat, and it is the router's queue, not your speed "
            "— turning on SQM "
            "or \"Smart Queue\" in your router settings usually fixes it.|1");
}

TEST_F(RecordTest, UploadCauseAndNoEventWhenFine) {
  auto down = dir("down", 20ms, 30ms);
  auto up = dir("up", 20ms, 300ms);
  // The upload adds 300 − 20 = 280 ms against 10 for the download, so the text names the upload's
  // usual cause.
  EXPECT_NE(bloatDetail(JudgeBloat(&down, &up))
                .find("(something on your network was uploading — a backup or photo "
                      "sync is the usual cause)"),
            std::string::npos);
  auto fine = dir("down", 20ms, 30ms);
  // 10 ms added and no upload: nothing is bloated, and no event is written.
  EXPECT_FALSE(RecordBWResult(*st_, &fine, nullptr).Bloated);
  EXPECT_EQ(raw().count("events"), 0);
}

}  // namespace
}  // namespace velora::bandwidth
