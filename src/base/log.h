#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velora::log {

// One destination of log lines. It receives whole lines, prefix and line feed included.
using Sink = std::function<void(std::string_view line)>;

// Replaces the destinations of every later line (in order); returns the previous ones.
// Until set, lines go to standard error.
std::vector<Sink> setSinks(std::vector<Sink> sinks);

// Writes one line: local date and time, a space, the message, and a line feed when the
// message lacks one. A message that is not valid UTF-8 is written made valid. Safe from
// every thread; lines never interleave.
void line(std::string_view message);

// Lets each kind of line through at most once per period and counts the others, so that a
// fault met many times a second (every write on a full disk fails) leaves one line a
// minute instead of hundreds. The next line let through for a kind says how many of its
// kind were held back. The kind is the caller's key, typically the message itself.
class Throttle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit Throttle(std::chrono::steady_clock::duration period = std::chrono::minutes(1))
      : period_(period) {}

  // Writes the message unless a line of the kind was written within the period.
  void line(std::string_view kind, std::string_view message);
  // The same at a given moment (for tests); returns the text written, or nothing.
  std::string lineAt(TimePoint now, std::string_view kind, std::string_view message);

 private:
  struct Kind {
    TimePoint last;
    int64_t held = 0;
  };
  // Kinds seen are kept up to this many; beyond it the quietest are forgotten.
  static constexpr size_t kMaxKinds = 64;
  const std::chrono::steady_clock::duration period_;
  std::mutex mu_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace velora::log

namespace velora {

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  log::line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace velora
