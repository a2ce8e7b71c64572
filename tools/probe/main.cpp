// velora-probe: one probe from the command line, its result as JSON on standard output.
#include <cstdio>

#include "commands.h"

namespace velora::probetool {

std::map<std::string, Command>& commands() {
  static std::map<std::string, Command> table;
  return table;
}

int usageError(const std::string& name, const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "velora-probe %s: %s\n", name.c_str(), why.c_str());
  std::fprintf(stderr, "usage: velora-probe %s\n", commands().at(name).usage.c_str());
  return 2;
}

}  // namespace velora::probetool

int main(int argc, char** argv) {
  using velora::probetool::commands;
  auto usage = [] {
    std::fprintf(stderr, "usage: velora-probe COMMAND [ARGS]\ncommands:\n");
    for (auto& [name, c] : commands()) std::fprintf(stderr, "  velora-probe %s\n", c.usage.c_str());
    return 2;
  };
  if (argc < 2) return usage();
  auto it = commands().find(argv[1]);
  if (it == commands().end()) return usage();
  return it->second.run(std::vector<std::string>(argv + 2, argv + argc));
}
