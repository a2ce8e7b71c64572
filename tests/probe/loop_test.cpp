// The probe loop, with real probes to loopback only.
#include "probe/loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/thread.h"
#include "loopback.h"

namespace velora::probe {
namespace {

using namespace std::chrono_literals;
using loopback::canEcho;
using loopback::threadCount;
using Steady = std::chrono::steady_clock;

// Collects completions and lets the test wait for a number of them.
template <class R>
struct Results {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, R>> got;  // (tag, result)
  std::vector<Steady::time_point> at;
  std::function<void(R)> slot(int tag) {
    return [this, tag](R r) {
      std::lock_guard lk(mu);
      got.emplace_back(tag, std::move(r));
      at.push_back(Steady::now());
      cv.notify_all();
    };
  }
  size_t count() {
    std::lock_guard lk(mu);
    return got.size();
  }
  bool waitFor(size_t n, Duration limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return got.size() >= n; });
  }
};

TEST(Loop, SpacedEchoesShareOneThread) {
  if (!canEcho()) GTEST_SKIP() << "no ICMP sockets for this user";
  Loop loop;
  const int before = threadCount();
  Results<Result> res;
  const auto start = Steady::now();
  constexpr int kEchoes = 12;
  for (int k = 0; k < kEchoes; ++k)
    loop.echo(Context::background(), k * 20ms, IPAddr::v4(127, 0, 0, 1), 64, 100 + k, 2s,
              res.slot(k));
  ASSERT_TRUE(res.waitFor(kEchoes, 5s));
  EXPECT_EQ(threadCount(), before) << "no thread per probe";
  std::lock_guard lk(res.mu);
  for (size_t i = 0; i < res.got.size(); ++i) {
    auto [k, r] = res.got[i];
    EXPECT_EQ(r.Kind, ReplyKind::Reply) << k;
    EXPECT_EQ(r.Seq, 100 + k);
    // Each echo left after its own delay, not before.
    EXPECT_GE(res.at[i] - start, k * 20ms) << k;
  }
  EXPECT_EQ(loop.inFlight(), 0);
}

