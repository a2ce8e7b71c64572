#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "scheduler/state.h"
#include "store/store.h"
#include "udpprobe/client.h"

namespace velora::scheduler {

// Sets the UDP echo target; when the address changed, tells the runner (never blocks).
void SetUDPTarget(State& st, const std::string& region, const std::string& addr);
inline void SetUDPTarget(const std::string& region, const std::string& addr) {
  SetUDPTarget(state(), region, addr);
}
// (region slug, host:port) of the current UDP target.
UDPTarget udpTargetNow(const State& st);
inline UDPTarget udpTargetNow() {
  return udpTargetNow(state());
}

// Keeps one real-time echo prober running against the current UDP target: replaces it
// when the target changes, reconnects it when the network path changes, and stores its
// summaries in udp_stats when the window loop asks.
class udpRunner {
 public:
  udpRunner(store::Store& st, State& state, const Clock& clock = Clock::real())
      : st_(st), state_(state), clock_(clock) {}

  // The runner task: until ctx ends.
  void run(const Context& ctx);
  // Summarises what the prober has settled and stores it under slug.
  void flush(const std::shared_ptr<udpprobe::Prober>& p, const std::string& slug);
  // flush of the prober in use; the "udp-window" loop's work.
  void flushCurrent();

  // The probe interval (one second; tests shorten it).
  Duration interval = 1s;

 private:
  store::Store& st_;
  State& state_;
  const Clock& clock_;
  std::mutex mu_;
  std::shared_ptr<udpprobe::Prober> cur_;
  std::string region_;
};

// Runs a prober's runs back to back until ctx ends: at once after a reconnect request,
// after a growing pause (10 s doubling to 5 min) while the server stays silent, and after
// 10 s when the socket failed. A silent server is logged once until a reconnect comes.
void probeTask(const Context& ctx, const std::function<Error(const Context&)>& runOnce,
               const std::string& addr, const Clock& clock);

inline constexpr Duration kProbeBackoffStart = 10s;
inline constexpr Duration kProbeBackoffMax = 5min;

}  // namespace velora::scheduler
