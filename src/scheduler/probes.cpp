#include "scheduler/probes.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "base/thread.h"
#include "netinfo/resolve.h"

namespace velora::scheduler {

namespace {

// One thread for every name look-up the loops make: getaddrinfo cannot be cancelled, so a
// caller stops waiting when its context ends and the look-up finishes here on its own.
// Never destroyed: a look-up may outlast its caller.
Worker& lookups() {
  static auto* w = new Worker("vl-lookups");
  return *w;
}

}  // namespace

Error systemLookup(const Context& ctx, const std::string& host) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Error err;
  };
  // A resolver that does not answer holds getaddrinfo for its own timeouts, longer than a
  // caller waits: a caller that comes while a look-up of the same name is still out waits
  // on that one instead of queueing another behind it, so that no backlog builds up while
  // DNS is down and the first answer after it is back reaches every caller at once.
  static std::mutex inFlightMu;
  static std::map<std::string, std::shared_ptr<Shared>> inFlight;
  std::shared_ptr<Shared> sh;
  {
    std::lock_guard lk(inFlightMu);
    auto& slot = inFlight[host];
    if (!slot) {
      slot = std::make_shared<Shared>();
      lookups().submit([sh = slot, host] {
        Error err = netinfo::resolveHost(host).error();
        {
          std::lock_guard flk(inFlightMu);
          inFlight.erase(host);
        }
        std::lock_guard done(sh->mu);
        sh->err = err;
        sh->done = true;
        sh->cv.notify_all();
      });
    }
    sh = slot;
  }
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

Probes Probes::system(const Clock& clock) {
  lookups();
  probe::Loop::shared();
  const Clock* c = &clock;
  // The wait until a probe's time, as the probe loop counts it.
  auto delayUntil = [c](SysTime at) { return std::chrono::duration_cast<Duration>(at - c->now()); };
  auto sampler = std::make_shared<sysstat::Sampler>();
  auto usage = std::make_shared<sysstat::netUsage>();
  Probes p;
  p.ping = [delayUntil](const Context& ctx, SysTime at, const IPAddr& ip, int ttl, int seq,
                        Duration timeout, probe::Loop::EchoDone done) {
    probe::Loop::shared().echo(ctx, delayUntil(at), ip, ttl, seq, timeout, std::move(done));
  };
  p.tcpConnect = [delayUntil](const Context& ctx, SysTime at, const IPAddr& ip, int port,
                              Duration timeout, probe::Loop::ConnectDone done) {
    probe::Loop::shared().connect(ctx, delayUntil(at), ip, port, timeout, std::move(done));
  };
  p.traceRound = [](const Context& ctx, const IPAddr& ip, int maxHops, Duration timeout,
                    std::function<void(probe::Round)> done) {
    probe::TraceRoundAsync(probe::Loop::shared(), ctx, ip, maxHops, timeout, std::move(done));
  };
  p.traceRoundSystem = [](const Context& ctx, const IPAddr& ip, std::string_view proto, int port,
                          int maxHops) {
    return probe::TraceRoundSystem(ctx, ip, proto, port, maxHops);
  };
  p.httpQuick = probe::HTTPCheckQuick;
  p.httpDetailed = probe::HTTPCheckDetailed;
  p.internetFamily = netinfo::InternetFamily;
  p.gatewayCandidates = netinfo::DefaultGatewayCandidates;
  p.pathViaNow = netinfo::PathViaNow;
  p.pathVia = netinfo::PathVia;
  p.linkUp = netinfo::LinkUp;
  p.wifiRead = wifi::Read;
  p.sysRead = [sampler] { return sampler->Read(); };
  p.netRead = [usage] { return usage->Read(); };
  p.lookup = systemLookup;
  return p;
}

}  // namespace velora::scheduler
