// velora-probe udp: the median round trip of real-time echo probes to one server.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "udpprobe/client.h"

namespace velora::probetool {
namespace {

int run(const std::vector<std::string>& args) {
  std::string addr;
  int count = 5;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--count" && i + 1 < args.size()) {
      try {
        count = std::stoi(args[++i]);
      } catch (...) {
        return usageError("udp", "--count takes a number");
      }
      if (count < 1 || count > 1000) return usageError("udp", "--count must be 1 to 1000");
    } else if (addr.empty() && !args[i].starts_with("--")) {
      addr = args[i];
    } else {
      return usageError("udp");
    }
  }
  if (addr.empty()) return usageError("udp", "an address host:port is needed");
  Duration median = udpprobe::Echo(Context::background(), addr, count);
  nlohmann::json j = {
      {"medianUs", std::chrono::duration_cast<std::chrono::microseconds>(median).count()}};
  std::printf("%s\n", j.dump().c_str());
  return 0;
}

Register r("udp", {"udp ADDR [--count N]", run});

}  // namespace
}  // namespace velora::probetool
