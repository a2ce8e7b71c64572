#pragma once

#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velora::probetool {

// A command gets its arguments (after the command word) and returns the exit status.
// It prints results as one JSON object per line on standard output; wrong arguments
// print its usage line to standard error and return 2.
struct Command {
  std::string usage;  // "ping ADDR [--ttl N] [--timeout-ms N] [--count N]"
  std::function<int(const std::vector<std::string>& args)> run;
};

std::map<std::string, Command>& commands();

// Registers a command at start-up: `static Register r("ping", {...});` in its cmd_*.cpp.
struct Register {
  Register(const std::string& name, Command c) { commands().emplace(name, std::move(c)); }
};

// A whole decimal number within [lo, hi], or nothing (trailing text, overflow, out of range).
inline std::optional<int> intArg(const std::string& s, int lo, int hi) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

// Prints the usage of one command to standard error and returns 2.
int usageError(const std::string& name, const std::string& why = "");

}  // namespace velora::probetool
