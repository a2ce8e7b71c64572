#pragma once

#include <fmt/format.h>

#include <functional>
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
// message lacks one. Safe from every thread; lines never interleave.
void line(std::string_view message);

}  // namespace velora::log

namespace velora {

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  log::line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace velora
