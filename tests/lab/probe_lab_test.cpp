// ICMP echo, TTL and trace probes in the lab: velora-probe runs in the computer and its
// JSON is checked against the lab's known topology; the cancellation cases call the
// probe library on a thread that has joined the computer's namespace.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "lab.h"
#include "probe/icmp.h"
#include "probe/trace.h"

namespace velora::lab {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class ProbeLab : public Suite {};

std::string probeTool() {
  return binaryDir() + "/tools/probe/velora-probe";
}

// velora-probe ping in the computer: its last line of JSON.
json ping(const std::string& addr, std::vector<std::string> more = {}) {
  std::vector<std::string> argv = {probeTool(), "ping", addr};
  argv.insert(argv.end(), more.begin(), more.end());
  auto r = exec(argv);
  EXPECT_EQ(r.status, 0) << r.out;
  auto out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  auto j = json::parse(out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1),
                       nullptr, false);
  EXPECT_TRUE(j.is_object()) << r.out;
  return j.is_object() ? j : json::object();
}

json trace(const std::string& addr, std::vector<std::string> more = {}) {
  std::vector<std::string> argv = {probeTool(), "trace", addr};
  argv.insert(argv.end(), more.begin(), more.end());
  auto r = exec(argv);
  EXPECT_EQ(r.status, 0) << r.out;
  auto j = json::parse(r.out, nullptr, false);
  EXPECT_TRUE(j.is_object() && j.contains("hops")) << r.out;
  return j.is_object() && j.contains("hops") ? j["hops"] : json::array();
}

struct Expect {
  std::string kind;
  std::string from;
};

void expectAnswer(const json& j, const Expect& e) {
  EXPECT_EQ(j.value("kind", ""), e.kind) << j.dump();
  EXPECT_EQ(j.value("from", "?"), e.from) << j.dump();
  if (e.kind == "timeout") {
    EXPECT_EQ(j.value("rttUs", -1), 0) << j.dump();
  } else {
    EXPECT_GT(j.value("rttUs", 0), 0) << j.dump();
  }
}

// Echoes and TTL-limited probes, both families, with ICMP datagram sockets (the lab's
// computer allows them) and with the raw sockets a root process falls back to where it
// does not.
TEST_F(ProbeLab, EchoAndTTL) {
  struct Case {
    std::string addr;
    std::vector<std::string> args;
    Expect want;
  };
  const std::vector<Case> cases = {
      {"8.8.8.8", {}, {"reply", "8.8.8.8"}},
      {"1.1.1.1", {}, {"reply", "1.1.1.1"}},
      {"8.8.8.8", {"--ttl", "1"}, {"ttl-exceeded", kHome4}},
      {"8.8.8.8", {"--ttl", "2"}, {"ttl-exceeded", kIsp4}},
      {"8.8.8.8", {"--ttl", "3"}, {"reply", "8.8.8.8"}},
      {"2001:4860:4860::8888", {}, {"reply", "2001:4860:4860::8888"}},
      {"2620:fe::fe", {}, {"reply", "2620:fe::fe"}},
      {"2001:4860:4860::8888", {"--ttl", "1"}, {"ttl-exceeded", kHome6}},
      {"2001:4860:4860::8888", {"--ttl", "2"}, {"ttl-exceeded", kIsp6}},
      // The router by its link-local address: the zone names the interface to leave by.
      {"fe80::1%eth0", {}, {"reply", "fe80::1"}},
      // Nobody holds this address: the internet's edge says so.
      {"203.0.113.99", {}, {"unreachable", "198.51.100.1"}},
  };
  for (const char* range : {"0 2147483647", "1 0"}) {
    SCOPED_TRACE(std::string("ping_group_range ") + range);
    ASSERT_TRUE(fault({"pinggroup", range}));
    bool dgram = false;
    ASSERT_TRUE(inComputer([&] {
      int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
      dgram = fd >= 0;
      if (fd >= 0) close(fd);
    }));
    EXPECT_EQ(dgram, std::string(range) == "0 2147483647")
        << "the lab decides which socket kind is used";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.addr + (c.args.empty() ? "" : " " + c.args[0] + " " + c.args[1]));
      expectAnswer(ping(c.addr, c.args), c.want);
    }
  }
}

