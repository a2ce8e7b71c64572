// ICMP echo, TTL and trace probes in the lab: velora-probe runs in the computer and its
// JSON is checked against the lab's known topology; the cancellation cases call the
// probe library on a thread that has joined the computer's namespace.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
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

// The last line of a command's output, as JSON.
json lastLine(std::string out) {
  while (!out.empty() && out.back() == '\n') out.pop_back();
  auto j = json::parse(out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1),
                       nullptr, false);
  return j.is_object() ? j : json::object();
}

// velora-probe ping in the computer: its last line of JSON. The exit status follows the
// answer: 0 for a reply (or, with --ttl, the time-exceeded report asked for), else 1 with
// the reason in "error".
json ping(const std::string& addr, std::vector<std::string> more = {}) {
  std::vector<std::string> argv = {probeTool(), "ping", addr};
  argv.insert(argv.end(), more.begin(), more.end());
  auto r = exec(argv);
  auto j = lastLine(r.out);
  EXPECT_TRUE(j.contains("kind")) << r.out;
  const std::string kind = j.value("kind", "");
  const bool ttlGiven = std::find(more.begin(), more.end(), "--ttl") != more.end();
  const bool answered = kind == "reply" || (ttlGiven && kind == "ttl-exceeded");
  EXPECT_EQ(r.status, answered ? 0 : 1) << r.out;
  EXPECT_EQ(j.contains("error"), !answered) << r.out;
  return j;
}

// velora-probe trace in the computer: its hops. It succeeds when the destination answered.
json trace(const std::string& addr, std::vector<std::string> more = {}) {
  std::vector<std::string> argv = {probeTool(), "trace", addr};
  argv.insert(argv.end(), more.begin(), more.end());
  auto r = exec(argv);
  auto j = json::parse(r.out, nullptr, false);
  EXPECT_TRUE(j.is_object() && j.contains("hops")) << r.out;
  if (!j.is_object() || !j.contains("hops")) return json::array();
  const bool reached = !j["hops"].empty() && j["hops"].back().value("kind", "") == "reply";
  EXPECT_EQ(j.value("reached", !reached), reached) << r.out;
  EXPECT_EQ(r.status, reached ? 0 : 1) << r.out;
  EXPECT_EQ(j.contains("error"), !reached) << r.out;
  return j["hops"];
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

// Each command by name and by address, and the failures a user meets, with what each
// prints, says on standard error and exits with: 0 measured, 1 what was measured failed.
// The lab's DNS server answers example.com (203.0.113.81, 2001:db8:113::81) and nothing
// listens there but its DNS service on port 53.
TEST_F(ProbeLab, CommandsTakeNamesAndSayWhyTheyFail) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::map<std::string, json> fields;  // expected values in the (last) JSON line
    std::string error;                   // part of "error" and of standard error; "" for none
  };
  const std::vector<Case> cases = {
      {{"ping", "example.com"}, 0, {{"address", "203.0.113.81"}, {"kind", "reply"}}, ""},
      {{"ping", "203.0.113.81"}, 0, {{"address", "203.0.113.81"}, {"kind", "reply"}}, ""},
      {{"env", "VL_IP_FAMILY=6", probeTool(), "ping", "example.com"},
       0,
       {{"address", "2001:db8:113::81"}, {"kind", "reply"}},
       ""},
      {{"ping", "example.com", "--ttl", "1"}, 0, {{"kind", "ttl-exceeded"}, {"from", kHome4}}, ""},
      {{"ping", "203.0.113.99"},
       1,
       {{"kind", "unreachable"}},
       "reports the destination unreachable"},
      {{"ping", "nowhere.velora-lab.test"},
       1,
       {{"host", "nowhere.velora-lab.test"}},
       "cannot look up"},
      {{"trace", "example.com", "--timeout-ms", "500"},
       0,
       {{"address", "203.0.113.81"}, {"reached", true}},
       ""},
      {{"trace", "203.0.113.99", "--max-hops", "3", "--timeout-ms", "300"},
       1,
       {{"reached", false}},
       "did not answer within 3 hops"},
      {{"tcp", "example.com", "53"}, 0, {{"address", "203.0.113.81"}, {"ok", true}}, ""},
      {{"tcp", "8.8.8.8", "53"}, 0, {{"address", "8.8.8.8"}, {"ok", true}}, ""},
      {{"tcp", "example.com", "9"},
       1,
       {{"ok", false}, {"connectUs", 0}},
       "203.0.113.81:9: connection refused"},
      {{"tcp", "nowhere.velora-lab.test", "443"}, 1, {}, "cannot look up"},
      {{"http", "http://nowhere.velora-lab.test/"}, 1, {{"ok", false}, {"status", 0}}, "resolve"},
      {{"http", "http://example.com/", "--timeout-ms", "3000"},
       1,
       {{"ok", false}, {"status", 0}},
       "connect"},
      {{"udp", "example.com:8447", "--count", "1"},
       1,
       {{"address", "203.0.113.81"}},
       "no echo came back"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    std::vector<std::string> argv = c.args;
    if (argv[0] != "env") argv.insert(argv.begin(), probeTool());
    auto r = exec(argv);
    EXPECT_EQ(r.status, c.status) << r.out;
    auto j = lastLine(r.out);
    for (const auto& [k, v] : c.fields) EXPECT_EQ(j.value(k, json()), v) << k << ": " << r.out;
    if (c.error.empty()) {
      EXPECT_FALSE(j.contains("error")) << r.out;
    } else {
      EXPECT_NE(j.value("error", "").find(c.error), std::string::npos) << r.out;
    }
  }
}

// Standard error gets a failure's reason; the log lines the probes share with the agent
// appear there only when asked for, and never on standard output.
TEST_F(ProbeLab, LogLinesOnlyWithVerbose) {
  auto quiet =
      run({"ip", "netns", "exec", kNamespace, "sh", "-c", probeTool() + " path 2>&1 >/dev/null"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "") << "standard error without --verbose";
  auto plain = exec({probeTool(), "path"});
  EXPECT_EQ(plain.out.find("leaves via"), std::string::npos) << plain.out;
  EXPECT_TRUE(json::parse(plain.out, nullptr, false).is_object()) << plain.out;

  auto loud = run({"ip", "netns", "exec", kNamespace, "sh", "-c",
                   probeTool() + " --verbose path 2>&1 >/dev/null"});
  EXPECT_NE(loud.out.find("path: internet leaves via"), std::string::npos) << loud.out;

  auto refused = run({"ip", "netns", "exec", kNamespace, "sh", "-c",
                      probeTool() + " tcp example.com 9 2>&1 >/dev/null"});
  EXPECT_EQ(refused.out, "velora-probe tcp: 203.0.113.81:9: connection refused\n");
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
