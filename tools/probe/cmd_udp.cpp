// velora-probe udp: the median round trip of real-time echo probes to one server.
#include <fmt/format.h>

#include "commands.h"
#include "netinfo/netinfo.h"
#include "netinfo/servers.h"
#include "udpprobe/client.h"

namespace velora::probetool {
namespace {

// Sends a number of UDP echoes to a test server and prints their median round trip. The typed
// server name may be swapped for the one that fits the measured IP family; that name is then
// resolved, and the echoes go to the resulting address, which is also the one printed. A failed
// look-up and a silent server both end with kFailed, but only the second has a median field.
constexpr const char* kName = "udp";

int run(const Args& args) {
  auto count = intFlag(args, "--count", 5, 1, 1000);
  if (!count) return usageError(kName, count.error().text());
  auto hp = netinfo::splitHostPort(args.words[0]);
  // Checking the range here as well as the split means the port can be converted again further
  // down without another test.
  if (!hp || !intArg(hp->port, 1, 65535))
    return usageError(kName, "HOST:PORT is a host and a port, such as agent-eu.example:8447");
  // The test server's name as the agent dials it in the measured family ("agent6-…").
  auto dial = netinfo::ServerDial("udp", args.words[0]);
  // If the dial address does not split into host and port, the look-up falls back to the host as
  // typed.
  auto dialled = netinfo::splitHostPort(dial.address);
  auto dst = resolveHost(dialled ? dialled->host : hp->host);
  const int port = *intArg(hp->port, 1, 65535);
  // Shows the host the user typed, not the name it may have been mapped to.
  if (!dst) return failed(kName, {{"host", hp->host}, {"port", port}}, dst.error().text());

  const std::string target = netinfo::joinHostPort(dst->text(), hp->port);
  Duration median = udpprobe::Echo(Context::background(), target, *count);
  nlohmann::json j = {
      {"address", dst->text()},
      {"port", port},
      {"count", *count},
      {"medianUs", std::chrono::duration_cast<std::chrono::microseconds>(median).count()}};
  // A median of zero is how a run without any returned echo shows itself. Losing some of the
  // echoes is not a failure: the median covers those that came back.
  if (median <= Duration::zero())
    return failed(kName, j, fmt::format("no echo came back from {} ({} sent)", target, *count));
  printJSON(j);
  return kSucceeded;
}

const Register r(kName,
                 {.words = "HOST:PORT [--count N]",
                  .summary = "real-time UDP echoes to a test server; one object: the median "
                             "round trip",
                  .details = "Prints {\"address\", \"port\", \"count\", \"medianUs\" (the median "
                             "round trip of the\nechoes that came back, in microseconds)}, with "
                             "\"error\" when none came back.\nThe test servers echo on port 8447.",
                  .needs = {"HOST:PORT"},
                  .flags = {{"--count", "N", "how many echoes, 200 ms apart, 1 to 1000 (5)"}},
                  .run = run});

}  // namespace
}  // namespace velora::probetool
