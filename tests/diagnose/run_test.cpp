/*
 * Runs the whole troubleshooter against a fake network and checks the record it returns: step
 * states and details, verdict, route, regions and what to watch afterwards. Fake supplies a
 * healthy answer for the checks, and a test overrides just the functions its scenario needs before
 * handing the input to run. That helper parses the text and calls diagnose::Run, optionally with a
 * Recorded that keeps the progress copies. Steps are addressed by position, so the tests depend on
 * their order: 1 is the name lookup, 2 the port, 3 the secure connection, 5 the route and 6 the
 * regions.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "answers.h"
#include "diagnose/diagnose.h"

namespace velora::diagnose {
namespace {

using fixtures::calm;
using fixtures::found;
using fixtures::ip;
using fixtures::notFound;

using testing::HasSubstr;

// The three phases add up to the total, 18 + 25 + 40 = 83, and both 18 and 83 turn up in texts the
// tests expect.
HTTPResult answered(int status) {
  HTTPResult h;
  h.OK = true;
  h.Attempted = true;
  h.Status = status;
  h.ConnectMS = 18;
  h.TLSMS = 25;
  h.WaitMS = 40;
  h.TotalMS = 83;
  return h;
}

// A network where example.com answers well from everywhere; tests change one piece.
struct Fake {
  // Several of its functions hold a pointer to this Fake, so it must stay alive and in place until
  // the run is over.
  Network net;
  // Atomic because checks may call in from several threads at once. System and public lookups
  // share this counter, so zero means neither kind was made.
  std::atomic<int> lookups{0};
  std::atomic<int> regionAsks{0};

  Fake() {
    net.internetFamily = [] { return 4; };
    // A short pace keeps the many rounds of a trace from slowing each test down.
    net.roundPace = 1ms;
    net.viaTunnel = [](const std::string&) { return false; };
    net.lookupSystem = [this](const Context&, const std::string&) {
      lookups++;
      return found("93.184.216.34");
    };
    net.lookupPublic = [this](const Context&, const std::string& label, const std::string&,
                              const std::string&) {
      lookups++;
      auto a = found("93.184.216.34");
      a.Server = label;
      return a;
    };
    net.tcpCheck = [](const Context&, const IPAddr&, int) {
      // The 20 ms here differs on purpose-built data from the 18 ms connect time in answered, so a
      // test can tell which of the two a step reports.
      return TCPResult{true, 20, 3, 0, false};
    };
    net.pingCheck = [](const Context&, const IPAddr&) { return PingResult{4, 4, 19}; };
    net.tlsCheck = [](const Context&, const IPAddr&, int, const std::string&, bool) {
      TLSResult t;
      t.OK = true;
      t.MS = 30;
      t.Issuer = "Test CA";
      return t;
    };
    net.httpCheck = [](const Context&, const IPAddr&, bool, const Target&) {
      return answered(200);
    };
    // Three hops, the third the destination.
    net.probeTTL = [](const Context&, const IPAddr& dst, int ttl, int seq, Duration) {
      probe::Result r;
      r.Seq = seq;
      // Round trips grow with distance: 5, 10 and then 15 ms at the destination.
      r.RTT = std::chrono::milliseconds(ttl * 5);
      // Any ttl of 3 or more reaches the destination, so the trace's first, wider round also gets
      // replies from it.
      if (ttl < 3) {
        r.From = ip(ttl == 1 ? "192.168.1.1" : "100.64.0.1");
        r.Kind = probe::ReplyKind::TTLExceeded;
      } else {
        r.From = dst;
        r.Kind = probe::ReplyKind::Reply;
      }
      return r;
    };
    net.askRegion = [this](const Context&, const RegionServer& g, const std::string&) {
      regionAsks++;
      RegionResult r;
      r.Slug = g.Slug;
      r.Name = g.Name;
      r.Asked = r.Worked = true;
      r.State = "ok";
      r.Status = 200;
      r.MS = 150;
      r.Text = "HTTP 200 · 150 ms";
      return r;
    };
    net.regions = {{"sjc", "US West", "a"},
                   {"iad", "US East", "b"},
                   {"eu", "Europe", "c"},
                   {"hyd", "India", "d"}};
  }
};

// Collects the results handed to the progress callback. Each is stored by value, so later changes
// to the running record don't alter what was seen, and the lock allows calls from more than one
// thread. The callback points back to this object, which must outlive the run.
struct Recorded {
  std::mutex mu;
  std::vector<Result> copies;
  Progress fn() {
    return [this](const Result& r) {
      std::lock_guard lk(mu);
      copies.push_back(r);
    };
  }
};

// Lists the step states in order, so one comparison covers both their values and their number.
std::vector<std::string> states(const Result& r) {
  std::vector<std::string> out;
  for (const auto& s : r.Steps) out.push_back(s.State);
  return out;
}

Result run(Fake& f, const std::string& input, Options opts = {}, Recorded* rec = nullptr) {
  auto t = Parse(input, {});
  // EXPECT is used because ASSERT returns without a value and won't compile in a function that
  // returns a Result. The target is dereferenced next whatever the outcome, so callers must pass
  // input that parses.
  EXPECT_TRUE(t) << t.error().text();
  // Without a recorder the callback is empty, which Run has to accept.
  return diagnose::Run(Context::background(), opts, rec ? rec->fn() : Progress{}, *t, calm(),
                       f.net);
}

TEST(Run, HealthySiteStepByStep) {
  Fake f;
  Recorded rec;
  auto r = run(f, "example.com", {}, &rec);
  EXPECT_FALSE(r.Running);
  EXPECT_EQ(states(r), (std::vector<std::string>{"ok", "ok", "ok", "ok", "ok", "ok", "ok"}));
  ASSERT_TRUE(r.Verdict);
  EXPECT_EQ(r.Verdict->Title, "example.com is reachable from your connection");
  EXPECT_EQ(r.Steps[2].Detail, "TCP connection on port 443 in 18 ms");  // the HTTP connect time
  EXPECT_EQ(r.Steps[5].Detail, "3 hops, no packet loss");
  EXPECT_EQ(r.Steps[6].Detail, "Works from all 4 regions");
  ASSERT_EQ(r.Hops.size(), 3u);
  EXPECT_EQ(r.Hops[0].Where, "your router");
  EXPECT_EQ(r.Hops[2].Where, "destination");
  EXPECT_EQ(r.Regions.size(), 4u);
  ASSERT_TRUE(r.You);
  EXPECT_EQ(r.You->Text, "HTTP 200 · 83 ms");
  EXPECT_EQ(r.WatchType, "http");
  // For a website the whole URL is what gets watched; for a bare service it is the host name, with
  // the port kept separately.
  EXPECT_EQ(r.WatchHost, "https://example.com/");
  EXPECT_FALSE(r.ShowRoute);
  EXPECT_THAT(r.Text, HasSubstr("Checked example.com at "));

  // Every copy handed out is a running result; each step goes wait → run → final.
  ASSERT_FALSE(rec.copies.empty());
  for (const auto& c : rec.copies) EXPECT_TRUE(c.Running);
  EXPECT_EQ(rec.copies.front().Steps[1].State, "wait");
  // One copy in the "run" state is enough for each of these steps; a step that jumped from waiting
  // straight to its final state would fail here. Step 0 is not part of the check.
  for (int i : {1, 2, 3, 4, 5, 6}) {
    bool sawRun = false;
    for (const auto& c : rec.copies) sawRun = sawRun || c.Steps[i].State == "run";
    EXPECT_TRUE(sawRun) << "step " << i;
  }
}

TEST(Run, TypedAddressLooksNothingUp) {
  Fake f;
  auto r = run(f, "93.184.216.34");
  EXPECT_EQ(f.lookups, 0);
  EXPECT_EQ(r.Steps[1].State, "skip");
  EXPECT_EQ(r.Steps[1].Detail, "Not needed — you entered an address");
}

TEST(Run, NameResolvesNowhere) {
  Fake f;
  f.net.lookupSystem = [](const Context&, const std::string&) { return notFound(); };
  f.net.lookupPublic = [](const Context&, const std::string&, const std::string&,
                          const std::string&) { return notFound(); };
  auto r = run(f, "http://nosuch.example");
  // These steps need an address, so they share one reason for being skipped.
  for (int i : {2, 4, 5}) {
    EXPECT_EQ(r.Steps[i].State, "skip");
    EXPECT_EQ(r.Steps[i].Detail, "Skipped — no address to connect to");
  }
  // This step has no address either, but the typed http scheme takes precedence as the reason.
  EXPECT_EQ(r.Steps[3].Detail, "Not used — plain http");
  EXPECT_EQ(r.Verdict->Title, "nosuch.example doesn't exist");
  // The regions are asked even though nothing resolved locally, once for each of the four.
  EXPECT_EQ(f.regionAsks, 4);
}

TEST(Run, OnlyPlainWebOnPort80) {
  Fake f;
  // Port 443 fails and port 80 answers, which makes the run fall back from https, the scheme
  // assumed when none is typed.
  f.net.tcpCheck = [](const Context&, const IPAddr&, int port) {
    return port == 80 ? TCPResult{true, 20, 3, 0, false} : TCPResult{false, 0, 1, 1, true};
  };
  auto r = run(f, "example.com");
  EXPECT_EQ(r.Steps[2].State, "warn");
  EXPECT_EQ(r.Steps[3].State, "skip");
  EXPECT_EQ(r.Steps[3].Detail, "Not used — it answers only on plain web (port 80)");
  // The record's URL follows the fallback, so it names the address that works and not the one
  // first assumed.
  EXPECT_EQ(r.URL, "http://example.com/");
  EXPECT_EQ(r.Verdict->Title, "example.com only works as plain web (http), not secure");
}

TEST(Run, AServiceThatIsNotAWebsite) {
  Fake f;
  // The port still opens, as the base fake's tcpCheck is kept, but both the TLS and the HTTP check
  // fail. Together this reads as a service that doesn't speak web, so those two steps end as
  // skipped, not failed.
  f.net.tlsCheck = [](const Context&, const IPAddr&, int, const std::string&, bool) {
    TLSResult t;
    t.State = "failed";
    t.Detail = "the secure connection failed";
    return t;
  };
  f.net.httpCheck = [](const Context&, const IPAddr&, bool, const Target&) {
    HTTPResult h;
    h.Attempted = true;
    h.Err = "the connection failed before the site answered";
    return h;
  };
  auto r = run(f, "example.com");
  EXPECT_EQ(r.WatchType, "tcp");
  EXPECT_EQ(r.WatchPort, 443);
  EXPECT_EQ(r.WatchHost, "example.com");
  EXPECT_EQ(r.Steps[3].State, "skip");
  EXPECT_EQ(r.Steps[4].State, "skip");
  EXPECT_EQ(r.Steps[6].Detail, "Not checked — our servers only check websites on ports 80 and 443");
  // Port 443 alone doesn't qualify the target for the regional check; it must also have turned out
  // to be a website.
  EXPECT_EQ(f.regionAsks, 0);
  EXPECT_EQ(r.Verdict->Title, "Port 443 on example.com is open — it's a service, not a website");
}

TEST(Run, RegionsTurnedOff) {
  Fake f;
  auto r = run(f, "example.com", {false, 0});
  EXPECT_EQ(r.Steps[6].State, "skip");
  EXPECT_EQ(r.Steps[6].Detail, "Turned off");
  EXPECT_EQ(f.regionAsks, 0);
  // The key is left out of the JSON altogether instead of being written as an empty list.
  EXPECT_FALSE(toJSON(r).contains("regions"));
}

TEST(Run, EveryRegionBusyGivesTheNotice) {
  Fake f;
  // Unlike the base fake, this sets neither Asked nor Worked, and it leaves regionAsks alone, so
  // that counter says nothing in this test.
  f.net.askRegion = [](const Context&, const RegionServer& g, const std::string&) {
    RegionResult r;
    r.Slug = g.Slug;
    r.Name = g.Name;
    r.Text = "busy — try later";
    return r;
  };
  auto r = run(f, "example.com");
  EXPECT_EQ(r.Steps[6].State, "unavail");
  ASSERT_TRUE(r.Notice);
  EXPECT_EQ(r.Notice->Title, "Regional comparison unavailable");
  // Four results came back, yet none is kept: when no region could check, the notice takes the
  // place of the list.
  EXPECT_TRUE(r.Regions.empty());
  EXPECT_THAT(r.Text, HasSubstr("Note: Regional comparison unavailable. Velora servers"));
}

TEST(Run, ApplicationBodyNamesTheHost) {
  Fake f;
  // Parsed here and not through run, which passes an empty application list and would not find the
  // entry.
  auto t = Parse("zoom", {{"zoom", "Zoom", "zoom.us", ""}});
  ASSERT_TRUE(t);
  auto r = diagnose::Run(Context::background(), {}, {}, *t, calm(), f.net);
  EXPECT_TRUE(r.App);
  EXPECT_EQ(r.Target, "Zoom");
  // The target is shown as "Zoom", so the body has to say which host was really checked.
  EXPECT_THAT(r.Verdict->Body, testing::StartsWith("Checked zoom.us. All completed checks passed"));
}

// Every check waits for its context, as checks of a target that never answers do.
TEST(Run, ATargetThatNeverAnswersEndsAtTheBound) {
  Fake f;
  // Returns once the context ends, so a check built on it finishes only if the run cancels it.
  auto hang = [](const Context& ctx) { ctx.wait(); };
  f.net.runBound = 1500ms;
  f.net.lookupSystem = [&](const Context& ctx, const std::string&) {
    hang(ctx);
    DNSAnswer a;
    a.Err = "no answer (timed out)";
    return a;
  };
  // This lookup answers at once while the system one hangs. The contrast is what lets the verdict
  // blame the user's DNS server and not the name.
  f.net.lookupPublic = [&](const Context&, const std::string&, const std::string&,
                           const std::string&) { return found("203.0.113.5"); };
  f.net.tcpCheck = [&](const Context& ctx, const IPAddr&, int) {
    hang(ctx);
    return TCPResult{false, 0, 1, 1, false};
  };
  f.net.pingCheck = [&](const Context& ctx, const IPAddr&) {
    hang(ctx);
    return PingResult{0, 1, 0};
  };
  // No probe ever gets an answer, so the trace has no hops and its step reports that it couldn't
  // trace.
  f.net.probeTTL = [&](const Context& ctx, const IPAddr&, int, int seq, Duration) {
    hang(ctx);
    probe::Result r;
    r.Seq = seq;
    return r;
  };
  f.net.askRegion = [&](const Context& ctx, const RegionServer& g, const std::string&) {
    hang(ctx);
    RegionResult r;
    r.Slug = g.Slug;
    r.Name = g.Name;
    r.Text = "unavailable";
    return r;
  };
  auto start = std::chrono::steady_clock::now();
  auto r = run(f, "example.com");
  auto took = std::chrono::steady_clock::now() - start;
  // Twice the bound of 1.5 s: room for a slow machine, yet still short enough to catch checks that
  // wait out the bound one after another.
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(r.Running);
  // A check cut off by the bound must still bring its step to a final state, or the page would
  // show it as running forever.
  for (const auto& s : r.Steps) EXPECT_NE(s.State, "run") << s.Key;
  ASSERT_TRUE(r.Verdict);
  EXPECT_EQ(r.Verdict->Title, "Your DNS server isn't answering");
  EXPECT_EQ(r.Steps[5].Detail, "Couldn't trace the route on this computer");
}

TEST(Run, TookSecondsRoundToOneDecimal) {
  Fake f;
  f.net.pingCheck = [](const Context& ctx, const IPAddr&) {
    // Makes the run last at least 1.24 s, which rounds to the lower limit of 1.2; the upper limit
    // leaves some time for the other checks.
    ctx.sleepFor(1240ms);
    return PingResult{4, 4, 1};
  };
  auto r = run(f, "example.com", {false, 1});
  EXPECT_GE(r.TookS, 1.2);
  EXPECT_LE(r.TookS, 1.6);
  // Ten times a value with one decimal is a whole number: 1.2 gives 12 and passes, while 1.243
  // gives 12.43 against 12 and fails. The 0.001 keeps a product just below a whole number from
  // being cut down to the one before.
  EXPECT_EQ(r.TookS * 10, double(int64_t(r.TookS * 10 + 0.001)));
}

// The home link losing a fifth of its packets, as the troubleshooter met it: three pings of
// four unanswered, the page's connect waiting for a resent SYN, every hop of the trace
// losing probes. The run names the loss and where it starts, and its text never calls the
// route loss-free.
TEST(Run, LossOnTheHomeLinkIsNamedNotDistance) {
  Fake f;
  f.net.pingCheck = [](const Context&, const IPAddr&) { return PingResult{1, 4, 12}; };
  f.net.tcpCheck = [](const Context&, const IPAddr&, int) {
    // The last list holds the time of each connect. The middle one is a second longer than its
    // neighbours, the usual wait before a lost SYN is sent again, and must not be read as
    // distance.
    return TCPResult{true, 13, 3, 0, false, {13, 1013, 12}};
  };
  f.net.httpCheck = [](const Context&, const IPAddr&, bool, const Target&) {
    auto h = answered(200);
    // Raises the page's connect time in the same way, so the HTTP result carries the sign of loss
    // too.
    h.ConnectMS = 1014;
    return h;
  };
  // Copied before the function is replaced below, so that the replacement can still call the
  // original.
  auto three = f.net.probeTTL;
  f.net.probeTTL = [three](const Context& ctx, const IPAddr& dst, int ttl, int seq, Duration d) {
    // Uses the trace's numbering, 2000 + 64 × round + ttl: for ttl 1 in round 2 the sequence is
    // 2129, (2129 - 2000 - 1) / 64 = 2, and 2 % 5 = 2 means lost. Rounds 2, 7, 12 and so on vanish
    // at all distances. The loss is exactly 20% when the number of rounds is a multiple of five,
    // so changing the round count can break the figures below.
    if (((seq - 2000 - ttl) / 64) % 5 == 2) {  // every fifth round lost, at every hop
      probe::Result lost;
      lost.Seq = seq;
      return lost;
    }
    return three(ctx, dst, ttl, seq, d);
  };
  auto r = run(f, "example.com", {false, 0});
  ASSERT_TRUE(r.Verdict);
  EXPECT_EQ(r.Verdict->Title, "Packet loss starts between this computer and your router");
  EXPECT_EQ(r.Steps[5].Detail, "Packet loss starts at hop 1 (20%) and continues to the end");
  EXPECT_TRUE(r.ShowRoute);
  ASSERT_EQ(r.Hops.size(), 3u);
  // Equal loss at each hop is what places the start at hop 1, before the router.
  for (const auto& h : r.Hops) EXPECT_EQ(h.LossPct, 20) << h.HopNo;
  EXPECT_EQ(r.Text.find("no packet loss"), std::string::npos) << r.Text;
  EXPECT_EQ(r.Text.find("far away"), std::string::npos) << r.Text;
}

}  // namespace
}  // namespace velora::diagnose
