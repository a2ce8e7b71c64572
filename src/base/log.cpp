#include "base/log.h"

#include <algorithm>
#include <mutex>

#include "base/file.h"
#include "base/text.h"
#include "base/time.h"

namespace velora::log {
namespace {

struct Logger {
  std::mutex mu;
  std::vector<Sink> sinks{[](std::string_view l) { file::writeStderr(l); }};
};

Logger& logger() {
  static auto* l = new Logger();  // outlives every thread that may still log at exit
  return *l;
}

}  // namespace

std::vector<Sink> setSinks(std::vector<Sink> sinks) {
  auto& l = logger();
  std::lock_guard lk(l.mu);
  std::swap(l.sinks, sinks);
  return sinks;
}

void line(std::string_view message) {
  std::string text = localLogStamp(std::chrono::system_clock::now());
  text += ' ';
  // A line may quote what came from outside (a name, a header, an error of a library):
  // the log stays UTF-8 whatever a caller missed.
  if (isValidUtf8(message))
    text += message;
  else
    text += validUtf8(message);
  if (text.back() != '\n') text += '\n';
  auto& l = logger();
  std::lock_guard lk(l.mu);
  for (auto& s : l.sinks) s(text);
}

std::string Throttle::lineAt(TimePoint now, std::string_view kind, std::string_view message) {
  std::string text;
  {
    std::lock_guard lk(mu_);
    auto it = kinds_.find(kind);
    if (it != kinds_.end() && now - it->second.last < period_) {
      ++it->second.held;
      return {};
    }
    if (it == kinds_.end()) {
      if (kinds_.size() >= kMaxKinds) {
        auto oldest = std::min_element(
            kinds_.begin(), kinds_.end(),
            [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
        kinds_.erase(oldest);
      }
      it = kinds_.emplace(std::string(kind), Kind{}).first;
    }
    text = message;
    if (it->second.held > 0)
      text += fmt::format(" ({} more like this since the last such line)", it->second.held);
    it->second = Kind{now, 0};
  }
  log::line(text);
  return text;
}

void Throttle::line(std::string_view kind, std::string_view message) {
  (void)lineAt(std::chrono::steady_clock::now(), kind, message);
}

}  // namespace velora::log
