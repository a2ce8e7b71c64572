#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "udpprobe/window.h"

namespace velora::udpprobe {

// The two ways a run ends that the runner tells apart from failures.
inline constexpr const char* kErrReconnect = "udpprobe: reconnect requested";
inline constexpr const char* kErrNoReplies = "udpprobe: no replies — reconnecting";

// A run that hears nothing for this long gives up its socket.
inline constexpr Duration kSilenceLimit = 30s;

// Real-time echo probing of one server: one small datagram every Interval, replies matched
// by sequence number, summarised by Window. One prober may go through many runs
// (connections); what is not yet summarised carries over between them.
class Prober {
 public:
  explicit Prober(const Clock& clock = Clock::real()) : clock_(&clock) {}
  Prober(const Prober&) = delete;
  Prober& operator=(const Prober&) = delete;

  // Set before the first run.
  std::string Addr;     // host:port of the echo server
  Duration Interval{};  // 1 s when zero
  Duration Timeout{};   // 2 s when zero

  // Probes until ctx ends (no error), a reconnect is asked for (kErrReconnect), the
  // server stays silent for kSilenceLimit (kErrNoReplies), or the socket fails.
  Error Run(const Context& ctx);
  // Asks the active run, if any, to end with kErrReconnect. Never blocks.
  void Reconnect();
  // Takes the settled probes out and summarises them. Callable at any time.
  WindowStats Window();

 private:
  struct Kick;
  Duration timeout() const { return Timeout > Duration::zero() ? Timeout : 2s; }

  const Clock* clock_;
  std::mutex mu_;
  Ledger ledger_;
  std::shared_ptr<Kick> kick_;
};

// The median round trip of up to n probes to address, one at a time (one second each to
// answer, 200 ms apart); 0 when none came back or the address cannot be dialled.
Duration Echo(const Context& ctx, const std::string& address, int n);

// The element at count/2 of the sorted round trips; 0 for none.
Duration medianOf(std::vector<Duration> rtts);

}  // namespace velora::udpprobe
