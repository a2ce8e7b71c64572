// velora-probe tcp: one timed TCP connect.
#include <charconv>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "probe/tcp.h"

namespace velora::probetool {
namespace {

constexpr const char* kName = "tcp";

int run(const std::vector<std::string>& args) {
  std::optional<IPAddr> dst;
  std::optional<int> port;
  int timeoutMs = 3000;
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--timeout-ms") {
      if (i + 1 >= args.size()) return usageError(kName, a + " needs a value");
      auto v = intArg(args[++i], 1, 1'000'000);
      if (!v) return usageError(kName, a + ": not a number in range: " + args[i]);
      timeoutMs = *v;
    } else if (a.starts_with("-")) {
      return usageError(kName, "unexpected argument: " + a);
    } else if (!dst) {
      // A zone after "%" is remembered for the address and used when dialling.
      dst = probe::ParseAddr(a);
      if (!dst) return usageError(kName, "not an IP address: " + a);
    } else if (!port) {
      port = intArg(a, 1, 65535);
      if (!port) return usageError(kName, "not a port: " + a);
    } else {
      return usageError(kName, "unexpected argument: " + a);
    }
  }
  if (!dst || !port) return usageError(kName, "ADDR and PORT are needed");

  auto r =
      probe::TCPConnect(Context::background(), *dst, *port, std::chrono::milliseconds(timeoutMs));
  nlohmann::json j = {
      {"ok", r.ok},
      {"connectUs", std::chrono::duration_cast<std::chrono::microseconds>(r.connectTime).count()}};
  std::printf("%s\n", j.dump().c_str());
  return 0;
}

Register r(kName, {"tcp ADDR PORT [--timeout-ms N]", run});

}  // namespace
}  // namespace velora::probetool
