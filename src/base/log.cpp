#include "base/log.h"

#include <unistd.h>

#include <mutex>

#include "base/time.h"

namespace velora::log {
namespace {

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

struct Logger {
  std::mutex mu;
  std::vector<Sink> sinks{[](std::string_view l) { writeAll(STDERR_FILENO, l); }};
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
  text += message;
  if (text.back() != '\n') text += '\n';
  auto& l = logger();
  std::lock_guard lk(l.mu);
  for (auto& s : l.sinks) s(text);
}

}  // namespace velora::log
