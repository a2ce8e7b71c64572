/*
 * Keeps one scripted network and hands out probe functions that answer from it. A test fills in
 * the answers, gives the result of probes() to the scheduler, then reads back what was asked and
 * when. Echoes and connects wait on the test's clock on a thread of their own, a plain trace round
 * answers on a thread without waiting, and the other probes answer inside the call. One mutex
 * guards the script and the records while probes run. The functions hold a bare pointer to the
 * struct, so it must outlive them and their threads.
 */
#pragma once

// Probes that answer from a script instead of the network, for driving the loops.

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "scheduler/probes.h"

namespace velora::scheduler::testing {

struct FakeNet {
  std::mutex mu;
  // Has to be the clock the scheduler runs on; otherwise echoes would wait for, and be stamped
  // with, a time the test does not control.
  const Clock* clock = &Clock::real();
  // Echo answers by destination text; anything not listed times out.
  std::map<std::string, probe::ReplyKind> echo;
  Duration echoRTT = 12ms;
  struct Sent {
    std::string dst;
    int ttl, seq;
    SysTime at;
  };
  std::vector<Sent> pings;
  std::map<std::string, probe::TCPResult> tcp;  // by "ip:port"
  std::vector<std::pair<std::string, SysTime>> connects;
  std::map<std::string, std::vector<probe::Hop>> traces;  // by destination text
  // UDP and TCP rounds by "proto destination:port"; anything else fails as unsupported.
  std::map<std::string, std::vector<probe::Hop>> sysTraces;
  std::vector<std::string> traced;
  // Web checks: what each kind answers, and every check asked ("quick", "detailed" or
  // "full", then the URL).
  probe::HTTPResult quick, detailed;
  std::vector<std::string> httpChecks;
  int family = 4;
  std::vector<std::string> gateways;
  netinfo::PathAnswer path{"eth0", false};
  Result<wifi::Link> link = Error("no Wi-Fi service");
  Result<sysstat::Sample> load = Error("no load");
  std::optional<sysstat::NetRate> rate;
  // A default Error means the lookup succeeded, so names resolve until a test puts a message here.
  Error lookupErr;

  // Returns copies made under the lock, so the caller can go through them while probe threads
  // still append.
  std::vector<Sent> pingsTo(const std::string& dst) {
    std::lock_guard lk(mu);
    std::vector<Sent> out;
    for (auto& p : pings)
      if (p.dst == dst) out.push_back(p);
    return out;
  }

  // Records the echo before looking for an answer, so a silent address still shows up in pings.
  // The stamp is the clock's time after the wait, which lets a test check when the echo really
  // went out.
  probe::Result echoOf(const IPAddr& ip, int ttl, int seq) {
    std::lock_guard lk(mu);
    pings.push_back({ip.text(), ttl, seq, clock->now()});
    auto it = echo.find(ip.text());
    probe::Result r{.Seq = seq};
    if (it != echo.end()) {
      r.Kind = it->second;
      // The pinged address is given as the sender for every scripted kind, TTLExceeded included.
      r.From = ip.to16();
      r.RTT = echoRTT;
    }
    return r;
  }
  probe::TCPResult connectOf(const IPAddr& ip, int port) {
    std::lock_guard lk(mu);
    std::string key = ip.text() + ":" + std::to_string(port);
    connects.emplace_back(key, clock->now());
    auto it = tcp.find(key);
    // An unlisted address gets a default result, which the loops store as a failed connect.
    return it == tcp.end() ? probe::TCPResult{} : it->second;
  }
  probe::Round traceOf(const IPAddr& ip) {
    std::lock_guard lk(mu);
    traced.push_back(ip.text());
    auto it = traces.find(ip.text());
    if (it == traces.end()) return probe::Round{{}, Error("no route")};
    return probe::Round{it->second, {}};
  }

  std::shared_ptr<Probes> probes() {
    auto p = std::make_shared<Probes>();
    // Each probe waits for its time on the test's clock on a thread of its own, as the
    // probe loop's timer would, and then answers from the script.
    p->ping = [this](const Context& ctx, SysTime at, const IPAddr& ip, int ttl, int seq, Duration,
                     probe::Loop::EchoDone done) {
      // The thread is detached and uses this, so a test has to let its tasks finish before the
      // struct goes away.
      std::thread([this, ctx, at, ip, ttl, seq, done = std::move(done)] {
        // A cancelled wait still calls done, so a caller counting on the callback is not left
        // hanging, but it records no echo.
        if (!clock->sleepUntil(ctx, at)) return done(probe::Result{.Seq = seq});
        done(echoOf(ip, ttl, seq));
      }).detach();
    };
    p->tcpConnect = [this](const Context& ctx, SysTime at, const IPAddr& ip, int port, Duration,
                           probe::Loop::ConnectDone done) {
      std::thread([this, ctx, at, ip, port, done = std::move(done)] {
        if (!clock->sleepUntil(ctx, at)) return done(probe::TCPResult{});
        done(connectOf(ip, port));
      }).detach();
    };
    // Answers from another thread, so done does not run inside the call that asked for the round.
    p->traceRound = [this](const Context&, const IPAddr& ip, int, Duration,
                           std::function<void(probe::Round)> done) {
      std::thread([this, ip, done = std::move(done)] { done(traceOf(ip)); }).detach();
    };
    p->traceRoundSystem = [this](const Context&, const IPAddr& ip, std::string_view proto, int port,
                                 int) {
      std::lock_guard lk(mu);
      auto it = sysTraces.find(std::string(proto) + " " + ip.text() + ":" + std::to_string(port));
      if (it != sysTraces.end()) return probe::Round{it->second, {}};
      return probe::Round{{}, Error("probe: " + std::string(proto) + " tracing not supported")};
    };
    p->httpQuick = [this](const Context&, const std::string& url, Duration) {
      std::lock_guard lk(mu);
      httpChecks.push_back("quick " + url);
      return quick;
    };
    p->httpDetailed = [this](const Context&, const std::string& url, Duration, bool body) {
      std::lock_guard lk(mu);
      httpChecks.push_back((body ? "full " : "detailed ") + url);
      return detailed;
    };
    p->internetFamily = [this] {
      std::lock_guard lk(mu);
      return family;
    };
    p->gatewayCandidates = [this] {
      std::lock_guard lk(mu);
      return gateways;
    };
    // Serves both path probes, so the two cannot disagree within a test.
    auto pathFn = [this](std::string_view) {
      std::lock_guard lk(mu);
      return path;
    };
    p->pathViaNow = pathFn;
    p->pathVia = pathFn;
    p->wifiRead = [this] {
      std::lock_guard lk(mu);
      return link;
    };
    p->sysRead = [this] {
      std::lock_guard lk(mu);
      return load;
    };
    p->netRead = [this] {
      std::lock_guard lk(mu);
      return rate;
    };
    p->lookup = [this](const Context&, const std::string&) {
      std::lock_guard lk(mu);
      return lookupErr;
    };
    return p;
  }
};

}  // namespace velora::scheduler::testing
