// A read-only store beside a running agent's: it reads what the agent has written but not
// yet checkpointed, writes nothing, and leaves the agent's write-ahead log as it was.

#include <filesystem>

#include "store/stats.h"
#include "store_fixture.h"

namespace velora::store::testing {
namespace {

int64_t fileSize(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

TEST(ReadOnlyStore, ReadsBesideTheWriterWithoutTouchingItsLog) {
  TempDir dir;
  const std::string path = dir.file("agent.db");
  ManualClock clock;
  auto writer = Store::Open(path, clock);
  ASSERT_TRUE(writer) << writer.error().text();
  const int64_t gw = *(*writer)->TargetID("gateway", "192.168.1.1");
  for (int i = 0; i < 20; ++i)
    ASSERT_FALSE((*writer)->WritePingAt(clock.now() - 10s * i, gw, 3ms, i != 0));
  ASSERT_FALSE((*writer)->Flush());
  const int64_t walBefore = fileSize(path + "-wal");
  ASSERT_GT(walBefore, 0);

  {
    auto reader = Store::OpenReadOnly(path, clock);
    ASSERT_TRUE(reader) << reader.error().text();
    auto s = PingStats(**reader, "gateway", clock.now() - 1h);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->Sent, 20);
    EXPECT_EQ(s->Recv, 19);
    // Nothing is written through it.
    EXPECT_TRUE((*reader)->RaiseEvent("router_loss", "bad", "t", "d").error());
    EXPECT_TRUE((*reader)->TargetID("gateway", "10.0.0.1").error());
    (void)(*reader)->WritePing(gw, 3ms, true);
    EXPECT_TRUE((*reader)->Flush());
    (void)(*reader)->Close();
  }
  // The log is the writer's still: not checkpointed, truncated or removed by the reader.
  EXPECT_EQ(fileSize(path + "-wal"), walBefore);
  ASSERT_FALSE((*writer)->WritePing(gw, 3ms, true));
  ASSERT_FALSE((*writer)->Flush());
  auto after = PingStats(**writer, "gateway", clock.now() - 1h);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Sent, 21);
  EXPECT_FALSE((*writer)->Close());
}

TEST(ReadOnlyStore, AMissingOrForeignFileFailsAndNothingIsCreated) {
  TempDir dir;
  EXPECT_FALSE(Store::OpenReadOnly(dir.file("agent.db")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("agent.db")));
  {
    std::FILE* f = std::fopen(dir.file("notes.txt").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("these are not measurements, just some text long enough to be a header", f);
    std::fclose(f);
  }
  EXPECT_FALSE(Store::OpenReadOnly(dir.file("notes.txt")));
}

}  // namespace
}  // namespace velora::store::testing
