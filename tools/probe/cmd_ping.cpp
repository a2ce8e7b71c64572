// velora-probe ping: ICMP echoes to one address, one JSON object per echo.
#include <charconv>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "probe/icmp.h"

namespace velora::probetool {
namespace {

constexpr const char* kName = "ping";

int run(const std::vector<std::string>& args) {
  std::optional<IPAddr> dst;
  int ttl = 64, timeoutMs = 2000, count = 1;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--ttl" || a == "--timeout-ms" || a == "--count") {
      if (i + 1 >= args.size()) return usageError(kName, a + " needs a value");
      auto v = a == "--ttl" ? intArg(args[++i], 1, 255) : intArg(args[++i], 1, 1'000'000);
      if (!v) return usageError(kName, a + ": not a number in range: " + args[i]);
      (a == "--ttl" ? ttl : a == "--timeout-ms" ? timeoutMs : count) = *v;
    } else if (!dst && !a.starts_with("-")) {
      dst = probe::ParseAddr(a);
      if (!dst) return usageError(kName, "not an IP address: " + a);
    } else {
      return usageError(kName, "unexpected argument: " + a);
    }
  }
  if (!dst) return usageError(kName, "ADDR is missing");

  // One echo a second, like the agent's ping loop.
  auto next = std::chrono::steady_clock::now();
  for (int seq = 1; seq <= count; ++seq) {
    if (seq > 1) {
      next += std::chrono::seconds(1);
      Context::background().sleepUntil(next);
    }
    auto r = probe::ProbeTTL(Context::background(), *dst, ttl, seq,
                             std::chrono::milliseconds(timeoutMs));
    nlohmann::json j = {
        {"seq", r.Seq},
        {"from", r.From.empty() ? std::string() : r.From.text()},
        {"rttUs", std::chrono::duration_cast<std::chrono::microseconds>(r.RTT).count()},
        {"kind", std::string(probe::String(r.Kind))}};
    std::printf("%s\n", j.dump().c_str());
    std::fflush(stdout);
  }
  return 0;
}

Register r(kName, {"ping ADDR [--ttl N] [--timeout-ms N] [--count N]", run});

}  // namespace
}  // namespace velora::probetool
