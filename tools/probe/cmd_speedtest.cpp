// velora-probe speedtest: one speed test with its bufferbloat judgement, as the page gets
// it. Nothing is stored.
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/page_sources.h"
#include "bandwidth/run.h"
#include "base/buildinfo.h"
#include "base/useragent.h"
#include "commands.h"

namespace velora::probetool {
namespace {

int run(const std::vector<std::string>& args) {
  std::string slug;
  bool autoSizes = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--region" && i + 1 < args.size()) {
      slug = args[++i];
    } else if (args[i] == "--auto") {
      autoSizes = true;
    } else {
      return usageError("speedtest");
    }
  }
  setUserAgent(fmt::format("VeloraMonitor/{} ({}; {})", kVersion, kOS, kArch));
  bandwidth::Region region;
  if (slug.empty()) {
    region = bandwidth::PickRegion(Context::background()).first;
  } else {
    bool found = false;
    for (const auto& r : bandwidth::Regions())
      if (r.Slug == slug) {
        region = r;
        found = true;
      }
    if (!found) return usageError("speedtest", "unknown region " + slug);
  }
  auto t = bandwidth::RunBandwidth(Context::background(), nullptr, region,
                                   autoSizes ? bandwidth::kAutoSizes : bandwidth::kManualSizes);
  std::printf("%s\n", app::speedTestJSON(t).dump().c_str());
  return t.Error.empty() ? 0 : 1;
}

Register r("speedtest", {"speedtest [--region SLUG] [--auto]", run});

}  // namespace
}  // namespace velora::probetool
