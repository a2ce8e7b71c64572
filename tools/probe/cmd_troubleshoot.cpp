// velora-probe troubleshoot: one troubleshoot run, the same as the page starts, with the
// result's JSON on standard output and each step change on standard error.
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "app/local_record.h"
#include "base/buildinfo.h"
#include "base/json.h"
#include "base/text.h"
#include "base/useragent.h"
#include "commands.h"
#include "curldriver/trust.h"
#include "diagnose/diagnose.h"
#include "diagnose/steps.h"

namespace velora::probetool {
namespace {

// Runs the troubleshooter for one target and reports on two streams: step changes on standard
// error while it works, the full record on standard output at the end. The progress callback
// remembers the last line shown for each step and prints only what differs. The exit status
// follows the verdict, so a run that completes can still fail.
constexpr const char* kName = "troubleshoot";

int run(const Args& args) {
  diagnose::Options opts;
  if (args.has("--no-regions")) opts.Regions = false;
  // The default comes from diagnose::Options itself, so the tool follows that value when it
  // changes.
  auto rounds = intFlag(args, "--rounds", opts.Rounds, 1, 100);
  if (!rounds) return usageError(kName, rounds.error().text());
  opts.Rounds = *rounds;
  // A target that cannot be parsed is a mistake on the command line and exits with 2, unlike a
  // target that turns out to be broken, which exits with 1.
  auto target = diagnose::Parse(args.words[0], {});
  if (!target) return usageError(kName, target.error().text());
  if (args.has("--ca")) curldriver::setCAFile(args.value("--ca"));
  setUserAgent(fmt::format("VeloraMonitor/{} ({}; {})", kVersion, kOS, kArch));

  // Each step's change, once, as the page would show it.
  std::mutex mu;
  // The last line printed for each step, by the step's index. It is read and written only under
  // mu.
  std::vector<std::string> shown;
  auto progress = [&](const diagnose::Result& r) {
    // Held through the printing too, so that calls arriving from different threads can neither mix
    // up shown nor print their changes out of order.
    std::lock_guard lk(mu);
    // Keeps the remembered lines and adds empty ones for new steps. A formatted line is never
    // empty because of its padding, so a new step is printed the first time it appears.
    shown.resize(r.Steps.size());
    for (size_t i = 0; i < r.Steps.size(); i++) {
      auto line = validUtf8(
          fmt::format("{:<7} {:<5} {}", r.Steps[i].Key, r.Steps[i].State, r.Steps[i].Detail));
      // Each call carries the whole result. If one of five steps changed, four lines match and a
      // single one is printed.
      if (line == shown[i]) continue;
      shown[i] = line;
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  };
  // The running agent's last minute when there is one; without it the first step says so.
  auto local = app::runningAgentLocal();
  auto result = diagnose::Run(Context::background(), opts, progress, *target, local);
  auto j = diagnose::toJSON(result);
  // A missing verdict counts as a failure as well. Levels other than "bad" exit with 0, so a
  // script that cares about them must read the JSON.
  if (!result.Verdict || result.Verdict->Level == "bad") {
    std::string why = result.Verdict ? validUtf8(result.Verdict->Title) : "no verdict";
    j["error"] = why;
    std::printf("%s\n", dumpJSON(j).c_str());
    std::fprintf(stderr, "velora-probe troubleshoot: %s\n", why.c_str());
    return kFailed;
  }
  std::printf("%s\n", dumpJSON(j).c_str());
  return kSucceeded;
}

const Register r(
    kName,
    {.words = "[--no-regions] [--rounds N] [--ca FILE] TARGET",
     .summary = "the dashboard's troubleshooter; one object: each step and the verdict",
     .details =
         "TARGET is what the Troubleshoot page takes: a name, an address, host:port or a URL.\n"
         "Prints the run's record (the target, every step with its state and detail, the\n"
         "route, the regional answers and the verdict with its level, title and things to\n"
         "do); each step change goes to standard error as it happens. A verdict of level\n"
         "\"bad\" fails: \"error\" holds its title and the exit status is 1.",
     .needs = {"TARGET"},
     .flags = {{"--no-regions", "", "skip the check from the regional test servers"},
               {"--rounds", "N", "route trace rounds, 1 to 100"},
               {"--ca", "FILE", "trust this certificate-authority file instead of the system's"}},
     .run = run});

}  // namespace
}  // namespace velora::probetool
