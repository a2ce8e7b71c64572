// velora-probe speedtest: one speed test with its bufferbloat judgement, as the page gets
// it. Nothing is stored.
#include <fmt/format.h>

#include "app/page_sources.h"
#include "bandwidth/run.h"
#include "base/buildinfo.h"
#include "base/suggest.h"
#include "base/useragent.h"
#include "commands.h"

namespace velora::probetool {
namespace {

// Runs one bandwidth test against a region that is either named by the user or picked by
// measurement, and prints it through the same JSON conversion the page uses. A named region is
// checked against the known list before anything is sent. The test's own Error field decides
// between success and failure.
constexpr const char* kName = "speedtest";

int run(const Args& args) {
  // An empty Slug means no region has been chosen yet; it is what triggers the automatic pick
  // further down.
  bandwidth::Region region;
  if (args.has("--region")) {
    const std::string slug = args.value("--region");
    std::vector<std::string> slugs;
    bool found = false;
    // The slugs are collected during the search so that an unknown one can be answered with the
    // nearest match.
    for (const auto& r : bandwidth::Regions()) {
      slugs.push_back(r.Slug);
      if (r.Slug == slug) {
        region = r;
        found = true;
      }
    }
    if (!found) {
      std::string why = "unknown region \"" + slug + "\"";
      if (auto near = nearestWord(slug, slugs); !near.empty())
        why += " — did you mean \"" + near + "\"?";
      return usageError(kName, why);
    }
  }
  // Set ahead of the region pick and the test, so that it is in place before either of them
  // starts.
  setUserAgent(fmt::format("VeloraMonitor/{} ({}; {})", kVersion, kOS, kArch));
  if (region.Slug.empty()) region = bandwidth::PickRegion(Context::background()).first;
  auto t =
      bandwidth::RunBandwidth(Context::background(), nullptr, region,
                              args.has("--auto") ? bandwidth::kAutoSizes : bandwidth::kManualSizes);
  auto j = app::speedTestJSON(t);
  // The test's JSON is built before this check, so a failed test prints its fields along with the
  // error.
  if (!t.Error.empty()) return failed(kName, j, t.Error);
  printJSON(j);
  return kSucceeded;
}

const Register r(
    kName,
    {.words = "[--region SLUG] [--auto]",
     .summary = "one speed test with latency under load; one object as the dashboard shows it",
     .details = "Prints the speed test as the page gets it: download and upload in Mbit/s, the\n"
                "idle and loaded round trips and the bufferbloat grade, with \"error\" when the\n"
                "test could not run. Nothing is stored.",
     .flags = {{"--region", "SLUG", "the test server's region (the one the agent would pick)"},
               {"--auto", "", "the automatic test's smaller transfers"}},
     .run = run});

}  // namespace
}  // namespace velora::probetool
