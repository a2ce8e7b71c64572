/*
 * Keeps the pause, start and rebaseline times, the watched destinations, the UDP target and the
 * latest judgements that the scheduler's loops share with their readers. The times are atomics
 * read without a lock; the rest sits behind mutexes and is handed out as copies or as shared
 * pointers to const, so callers hold no lock while using it. A path change acts twice: it moves
 * the start of later windows and wakes the UDP runner through a signal.
 */
#include "scheduler/state.h"

#include "base/target_kind.h"

namespace velora::scheduler {
namespace {

// Runs from the start and again from a path change: a change 80 s after the start keeps WarmingUp
// true until 170 s.
constexpr int64_t kWarmUpMs = 90'000;
constexpr Duration kWindowMargin = 20s;

int64_t toMs(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

bool Signal::send() {
  {
    std::lock_guard lk(mu_);
    if (pending_) return false;
    pending_ = true;
  }
  cv_.notify_one();
  return true;
}

bool Signal::tryReceive() {
  std::lock_guard lk(mu_);
  return std::exchange(pending_, false);
}

bool Signal::wait(const Context& ctx) {
  auto sub = ctx.onDone([this] {
    // Taking the mutex before notifying keeps the context's end from falling between the waiter's
    // check and its sleep, where the wake-up would be lost.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return pending_ || ctx.done(); });
  // The context's end wins over a pending signal, which stays pending for the next receiver.
  if (ctx.done()) return false;
  pending_ = false;
  return true;
}

std::string CustomDest::key() const {
  if (isProbeType(Type, ProbeType::TCP)) return "tcp://" + Host + ":" + std::to_string(Port);
  if (isProbeType(Type, ProbeType::HTTP)) return URL;
  return Host;
}

void State::PauseFor(Duration d) {
  if (d <= Duration::zero()) {
    pausedUntil_ = 0;
    pauseMinutes_ = 0;
    return;
  }
  pausedUntil_ = nowMs() + toMs(d);
  pauseMinutes_ = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(d).count());
}

std::pair<int64_t, int> State::PauseState() const {
  int64_t until = pausedUntil_.load();
  if (nowMs() < until) return {until, pauseMinutes_.load()};
  return {0, 0};
}

bool State::Paused() const {
  return nowMs() < pausedUntil_.load();
}

void State::MarkStarted() {
  int64_t zero = 0;
  // Only the first call sets the time; a later run in the same process keeps it.
  startedAt_.compare_exchange_strong(zero, nowMs());
}

bool State::WarmingUp() const {
  int64_t started = startedAt_.load();
  if (started == 0 || nowMs() < started + kWarmUpMs) return true;
  return Rebaselining();
}

bool State::Rebaselining() const {
  int64_t rebase = rebaseAt_.load();
  return rebase != 0 && nowMs() < rebase + kWarmUpMs;
}

void State::MarkPathChanged(SysTime t) {
  rebaseAt_ = unixMs(t);
  reconnect_.send();
}

SysTime State::clamp(SysTime now, Duration window, Duration margin) const {
  int64_t start = unixMs(now) - toMs(window);
  int64_t started = startedAt_.load();
  // Started at 1000 s and asked at 1100 s for 300 s with a margin of 20 s, the start moves from
  // 800 s to 1020 s.
  if (started != 0 && started + toMs(margin) > start) start = started + toMs(margin);
  return fromUnixMs(start);
}

SysTime State::SinceStart(SysTime now, Duration window) const {
  return clamp(now, window, Duration::zero());
}

SysTime State::WindowStart(SysTime now, Duration window) const {
  SysTime start = clamp(now, window, kWindowMargin);
  int64_t rebase = rebaseAt_.load();
  if (rebase != 0) {
    int64_t settled = rebase + toMs(kWindowMargin);
    // With now at 1000 s and a 300 s window, a path change at 900 s moves the start from 700 s to
    // 920 s. One at 985 s would give 1005 s, past now, so the older start stays.
    if (settled > unixMs(start) && settled < unixMs(now)) return fromUnixMs(settled);
  }
  return start;
}

void State::SetCustomTargets(std::map<std::string, CustomDest> apps) {
  // The tables first, then the failures, here and when one is noted.
  std::lock_guard lk(tablesMu_);
  std::lock_guard fl(failuresMu_);
  // Has to come before the move, since it looks up the kinds in apps.
  std::erase_if(failures_, [&](const auto& kv) { return !apps.contains(kv.first); });
  apps_ = std::move(apps);
}

void State::noteCheckFailure(const std::string& kind, CheckFailure f) {
  // Held through the write, so SetCustomTargets cannot drop the application between the check and
  // the insertion and leave a failure behind.
  std::lock_guard lk(tablesMu_);
  if (!apps_.contains(kind)) return;  // removed while its check was out
  std::lock_guard fl(failuresMu_);
  failures_[kind] = std::move(f);
}

std::optional<CheckFailure> State::lastCheckFailure(const std::string& kind) const {
  std::lock_guard fl(failuresMu_);
  auto it = failures_.find(kind);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

void State::SetPathTargets(std::map<std::string, PathDest> paths) {
  std::lock_guard lk(tablesMu_);
  paths_ = std::move(paths);
}

std::map<std::string, CustomDest> State::customTargets() const {
  std::lock_guard lk(tablesMu_);
  return apps_;
}

std::map<std::string, PathDest> State::pathTargets() const {
  std::lock_guard lk(tablesMu_);
  return paths_;
}

void State::setUDPTarget(UDPTarget t) {
  std::lock_guard lk(udpMu_);
  udp_ = std::move(t);
}

UDPTarget State::udpTarget() const {
  std::lock_guard lk(udpMu_);
  return udp_;
}

State& state() {
  static State s;
  return s;
}

void State::publishJudgement(verdict::Judgement j, SysTime validUntil) {
  // Built before locking; a reader that holds the previous judgement keeps it alive after the
  // swap.
  auto shared = std::make_shared<const verdict::Judgement>(std::move(j));
  std::lock_guard lk(judgementMu_);
  judgement_ = std::move(shared);
  judgementUntil_ = validUntil;
}

void State::clearJudgement() {
  std::lock_guard lk(judgementMu_);
  judgement_.reset();
}

std::shared_ptr<const verdict::Judgement> State::latestJudgement() const {
  if (Paused()) return nullptr;
  const SysTime now = clock_->now();
  std::lock_guard lk(judgementMu_);
  if (!judgement_ || now > judgementUntil_) return nullptr;
  return judgement_;
}

void State::publishNow(verdict::NowState s, SysTime validUntil) {
  auto shared = std::make_shared<const verdict::NowState>(std::move(s));
  std::lock_guard lk(judgementMu_);
  now_ = std::move(shared);
  nowUntil_ = validUntil;
}

void State::clearNow() {
  std::lock_guard lk(judgementMu_);
  now_.reset();
}

std::shared_ptr<const verdict::NowState> State::latestNow() const {
  if (Paused()) return nullptr;
  const SysTime now = clock_->now();
  std::lock_guard lk(judgementMu_);
  if (!now_ || now > nowUntil_) return nullptr;
  return now_;
}

}  // namespace velora::scheduler
