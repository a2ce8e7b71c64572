#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/ip.h"
#include "base/time.h"
#include "probe/icmp.h"
#include "probe/tcp.h"

namespace velora::probe {

// One event loop for the measuring probes: a single thread owns the sockets of every
// echo, TTL probe and TCP connect in flight and the timers that start and end them, so
// that probing a handful of destinations every second costs no thread per probe.
//
// Results come back through a completion that runs on the loop's thread: it must be
// short and must never wait for another probe of the loop (the synchronous probes of
// icmp.h and tcp.h wait on the loop; call them from any other thread). Every completion
// is called exactly once: a probe whose context ends first completes as lost, and so does
// every probe still waiting or in flight when the loop goes, before its destructor returns
// (keep what the completions use alive for as long as the loop). The thread is named
// "velora-probes"; a completion or task that throws costs itself alone.
class Loop {
 public:
  using Task = std::function<void()>;
  using EchoDone = std::function<void(Result)>;
  using ConnectDone = std::function<void(TCPResult)>;

  Loop();
  // A loop whose timers, start times and deadlines read clock (a ManualClock in tests,
  // which then drives them; it must outlive the loop).
  explicit Loop(const Clock& clock);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The process's loop, started on first use and kept to the end of the process.
  static Loop& shared();

  // Runs fn on the loop's thread once delay has passed (soon, for zero or less).
  void after(Duration delay, Task fn);
  void post(Task fn) { after(Duration::zero(), std::move(fn)); }

  // One echo with the given TTL, sent once delay has passed; as ProbeTTL.
  void echo(const Context& ctx, Duration delay, const IPAddr& dst, int ttl, int seq,
            Duration timeout, EchoDone done);
  // One timed TCP connect, started once delay has passed; as TCPConnect.
  void connect(const Context& ctx, Duration delay, const IPAddr& ip, int port, Duration timeout,
               ConnectDone done);

  // Probes in flight or waiting to start (for tests and benchmarks).
  int inFlight() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velora::probe
