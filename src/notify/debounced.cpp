/*
 * Holds back repeats of a notification by remembering when each kind was last let through. Notify
 * checks and updates that time under the lock, then logs and delivers after releasing it.
 */
#include "notify/debounced.h"

#include "base/log.h"

namespace velora::notify {
namespace {

// To whole seconds, halves away from zero.
Duration wholeSeconds(Duration d) {
  const Duration half = 500ms;
  // The cast truncates toward zero, so 1.5s becomes 2s and -1.5s becomes -2s.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d < Duration(0) ? d - half : d + half);
  return s;
}

}  // namespace

void Debounced::Notify(const std::string& kind, const std::string& severity,
                       const std::string& title, const std::string& detail) {
  const SysTime now = clock_->now();
  {
    std::unique_lock lk(mu_);
    auto it = last_.find(kind);
    if (it != last_.end()) {
      const Duration since = now - it->second;
      if (since < Cooldown) {
        lk.unlock();
        logf("notify: suppressed [{}] — same alert {} ago, {} of cooldown left", kind,
             durationText(wholeSeconds(since)), durationText(wholeSeconds(Cooldown - since)));
        return;
      }
    }
    // Recorded before delivery, so a concurrent call of the same kind is suppressed. Suppressed
    // calls do not extend the cooldown.
    last_[kind] = now;
  }
  logf("notify: delivering [{}] {}", kind, title);
  if (Inner) Inner->Notify(kind, severity, title, detail);
}

void Debounced::Reset(const std::string& kind) {
  std::lock_guard lk(mu_);
  last_.erase(kind);
}

}  // namespace velora::notify
