#include "base/log.h"

#include <mutex>

#include "base/file.h"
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
  text += message;
  if (text.back() != '\n') text += '\n';
  auto& l = logger();
  std::lock_guard lk(l.mu);
  for (auto& s : l.sinks) s(text);
}

}  // namespace velora::log
