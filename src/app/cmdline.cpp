/*
 * Turns the program's arguments into an Options value and settles the requests that need no
 * running agent. parseArgs yields either the options or an error text, and answerAlone takes that
 * result, prints what it calls for and gives an exit status, or nullopt when start-up should go
 * on. The two are tied by wording: suggestion recognises an unknown option by the prefix of the
 * message that parseArgs builds.
 */
#include "app/cmdline.h"

#include <cstdio>
#include <optional>

#include "base/buildinfo.h"
#include "base/suggest.h"

namespace velora::app {
namespace {

// The match is exact, so a spelling such as "tRUE", "yes" or the empty value of "-hidden=" gives
// nullopt, which parseArgs turns into an error.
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
         "  -version\n"
         "    \tprint the version and exit\n"
         "\n"
         "  " +
         program +
         " report [--window MINUTES] [--anonymise] --out FILE\n"
         "    \twrite the network report (PDF, or HTML) from the data folder and exit\n";
}

Result<Options> parseArgs(const std::vector<std::string>& args) {
  Options o;
  for (const auto& a : args) {
    // A lone "-" is too short to be an option, so it ends the options just as a plain word does.
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends the options
    if (a == "--") break;
    // Both "-hidden" and "--hidden" leave "hidden" here; "---hidden" leaves "-hidden", which the
    // next check refuses.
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
    if (name == "version") {
      o.version = true;
      continue;
    }
    // Pointing at the field lets both switches share the value handling below. A later occurrence
    // overwrites an earlier one, so "-hidden -hidden=false" ends as false.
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

std::string suggestion(const std::string& parseError) {
  constexpr std::string_view kUnknown = "flag provided but not defined: -";
  // This prefix has to stay identical to the text in parseArgs, or the hint silently disappears.
  if (!parseError.starts_with(kUnknown)) return {};
  auto near = nearestWord(parseError.substr(kUnknown.size()),
                          {"hidden", "relaunch-wait", "help", "version"});
  return near.empty() ? "" : "did you mean -" + near + "?";
}

std::optional<int> answerAlone(const Result<Options>& opts, const std::string& program) {
  if (!opts) {
    std::fprintf(stderr, "%s\n", opts.error().text().c_str());
    if (auto hint = suggestion(opts.error().text()); !hint.empty())
      std::fprintf(stderr, "%s\n", hint.c_str());
    std::fputs(usage(program).c_str(), stderr);
    return 2;
  }
  // Help is tested before version, so when both are given only the usage is printed.
  if (opts->help) {
    std::fputs(usage(program).c_str(), stdout);
    return 0;
  }
  if (opts->version) {
    std::printf("velora-monitor %s\n", kVersion);
    return 0;
  }
  return std::nullopt;
}

}  // namespace velora::app
