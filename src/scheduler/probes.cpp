#include "scheduler/probes.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "netinfo/resolve.h"

namespace velora::scheduler {

Error systemLookup(const Context& ctx, const std::string& host) {
  // The system resolver cannot be cancelled; run it aside and stop waiting when ctx ends.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Error err;
  };
  auto sh = std::make_shared<Shared>();
  std::thread([sh, host] {
    Error err = netinfo::resolveHost(host).error();
    std::lock_guard lk(sh->mu);
    sh->err = err;
    sh->done = true;
    sh->cv.notify_all();
  }).detach();
  auto sub = ctx.onDone([sh] {
    std::lock_guard lk(sh->mu);
    sh->cv.notify_all();
  });
  std::unique_lock lk(sh->mu);
  sh->cv.wait(lk, [&] { return sh->done || ctx.done(); });
  if (!sh->done) return Error("lookup " + host + ": " + ctx.err().text());
  if (sh->err) return Error::wrap("lookup " + host + ": ", sh->err);
  return {};
}

Probes Probes::system() {
  auto sampler = std::make_shared<sysstat::Sampler>();
  auto usage = std::make_shared<sysstat::netUsage>();
  Probes p;
  p.ping = probe::ProbeTTL;
  p.tcpConnect = probe::TCPConnect;
  p.traceRound = probe::TraceRound;
  p.traceRoundSystem = probe::TraceRoundSystem;
  p.internetFamily = netinfo::InternetFamily;
  p.gatewayCandidates = netinfo::DefaultGatewayCandidates;
  p.pathViaNow = netinfo::PathViaNow;
  p.pathVia = netinfo::PathVia;
  p.wifiRead = wifi::Read;
  p.sysRead = [sampler] { return sampler->Read(); };
  p.netRead = [usage] { return usage->Read(); };
  p.lookup = systemLookup;
  return p;
}

}  // namespace velora::scheduler
