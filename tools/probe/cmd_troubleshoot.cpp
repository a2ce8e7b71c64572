// velora-probe troubleshoot: one troubleshoot run, the same as the page starts, with the
// result's JSON on standard output and each step change on standard error.
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "base/buildinfo.h"
#include "base/useragent.h"
#include "commands.h"
#include "diagnose/diagnose.h"
#include "diagnose/steps.h"

namespace velora::probetool {
namespace {

constexpr const char* kUsage = "troubleshoot [--no-regions] [--rounds N] [--ca FILE] TARGET";

int usage(const std::string& why = "") {
  if (!why.empty()) std::fprintf(stderr, "velora-probe troubleshoot: %s\n", why.c_str());
  std::fprintf(stderr, "usage: velora-probe %s\n", kUsage);
  return 1;
}

int run(const std::vector<std::string>& args) {
  diagnose::Options opts;
  std::string input;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--no-regions") {
      opts.Regions = false;
    } else if (args[i] == "--rounds" && i + 1 < args.size()) {
      auto n = intArg(args[++i], 1, 100);
      if (!n) return usage("--rounds takes a number from 1 to 100");
      opts.Rounds = *n;
    } else if (args[i] == "--ca" && i + 1 < args.size()) {
      diagnose::setCAFile(args[++i]);
    } else if (!args[i].empty() && args[i][0] == '-' && args[i] != "-") {
      return usage("unknown option " + args[i]);
    } else if (input.empty()) {
      input = args[i];
    } else {
      return usage("one target at a time");
    }
  }
  if (input.empty()) return usage();
  auto target = diagnose::Parse(input, {});
  if (!target) return usage(target.error().text());
  setUserAgent(fmt::format("VeloraMonitor/{} ({}; {})", kVersion, kOS, kArch));

  // Each step's change, once, as the page would show it.
  std::mutex mu;
  std::vector<std::string> shown;
  auto progress = [&](const diagnose::Result& r) {
    std::lock_guard lk(mu);
    shown.resize(r.Steps.size());
    for (size_t i = 0; i < r.Steps.size(); i++) {
      auto line =
          fmt::format("{:<7} {:<5} {}", r.Steps[i].Key, r.Steps[i].State, r.Steps[i].Detail);
      if (line == shown[i]) continue;
      shown[i] = line;
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  };
  // The monitor's live data is not there: the first step says so.
  diagnose::Local local;
  auto result = diagnose::Run(Context::background(), opts, progress, *target, local);
  std::printf("%s\n", diagnose::toJSON(result).dump().c_str());
  return 0;
}

Register r("troubleshoot", {kUsage, run});

}  // namespace
}  // namespace velora::probetool