// Every way a probe's context can end — before it is handed in, while it waits for its
// start time, while its connect is under way — completes it at once, as lost, and once.
TEST(Loop, EndedContextEndsEveryProbeOnce) {
  enum class When { BeforeHandIn, Waiting, InFlight };
  struct Case {
    const char* name;
    When when;
    bool tcp;
  } cases[] = {
      {"connect, context ended before", When::BeforeHandIn, true},
      {"echo, context ended before", When::BeforeHandIn, false},
      {"connect waiting for its start", When::Waiting, true},
      {"echo waiting for its start", When::Waiting, false},
      {"connect under way", When::InFlight, true},
  };
  loopback::Unanswered unanswered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Results<TCPResult> tcp;
    Results<Result> echo;
    Loop loop;
    auto [ctx, cancel] = withCancel(Context::background());
    if (c.when == When::BeforeHandIn) cancel();
    // Far ahead, or at once to a listener that never answers, so only the context ends it.
    const Duration delay = c.when == When::InFlight ? 0s : Duration(30s);
    if (c.tcp)
      loop.connect(ctx, delay, IPAddr::v4(127, 0, 0, 1), unanswered.l.port, 30s, tcp.slot(1));
    else
      loop.echo(ctx, delay, IPAddr::v4(127, 0, 0, 1), 64, 70'007, 30s, echo.slot(2));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tcp.count() + echo.count(), c.when == When::BeforeHandIn ? 1u : 0u);
    const auto cancelledAt = Steady::now();
    cancel();
    ASSERT_TRUE(c.tcp ? tcp.waitFor(1, 5s) : echo.waitFor(1, 5s));
    EXPECT_LT(Steady::now() - cancelledAt, 2s);
    std::this_thread::sleep_for(100ms);  // nothing completes twice
    std::lock_guard lt(tcp.mu);
    std::lock_guard le(echo.mu);
    if (c.tcp) {
      ASSERT_EQ(tcp.got.size(), 1u);
      EXPECT_FALSE(tcp.got[0].second.ok);
      EXPECT_FALSE(tcp.got[0].second.refused);
    } else {
      ASSERT_EQ(echo.got.size(), 1u);
      EXPECT_EQ(echo.got[0].second.Kind, ReplyKind::Timeout);
      EXPECT_EQ(echo.got[0].second.Seq, 70'007) << "the caller's number, whole";
    }
    EXPECT_EQ(loop.inFlight(), 0);
  }
}

// A loop that goes completes every probe it still holds, waiting or in flight, as lost and
// once, before its destructor returns; so does a probe that a completion hands in as it
// goes. Nothing is called after.
TEST(Loop, GoingCompletesEveryProbeOnce) {
  loopback::Unanswered unanswered;
  Results<TCPResult> tcp;
  Results<Result> echo;
  const auto to = IPAddr::v4(127, 0, 0, 1);
  auto owner = std::make_unique<Loop>();
  Loop& loop = *owner;
  loop.connect(Context::background(), 0s, to, unanswered.l.port, 60s, tcp.slot(1));
  loop.connect(Context::background(), 30s, to, unanswered.l.port, 60s,
               [&, slot = tcp.slot(2)](TCPResult r) {
                 slot(r);
                 loop.echo(Context::background(), 0s, to, 64, 9, 60s, echo.slot(4));
               });
  loop.echo(Context::background(), 30s, to, 64, 8, 60s, echo.slot(3));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(loop.inFlight(), 3);
  // Handed in just before the loop goes, behind a task that holds the loop up.
  loop.post([] { std::this_thread::sleep_for(50ms); });
  loop.connect(Context::background(), 0s, to, unanswered.l.port, 60s, tcp.slot(5));
  const auto start = Steady::now();
  owner.reset();
  EXPECT_LT(Steady::now() - start, 10s) << "no wait for the probes' own timeouts";
  std::lock_guard lt(tcp.mu);
  std::lock_guard le(echo.mu);
  ASSERT_EQ(tcp.got.size(), 3u);
  ASSERT_EQ(echo.got.size(), 2u);
  for (auto& [tag, r] : tcp.got) {
    EXPECT_FALSE(r.ok) << tag;
    EXPECT_FALSE(r.refused) << tag;
  }
  std::vector<int> tags;
  for (auto& [tag, r] : tcp.got) tags.push_back(tag);
  for (auto& [tag, r] : echo.got) {
    tags.push_back(tag);
    EXPECT_EQ(r.Kind, ReplyKind::Timeout) << tag;
    EXPECT_EQ(r.Seq, tag == 3 ? 8 : 9) << tag;
  }
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(tags, (std::vector<int>{1, 2, 3, 4, 5})) << "each probe once";
}

// Tasks and completions run on the loop's one thread, which says whose it is; a completion
// that throws costs itself alone and the loop serves the others.
TEST(Loop, RunsEverythingOnItsNamedThread) {
  Loop loop;
  Results<std::pair<std::string, std::thread::id>> seen;
  auto note = [&, slot = seen.slot(0)] { slot({threadName(), std::this_thread::get_id()}); };
  loop.post(note);
  loop.after(20ms, note);
  int refused = loopback::freePort(SOCK_STREAM);
  Results<TCPResult> res;
  for (int k = 0; k < 3; ++k)
    loop.connect(Context::background(), 0s, IPAddr::v4(127, 0, 0, 1), refused, 2s,
                 [&, k, slot = res.slot(k)](TCPResult r) {
                   note();
                   slot(r);
                   if (k == 1) throw std::runtime_error("a completion's own fault");
                 });
  ASSERT_TRUE(res.waitFor(3, 5s));
  loop.post([] { throw std::runtime_error("a task's own fault"); });
  Results<TCPResult> after;
  loop.connect(Context::background(), 0s, IPAddr::v4(127, 0, 0, 1), refused, 2s, after.slot(9));
  ASSERT_TRUE(after.waitFor(1, 5s)) << "the loop goes on after a fault";
  ASSERT_TRUE(seen.waitFor(5, 5s));
  std::lock_guard lk(seen.mu);
  for (auto& [tag, who] : seen.got) {
    EXPECT_EQ(who.first, "velora-probes");
    EXPECT_EQ(who.second, seen.got[0].second.second) << "one thread";
  }
  EXPECT_NE(seen.got[0].second.second, std::this_thread::get_id());
}

// On a clock moved by hand the loop's timers, its probes' start times and their
// deadlines all wait for the clock: an hour passes in a move, and nothing runs early.
TEST(Loop, AManualClockDrivesTimersStartsAndDeadlines) {
  loopback::Unanswered unanswered;
  ManualClock clock;
  Results<int> ran;
  Results<TCPResult> tcp;
  Loop loop(clock);
  loop.after(1h, [slot = ran.slot(1)] { slot(1); });
  loop.after(2h, [slot = ran.slot(2)] { slot(2); });
  // Starts after 3 h, to a listener that never answers, and gives up an hour later.
  loop.connect(Context::background(), 3h, IPAddr::v4(127, 0, 0, 1), unanswered.l.port, 1h,
               tcp.slot(3));
  // Due with the start, and behind it: once it has run, the connect is under way.
  loop.after(3h, [slot = ran.slot(3)] { slot(3); });

  clock.advance(1h);
  ASSERT_TRUE(ran.waitFor(1, 5s));
  clock.advance(30min);
  clock.advance(30min);
  ASSERT_TRUE(ran.waitFor(2, 5s));
  {
    std::lock_guard lk(ran.mu);
    EXPECT_EQ(ran.got[0].second, 1);
    EXPECT_EQ(ran.got[1].second, 2);
  }
  clock.advance(1h);  // the connect starts
  ASSERT_TRUE(ran.waitFor(3, 5s));
  EXPECT_EQ(tcp.count(), 0u) << "its hour has not passed";
  EXPECT_EQ(loop.inFlight(), 1);
  clock.advance(1h);
  ASSERT_TRUE(tcp.waitFor(1, 5s));
  EXPECT_FALSE(tcp.got[0].second.ok);
  EXPECT_EQ(loop.inFlight(), 0);
}

TEST(Loop, ConnectsToLoopback) {
  int port = 0;
  {
    loopback::Listener l(false, 4);
    ASSERT_TRUE(l.ok);
    port = l.port;
  }  // now refused

  Loop loop;
  Results<TCPResult> res;
  loop.connect(Context::background(), 0s, IPAddr::v4(127, 0, 0, 1), port, 2s, res.slot(0));
  ASSERT_TRUE(res.waitFor(1, 3s));
  EXPECT_FALSE(res.got[0].second.ok) << "refused";
  EXPECT_EQ(res.got[0].second.connectTime, Duration::zero());
}

}  // namespace
}  // namespace velora::probe
