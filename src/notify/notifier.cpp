/*
 * Formats a notification's four fields into one log entry, kind in brackets, and keeps no state.
 */
#include "notify/notifier.h"

#include "base/log.h"

namespace velora::notify {

void LogNotifier::Notify(const std::string& kind, const std::string& severity,
                         const std::string& title, const std::string& detail) {
  logf("notify: [{}] {} {} — {}", kind, severity, title, detail);
}

}  // namespace velora::notify
