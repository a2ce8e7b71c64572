#pragma once

#include <charconv>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/ip.h"

namespace velora::probetool {

// Exit statuses, the same for every command: the measurement succeeded; what was measured
// failed (refused, unreachable, timed out, not found, a bad verdict); the command line was
// wrong.
inline constexpr int kSucceeded = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// One option of a command: "--ttl" with a value written "N", or a switch ("--quick").
struct Flag {
  std::string name;
  std::string value;  // what the usage calls its value; empty for a switch
  std::string help;
};

// A command line after the common parsing: the words that are not options, in order, and
// the options given, each with its value ("" for a switch).
struct Args {
  std::vector<std::string> words;
  std::map<std::string, std::string> flags;

  bool has(const std::string& flag) const { return flags.count(flag) != 0; }
  std::string value(const std::string& flag, const std::string& otherwise = "") const {
    auto it = flags.find(flag);
    return it == flags.end() ? otherwise : it->second;
  }
};

// A command gets its parsed arguments and returns its exit status. It prints its result
// as JSON on standard output (one object per line); a failure carries "error" in that
// JSON and says the same on standard error.
struct Command {
  std::string words;    // the words after the name: "HOST [--ttl N] …", for the usage line
  std::string summary;  // one line for the command list: what it measures and prints
  std::string details;  // the command's own help: what it prints, field by field
  std::vector<std::string> needs;  // the words it takes, in order ("HOST", "PORT")
  std::vector<Flag> flags;
  std::function<int(const Args&)> run;
};

std::map<std::string, Command>& commands();

// Registers a command at start-up: `const Register r("ping", {...});` in its cmd_*.cpp.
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

// A numeric option's value within [lo, hi], its default when the option is absent, or an
// error that names the option and the range.
Result<int> intFlag(const Args& a, const std::string& flag, int fallback, int lo, int hi);

// Wrong arguments: {"error": why} on standard output, why and the command's usage on
// standard error; returns kUsage.
int usageError(const std::string& name, const std::string& why);

// Prints one result object on standard output as one line.
void printJSON(const nlohmann::json& j);

// What was measured failed: prints j with "error" set to why on standard output and why on
// standard error; returns kFailed.
int failed(const std::string& name, nlohmann::json j, const std::string& why);

// The address a HOST argument stands for, as the agent's loops pick it: an address literal
// as typed (a zone after "%" is kept for the probes), otherwise the system resolver's
// first answer of the family the internet is measured over, or its first of the other.
Result<IPAddr> resolveHost(const std::string& host);

}  // namespace velora::probetool