TEST_F(ProbeLab, TraceListsEveryHopAndEndsWithTheReply) {
  struct Case {
    std::string dst;
    std::vector<std::string> fault;
    std::vector<Expect> hops;
  };
  const std::vector<Case> cases = {
      {"8.8.8.8", {}, {{"ttl-exceeded", kHome4}, {"ttl-exceeded", kIsp4}, {"reply", "8.8.8.8"}}},
      {"2606:4700:4700::1111",
       {},
       {{"ttl-exceeded", kHome6}, {"ttl-exceeded", kIsp6}, {"reply", "2606:4700:4700::1111"}}},
      // A hop that sends no reports is a timeout hop; the round goes on past it.
      {"9.9.9.9",
       {"icmp", "isp", "silent"},
       {{"ttl-exceeded", kHome4}, {"timeout", ""}, {"reply", "9.9.9.9"}}},
      // Through a VPN-like tunnel the path looks the same.
      {"8.8.8.8",
       {"tunnel"},
       {{"ttl-exceeded", kHome4}, {"ttl-exceeded", kIsp4}, {"reply", "8.8.8.8"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst + (c.fault.empty() ? "" : " with fault " + c.fault[0]));
    ASSERT_TRUE(fault({"clear"}));
    if (!c.fault.empty()) {
      ASSERT_TRUE(fault(c.fault));
    }
    auto hops = trace(c.dst, {"--timeout-ms", "500"});
    ASSERT_EQ(hops.size(), c.hops.size()) << hops.dump();
    for (size_t i = 0; i < hops.size(); ++i) {
      SCOPED_TRACE("hop " + std::to_string(i + 1));
      EXPECT_EQ(hops[i].value("ttl", 0), static_cast<int>(i + 1));
      EXPECT_EQ(hops[i].value("kind", ""), c.hops[i].kind);
      EXPECT_EQ(hops[i].value("addr", "?"), c.hops[i].from);
    }
  }
}

// The answering addresses of a trace, hop by hop ("" for a hop that did not answer).
std::vector<std::string> addrs(const json& hops) {
  std::vector<std::string> out;
  for (const auto& h : hops) out.push_back(h.value("addr", "?"));
  return out;
}

TEST_F(ProbeLab, UDPAndTCPTracesFindTheHopsTheICMPTraceFinds) {
  for (const std::string dst : {"8.8.8.8", "2606:4700:4700::1111"}) {
    SCOPED_TRACE(dst);
    auto icmp = trace(dst, {"--timeout-ms", "500"});
    ASSERT_EQ(icmp.size(), 3u) << icmp.dump();
    for (const char* proto : {"udp", "tcp"}) {
      SCOPED_TRACE(proto);
      auto other = trace(dst, {"--proto", proto, "--timeout-ms", "500"});
      EXPECT_EQ(addrs(other), addrs(icmp)) << other.dump();
      ASSERT_EQ(other.size(), 3u);
      EXPECT_EQ(other[0].value("kind", ""), "ttl-exceeded");
      EXPECT_EQ(other[2].value("kind", ""), "reply");
      EXPECT_GT(other[2].value("rttUs", 0), 0);
    }
  }
  // A chosen port: a TCP trace to the resolver's DNS port reaches it the same way.
  auto dns = trace("8.8.8.8", {"--proto", "tcp", "--port", "53", "--timeout-ms", "500"});
  EXPECT_EQ(addrs(dns), (std::vector<std::string>{kHome4, kIsp4, "8.8.8.8"}));

  // The far end drops echo requests: ICMP never reaches it, UDP and TCP still do.
  ASSERT_TRUE(fault({"icmp", "internet", "drop"}));
  auto blind = trace("8.8.8.8", {"--timeout-ms", "300"});
  ASSERT_EQ(blind.size(), 20u);
  EXPECT_EQ(blind[2].value("kind", ""), "timeout");
  for (const char* proto : {"udp", "tcp"}) {
    SCOPED_TRACE(proto);
    auto other = trace("8.8.8.8", {"--proto", proto, "--timeout-ms", "500"});
    EXPECT_EQ(addrs(other), (std::vector<std::string>{kHome4, kIsp4, "8.8.8.8"}));
  }
}

TEST_F(ProbeLab, HopThatRejectsICMPReadsUnreachable) {
  ASSERT_TRUE(fault({"icmp", "isp", "reject"}));
  expectAnswer(ping("8.8.8.8"), {"unreachable", kIsp4});
  expectAnswer(ping("2001:4860:4860::8888"), {"unreachable", kIsp6});
  // The hop before it still answers.
  expectAnswer(ping("8.8.8.8", {"--ttl", "1"}), {"ttl-exceeded", kHome4});
  // A trace does not stop at an unreachable hop: it runs to the hop limit.
  auto hops = trace("8.8.8.8", {"--max-hops", "4", "--timeout-ms", "300"});
  ASSERT_EQ(hops.size(), 4u) << hops.dump();
  EXPECT_EQ(hops[1].value("kind", ""), "unreachable");
  EXPECT_EQ(hops[3].value("kind", ""), "unreachable");
}

TEST_F(ProbeLab, TotalLossReadsTimeoutWithinTheTimeout) {
  const std::vector<std::vector<std::string>> faults = {
      {"loss", "wan", "100"}, {"icmp", "internet", "drop"}, {"link", "core", "down"}};
  for (const auto& f : faults) {
    SCOPED_TRACE(f[0]);
    ASSERT_TRUE(fault({"clear"}));
    ASSERT_TRUE(fault(f));
    auto start = std::chrono::steady_clock::now();
    auto j = ping("8.8.8.8", {"--timeout-ms", "700"});
    auto took = std::chrono::steady_clock::now() - start;
    expectAnswer(j, {"timeout", ""});
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 700ms + 1s) << "the probe waits its timeout, plus starting a process";
  }
}

TEST_F(ProbeLab, DelayLineAddsItsDelay) {
  ASSERT_TRUE(fault({"delay", "wan", "20"}));
  auto j = ping("8.8.8.8", {"--count", "3"});  // the last of three lines
  EXPECT_EQ(j.value("kind", ""), "reply");
  EXPECT_GE(j.value("rttUs", 0), 20000);
  EXPECT_LT(j.value("rttUs", 0), 30000);
}

// The end of the caller's context ends a probe's wait and a trace round at once.
TEST_F(ProbeLab, CancellationEndsTheWait) {
  ASSERT_TRUE(fault({"loss", "core", "100"}));
  ASSERT_TRUE(inComputer([] {
    auto dst = *probe::ParseAddr("8.8.8.8");
    auto [ctx, cancel] = withCancel(Context::background());
    std::thread canceller([c = cancel] {
      std::this_thread::sleep_for(300ms);
      c();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = probe::Ping(ctx, dst, 1, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(r.Kind, probe::ReplyKind::Timeout);
    canceller.join();

    // Hops 1 and 2 answer; the probe at TTL 3 is cut short and left out of the round.
    auto [ctx2, cancel2] = withCancel(Context::background());
    std::thread canceller2([c = cancel2] {
      std::this_thread::sleep_for(500ms);
      c();
    });
    auto [hops, err] = probe::TraceRound(ctx2, dst, 20, 5s);
    canceller2.join();
    EXPECT_EQ(err.text(), "context canceled");
    ASSERT_EQ(hops.size(), 2u);
    EXPECT_EQ(hops[0].Addr.text(), kHome4);
    EXPECT_EQ(hops[1].Addr.text(), kIsp4);
  }));
}

}  // namespace
}  // namespace velora::lab
