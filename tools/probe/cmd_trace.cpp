// velora-probe trace: one trace round to an address, as one JSON object.
#include <charconv>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "probe/trace.h"

namespace velora::probetool {
namespace {

constexpr const char* kName = "trace";

int run(const std::vector<std::string>& args) {
  std::optional<IPAddr> dst;
  int maxHops = 20, timeoutMs = 1200;  // the trace loop's own settings
  std::string proto = "icmp";
  int port = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--max-hops" || a == "--timeout-ms") {
      if (i + 1 >= args.size()) return usageError(kName, a + " needs a value");
      auto v = a == "--max-hops" ? intArg(args[++i], 1, 255) : intArg(args[++i], 1, 1'000'000);
      if (!v) return usageError(kName, a + ": not a number in range: " + args[i]);
      (a == "--max-hops" ? maxHops : timeoutMs) = *v;
    } else if (a == "--proto") {
      if (i + 1 >= args.size()) return usageError(kName, a + " needs a value");
      proto = args[++i];
      if (proto != "icmp" && proto != "udp" && proto != "tcp")
        return usageError(kName, "--proto: icmp, udp or tcp, not " + proto);
    } else if (a == "--port") {
      if (i + 1 >= args.size()) return usageError(kName, a + " needs a value");
      auto v = intArg(args[++i], 1, 65535);
      if (!v) return usageError(kName, a + ": not a number in range: " + args[i]);
      port = *v;
    } else if (!dst && !a.starts_with("-")) {
      dst = probe::ParseAddr(a);
      if (!dst) return usageError(kName, "not an IP address: " + a);
    } else {
      return usageError(kName, "unexpected argument: " + a);
    }
  }
  if (!dst) return usageError(kName, "ADDR is missing");

  if (port != 0 && proto == "icmp") return usageError(kName, "--port needs --proto udp or tcp");
  const auto timeout = std::chrono::milliseconds(timeoutMs);
  auto [hops, err] =
      proto == "icmp"
          ? probe::TraceRound(Context::background(), *dst, maxHops, timeout)
          : probe::TraceRoundSystem(Context::background(), *dst, proto, port, maxHops, timeout);
  if (err) {
    std::fprintf(stderr, "velora-probe trace: %s\n", err.text().c_str());
    return 1;
  }
  auto list = nlohmann::json::array();
  for (const auto& h : hops)
    list.push_back({{"ttl", h.TTL},
                    {"addr", h.Addr.empty() ? std::string() : h.Addr.text()},
                    {"rttUs", std::chrono::duration_cast<std::chrono::microseconds>(h.RTT).count()},
                    {"kind", std::string(probe::String(h.Kind))}});
  std::printf("%s\n", nlohmann::json{{"hops", list}}.dump().c_str());
  return 0;
}

Register r(kName,
           {"trace ADDR [--proto icmp|udp|tcp] [--port N] [--max-hops N] [--timeout-ms N]", run});

}  // namespace
}  // namespace velora::probetool
