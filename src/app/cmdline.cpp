#include "app/cmdline.h"

#include <optional>

namespace velora::app {
namespace {

std::optional<bool> parseBool(const std::string& v) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return true;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return false;
  return std::nullopt;
}

}  // namespace

std::string usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -hidden\n"
         "    \tstart without opening the window (login item)\n"
         "  -relaunch-wait\n"
         "    \tinternal: wait for a previous instance to exit (upgrade handoff)\n"
         "\n"
         "  " +
         program +
         " report [--window MINUTES] [--anonymise] --out FILE\n"
         "    \twrite the network report (PDF, or HTML) from the data folder and exit\n";
}

Result<Options> parseArgs(const std::vector<std::string>& args) {
  Options o;
  for (const auto& a : args) {
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends the options
    if (a == "--") break;
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return Error("bad flag syntax: " + a);
    std::string name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      o.help = true;
      continue;
    }
    bool* target = name == "hidden"          ? &o.hidden
                   : name == "relaunch-wait" ? &o.relaunchWait
                                             : nullptr;
    if (!target) return Error("flag provided but not defined: -" + name);
    if (!hasValue) {
      *target = true;
      continue;
    }
    auto b = parseBool(value);
    if (!b) return Error("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
    *target = *b;
  }
  return o;
}

}  // namespace velora::app
