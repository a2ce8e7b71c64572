#pragma once

#include <functional>
#include <map>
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

// Prints the usage of one command to standard error and returns 2.
int usageError(const std::string& name, const std::string& why = "");

}  // namespace velora::probetool
