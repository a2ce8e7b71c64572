// Real probes, to loopback only.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <thread>
#include <vector>

#include "loopback.h"
#include "probe/icmp.h"

namespace velora::probe {
namespace {

// Skips instead of failing where ICMP sockets are not available. A skip raised in SetUp keeps the
// test body from running, so tests on this fixture can probe without checking first.
class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!loopback::canEcho())
      GTEST_SKIP() << "no ICMP sockets for this user (net.ipv4.ping_group_range excludes it and it "
                      "is not root)";
  }
};

TEST_F(Loopback, EchoReplies) {
  struct Case {
    const char* name;
    IPAddr dst;
  };
  const Case cases[] = {
      {"IPv4, 4 bytes", IPAddr::v4(127, 0, 0, 1)},
      {"IPv4-mapped", *ParseAddr("127.0.0.1")},
      {"IPv6", *ParseAddr("::1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (Is6(c.dst) && loopback::underWine()) {
      std::cout << "skipped " << c.name << ": Wine's IP Helper has no IPv6 echo\n";
      continue;
    }
    // 70001 is 65536 + 4465, so a sequence number rebuilt from the 16 bits on the wire alone would
    // come back as 4465.
    auto r = Ping(Context::background(), c.dst, 70001, 2s);
    EXPECT_EQ(r.Kind, ReplyKind::Reply);
    EXPECT_EQ(r.Seq, 70001) << "handed back whole, though the wire carries 16 bits";
    EXPECT_EQ(r.From, c.dst);
    EXPECT_EQ(r.From.size(), 16u);
    EXPECT_GT(r.RTT, 0ns);
    EXPECT_LT(r.RTT, 1s);
  }
}

TEST_F(Loopback, NoAddressOrEndedContextIsATimeoutAtOnce) {
  auto [ctx, cancel] = withCancel(Context::background());
  // Cancelled before the table is built, so the third case starts with a context that has already
  // ended.
  cancel();
  const uint8_t odd[5] = {1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    Context ctx;
    IPAddr dst;
  };
  const Case cases[] = {
      {"empty address", Context::background(), IPAddr()},
      {"neither 4 nor 16 bytes", Context::background(), IPAddr(odd)},
      {"context already ended", ctx, IPAddr::v4(127, 0, 0, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    // The probe is allowed 3 s but has to return within 1 s, which tells an immediate refusal from
    // a wait that ran out.
    auto r = ProbeTTL(c.ctx, c.dst, 64, 5, 3s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(r.Kind, ReplyKind::Timeout);
    EXPECT_EQ(r.Seq, 5);
    EXPECT_TRUE(r.From.empty());
    EXPECT_EQ(r.RTT, 0ns);
  }
}

// Probes in flight together each get their own answer (raw sockets see every reply on the
// host, so this checks that they are told apart).
TEST_F(Loopback, ConcurrentProbesKeepTheirAnswers) {
  std::atomic<int> replies{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // (Wine's IP Helper has no IPv6 echo.)
        auto dst = t % 2 && !loopback::underWine() ? *ParseAddr("::1") : IPAddr::v4(127, 0, 0, 1);
        auto r = Ping(Context::background(), dst, t * 100 + i, 2s);
        // Sequence numbers do not overlap between threads (thread 3 uses 300 to 309), so an answer
        // handed to the wrong probe fails this comparison and is not counted.
        if (r.Kind == ReplyKind::Reply && r.Seq == t * 100 + i && r.From == dst) ++replies;
      }
    });
  // Joining first makes the count final before it is read; destroying a thread that is still
  // joinable would end the program.
  for (auto& t : ts) t.join();
  EXPECT_EQ(replies, 80);
}

}  // namespace
}  // namespace velora::probe
