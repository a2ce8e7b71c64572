// velora-probe http: one timed HTTP check, quick (HEAD over a warm connection) or
// detailed (GET over a fresh connection, every phase timed).
#include <charconv>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "probe/http.h"

namespace velora::probetool {
namespace {

constexpr const char* kName = "http";

// Whole microseconds; -1 for a phase that was not measured.
int64_t us(Duration d) {
  if (d < Duration::zero()) return -1;
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

int run(const std::vector<std::string>& args) {
  std::optional<std::string> url;
  bool quick = false, detailed = false, body = false;
  int timeoutMs = 10000;
  std::string ca;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--detailed") {
      detailed = true;
    } else if (a == "--body") {
      body = true;
    } else if (a == "--timeout-ms" || a == "--ca") {
      if (i + 1 >= args.size()) return usageError(kName, a + " needs a value");
      if (a == "--ca") {
        ca = args[++i];
        continue;
      }
      auto v = intArg(args[++i], 1, 1'000'000);
      if (!v) return usageError(kName, a + ": not a number in range: " + args[i]);
      timeoutMs = *v;
    } else if (!url && !a.starts_with("-")) {
      url = a;
    } else {
      return usageError(kName, "unexpected argument: " + a);
    }
  }
  if (!url) return usageError(kName, "URL is missing");
  if (quick && detailed) return usageError(kName, "--quick and --detailed exclude each other");
  if (quick && body) return usageError(kName, "the quick check never reads the body");
  if (!ca.empty()) probe::setHTTPCAFile(ca);

  auto timeout = std::chrono::milliseconds(timeoutMs);
  auto r = quick ? probe::HTTPCheckQuick(Context::background(), *url, timeout)
                 : probe::HTTPCheckDetailed(Context::background(), *url, timeout, body);
  const auto& t = r.timings;
  // The quick check does not time look-up, connect or handshake.
  auto early = [&](Duration d) { return quick ? int64_t{-1} : us(d); };
  nlohmann::json j = {{"ok", r.ok},
                      {"status", t.Status},
                      {"dnsUs", early(t.DNS)},
                      {"connectUs", early(t.Connect)},
                      {"tlsUs", early(t.TLS)},
                      {"latencyUs", us(t.HTTPLatency)},
                      {"transferUs", us(t.Transfer)},
                      {"ttfbUs", us(t.TTFB)},
                      {"ttlbUs", us(t.TTLB)}};
  std::printf("%s\n", j.dump().c_str());
  return 0;
}

Register r(kName, {"http URL [--quick|--detailed] [--body] [--timeout-ms N] [--ca FILE]", run});

}  // namespace
}  // namespace velora::probetool
