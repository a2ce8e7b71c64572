#pragma once

#include <string>

namespace velora::notify {

// Tells the user about something: a desktop notification where the desktop offers them.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Notify(const std::string& kind, const std::string& severity,
                      const std::string& title, const std::string& detail) = 0;
};

// Writes every notification to the log. Stands in where no desktop notification service
// is wired (headless runs).
class LogNotifier final : public Notifier {
 public:
  void Notify(const std::string& kind, const std::string& severity, const std::string& title,
              const std::string& detail) override;
};

}  // namespace velora::notify
