// velora-probe trace: one trace round to a host, as one JSON object.
#include <fmt/format.h>

#include "commands.h"
#include "probe/trace.h"

namespace velora::probetool {
namespace {

// Runs one trace round and lists its hops in a single JSON object. ICMP and UDP or TCP go through
// different probe functions that return the same pair of hops and error, so the rest of the code
// does not care which ran. Two failures are kept apart: the round could not be carried out, which
// prints no hops, and the round ran but the destination stayed silent, which prints the hops
// found.
constexpr const char* kName = "trace";

int run(const Args& args) {
  auto maxHops = intFlag(args, "--max-hops", 20, 1, 255);  // the trace loop's own settings
  auto timeoutMs = intFlag(args, "--timeout-ms", 1200, 1, 1'000'000);
  // The default 0 lies outside the accepted range on purpose of meaning "not given": a typed
  // "--port 0" is refused, so a 0 further down can only come from an absent option.
  auto port = intFlag(args, "--port", 0, 1, 65535);
  for (const auto* v : {&maxHops, &timeoutMs, &port})
    if (!*v) return usageError(kName, v->error().text());
  const std::string proto = args.value("--proto", "icmp");
  if (proto != "icmp" && proto != "udp" && proto != "tcp")
    return usageError(kName, "--proto takes icmp, udp or tcp, not \"" + proto + "\"");
  // ICMP has no ports, so a port given with it is refused and not silently dropped.
  if (*port != 0 && proto == "icmp") return usageError(kName, "--port needs --proto udp or tcp");

  const std::string& host = args.words[0];
  auto dst = resolveHost(host);
  if (!dst) return failed(kName, {{"host", host}}, dst.error().text());
  nlohmann::json out = {{"address", dst->text()}, {"proto", proto}};

  const auto timeout = std::chrono::milliseconds(*timeoutMs);
  // Only the second function takes the protocol and the port; it receives port 0 when none was
  // given.
  auto [hops, err] =
      proto == "icmp"
          ? probe::TraceRound(Context::background(), *dst, *maxHops, timeout)
          : probe::TraceRoundSystem(Context::background(), *dst, proto, *port, *maxHops, timeout);
  if (err) return failed(kName, out, err.text());
  auto list = nlohmann::json::array();
  bool reached = false;
  for (const auto& h : hops) {
    // Only an echo-style Reply marks the destination as reached. A router's time-exceeded report,
    // an unreachable report or a timeout leaves the flag as it was.
    reached = reached || h.Kind == probe::ReplyKind::Reply;
    list.push_back({{"ttl", h.TTL},
                    {"addr", h.Addr.empty() ? std::string() : h.Addr.text()},
                    {"rttUs", std::chrono::duration_cast<std::chrono::microseconds>(h.RTT).count()},
                    {"kind", std::string(probe::String(h.Kind))}});
  }
  // Stored before the test below, so that a trace that fell short still shows how far it got.
  out["hops"] = list;
  out["reached"] = reached;
  if (!reached)
    return failed(kName, out,
                  fmt::format("{} did not answer within {} hops", dst->text(), *maxHops));
  printJSON(out);
  return kSucceeded;
}

const Register r(
    kName,
    {.words = "HOST [--proto icmp|udp|tcp] [--port N] [--max-hops N] [--timeout-ms N]",
     .summary = "one trace round; one object: each hop's address, kind and round trip",
     .details = "Prints {\"address\" (the address traced), \"proto\", \"hops\": [{\"ttl\", "
                "\"addr\" (empty\n"
                "for a hop that did not answer), \"rttUs\", \"kind\"}], \"reached\" (whether the\n"
                "destination answered)}, with \"error\" when it did not. Exit status 0 when the\n"
                "destination answered.",
     .needs = {"HOST"},
     .flags = {{"--proto", "icmp|udp|tcp", "what the probes are (icmp)"},
               {"--port", "N", "the destination port of UDP or TCP probes"},
               {"--max-hops", "N", "the farthest hop probed, 1 to 255 (20)"},
               {"--timeout-ms", "N", "how long each hop waits for its answer (1200)"}},
     .run = run});

}  // namespace
}  // namespace velora::probetool
