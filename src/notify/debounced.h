#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/time.h"
#include "notify/notifier.h"

namespace velora::notify {

// Passes a notification on at most once per cooldown for each kind, so that a trouble
// that flaps does not notify the user over and over. Shared by the loops that notify.
class Debounced final : public Notifier {
 public:
  Debounced(std::shared_ptr<Notifier> inner, Duration cooldown, const Clock& clock = Clock::real())
      : Inner(std::move(inner)), Cooldown(cooldown), clock_(&clock) {}

  // The inner notifier is called outside the lock, with the arguments unchanged.
  void Notify(const std::string& kind, const std::string& severity, const std::string& title,
              const std::string& detail) override;
  // Forgets the kind's last delivery: a trouble that comes back after it cleared is
  // notified again at once.
  void Reset(const std::string& kind);

  const std::shared_ptr<Notifier> Inner;
  const Duration Cooldown;

 private:
  const Clock* clock_;
  std::mutex mu_;
  std::map<std::string, SysTime> last_;
};

inline std::shared_ptr<Debounced> NewDebounced(std::shared_ptr<Notifier> inner, Duration cooldown,
                                               const Clock& clock = Clock::real()) {
  return std::make_shared<Debounced>(std::move(inner), cooldown, clock);
}

}  // namespace velora::notify
