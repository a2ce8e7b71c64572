#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "verdict/judgement.h"
#include "verdict/now.h"

namespace velora::scheduler {

// A queue with one slot: sending never blocks, and a signal sent while one is already
// waiting is dropped (the receiver acts on the newest state anyway).
class Signal {
 public:
  // True when the signal was queued, false when one was already pending.
  bool send();
  // Takes a pending signal if there is one.
  bool tryReceive();
  // Waits for a signal; false when the context ended first.
  bool wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// A watched application as the measuring loops see it.
struct CustomDest {
  std::string Name;
  std::string Host;
  std::string Type;  // "http", "tcp", "icmp" …
  int Port = 0;
  std::string URL;

  // The destination's identity in the targets table: "tcp://host:port" for TCP
  // checks, the URL for HTTP checks, the host otherwise.
  std::string key() const;
  bool operator==(const CustomDest&) const = default;
};

// A traced destination.
struct PathDest {
  std::string Host;
  std::string Proto;
  int Port = 0;
  bool operator==(const PathDest&) const = default;
};

// A watched application's last failed check: when, and why in the words its card shows.
struct CheckFailure {
  SysTime at{};
  std::string reason;  // "the connection was refused", "timed out" …
  bool operator==(const CheckFailure&) const = default;
};

struct UDPTarget {
  std::string region;
  std::string addr;  // host:port
};

// What outlives one run of the scheduler and what the dashboard reads: the pause, the
// start and rebaseline moments, the watched destinations, the UDP target and the two
// signals to the UDP runner. All times are whole Unix milliseconds.
class State {
 public:
  explicit State(const Clock& clock = Clock::real()) : clock_(&clock) {}

  const Clock& clock() const { return *clock_; }

  void PauseFor(Duration d);
  // (until ms, minutes) while a pause is running; (0, 0) otherwise.
  std::pair<int64_t, int> PauseState() const;
  bool Paused() const;

  void MarkStarted();
  int64_t startedAt() const { return startedAt_.load(); }
  bool WarmingUp() const;
  bool Rebaselining() const;
  void MarkPathChanged(SysTime t);

  // The window start now − window, moved later to startedAt + margin when the scheduler
  // started inside the window.
  SysTime clamp(SysTime now, Duration window, Duration margin) const;
  SysTime SinceStart(SysTime now, Duration window) const;
  SysTime WindowStart(SysTime now, Duration window) const;

  void SetCustomTargets(std::map<std::string, CustomDest> apps);
  void SetPathTargets(std::map<std::string, PathDest> paths);
  std::map<std::string, CustomDest> customTargets() const;
  std::map<std::string, PathDest> pathTargets() const;

  // The last failed check of each watched application, by its kind. A change of the
  // applications forgets those no longer watched.
  void noteCheckFailure(const std::string& kind, CheckFailure f);
  std::optional<CheckFailure> lastCheckFailure(const std::string& kind) const;

  void setUDPTarget(UDPTarget t);
  UDPTarget udpTarget() const;

  Signal& udpTargetSignal() { return udpTargetChanged_; }
  Signal& reconnectSignal() { return reconnect_; }

  // The verdict loop's latest judgement, good until validUntil (the tick after next).
  // Readers get none before the first tick, after a tick that could not judge, once it
  // has grown old and while measuring is paused; they then judge for themselves.
  void publishJudgement(verdict::Judgement j, SysTime validUntil);
  void clearJudgement();
  std::shared_ptr<const verdict::Judgement> latestJudgement() const;

  // What is wrong right now (the now loop's latest), good until validUntil. None before
  // the first look, once it has grown old and while measuring is paused.
  void publishNow(verdict::NowState s, SysTime validUntil);
  void clearNow();
  std::shared_ptr<const verdict::NowState> latestNow() const;

 private:
  int64_t nowMs() const { return unixMs(clock_->now()); }

  const Clock* clock_;
  std::atomic<int64_t> pausedUntil_{0};
  std::atomic<int> pauseMinutes_{0};
  std::atomic<int64_t> startedAt_{0};
  std::atomic<int64_t> rebaseAt_{0};

  mutable std::mutex tablesMu_;
  std::map<std::string, CustomDest> apps_;
  std::map<std::string, PathDest> paths_;

  mutable std::mutex failuresMu_;
  std::map<std::string, CheckFailure> failures_;

  mutable std::mutex udpMu_;
  UDPTarget udp_;

  Signal udpTargetChanged_;
  Signal reconnect_;

  mutable std::mutex judgementMu_;
  std::shared_ptr<const verdict::Judgement> judgement_;
  SysTime judgementUntil_{};
  std::shared_ptr<const verdict::NowState> now_;
  SysTime nowUntil_{};
};

// The process-wide state every subsystem consults.
State& state();

// Shorthands on the process-wide state.
inline void PauseFor(Duration d) {
  state().PauseFor(d);
}
inline std::pair<int64_t, int> PauseState() {
  return state().PauseState();
}
inline bool Paused() {
  return state().Paused();
}
inline void MarkStarted() {
  state().MarkStarted();
}
inline bool WarmingUp() {
  return state().WarmingUp();
}
inline bool Rebaselining() {
  return state().Rebaselining();
}
inline void MarkPathChanged(SysTime t) {
  state().MarkPathChanged(t);
}
inline SysTime SinceStart(SysTime now, Duration window) {
  return state().SinceStart(now, window);
}
inline SysTime WindowStart(SysTime now, Duration window) {
  return state().WindowStart(now, window);
}
inline void SetCustomTargets(std::map<std::string, CustomDest> m) {
  state().SetCustomTargets(std::move(m));
}
inline void SetPathTargets(std::map<std::string, PathDest> m) {
  state().SetPathTargets(std::move(m));
}

}  // namespace velora::scheduler
