// velora-probe tcp: one timed TCP connect.
#include <fmt/format.h>

#include "commands.h"
#include "probe/tcp.h"

namespace velora::probetool {
namespace {

// Times one TCP connect to a host and port. Option and port are checked before the name is looked
// up, so a typing mistake costs no DNS query and exits with kUsage, while a failed look-up or
// connect exits with kFailed. A failed connect is then explained as refused, timed out or
// unreachable, using the probe's result and a clock kept here.
constexpr const char* kName = "tcp";

int run(const Args& args) {
  auto timeoutMs = intFlag(args, "--timeout-ms", 3000, 1, 1'000'000);
  if (!timeoutMs) return usageError(kName, timeoutMs.error().text());
  // Trailing text and out-of-range values give nothing, so "80x", "0" and "65536" are all refused.
  auto port = intArg(args.words[1], 1, 65535);
  if (!port)
    return usageError(kName, "PORT is a number from 1 to 65535, not \"" + args.words[1] + "\"");
  const std::string& host = args.words[0];
  auto dst = resolveHost(host);
  if (!dst) return failed(kName, {{"host", host}, {"port", *port}}, dst.error().text());

  // Measured here as well because connectTime is for a connect that succeeded; the elapsed time is
  // needed to explain one that did not.
  const auto start = std::chrono::steady_clock::now();
  auto r =
      probe::TCPConnect(Context::background(), *dst, *port, std::chrono::milliseconds(*timeoutMs));
  const auto took = std::chrono::steady_clock::now() - start;
  nlohmann::json j = {
      {"address", dst->text()},
      {"port", *port},
      {"ok", r.ok},
      {"connectUs", std::chrono::duration_cast<std::chrono::microseconds>(r.connectTime).count()}};
  if (r.ok) {
    printJSON(j);
    return kSucceeded;
  }
  // A refusal is known for certain and goes first. Otherwise the elapsed time decides: with a
  // limit of 3000 ms, a failure after 40 ms reads "the destination cannot be reached", and one
  // after 3001 ms reads "no connection within 3000 ms".
  std::string why = r.refused ? "connection refused"
                    : took >= std::chrono::milliseconds(*timeoutMs)
                        ? fmt::format("no connection within {} ms", *timeoutMs)
                        : "the destination cannot be reached";
  return failed(kName, j, fmt::format("{}: {}", probe::dialAddress(*dst, *port), why));
}

// The two entries in needs are what guarantee words[0] and words[1] in run(): runCommand refuses
// any other number of words.
const Register r(kName,
                 {.words = "HOST PORT [--timeout-ms N]",
                  .summary = "one timed TCP connect to HOST:PORT; one object: ok and the "
                             "connect time",
                  .details = "Prints {\"address\", \"port\", \"ok\", \"connectUs\" (0 when it "
                             "failed)}, with \"error\"\n(refused, unreachable, timed out) when the "
                             "connect failed. Nothing is sent.",
                  .needs = {"HOST", "PORT"},
                  .flags = {{"--timeout-ms", "N", "how long the connect may take (3000)"}},
                  .run = run});

}  // namespace
}  // namespace velora::probetool
