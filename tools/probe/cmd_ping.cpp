// velora-probe ping: ICMP echoes to one host, one JSON object per echo.
#include <cstdio>

#include <fmt/format.h>

#include "commands.h"
#include "probe/icmp.h"

namespace velora::probetool {
namespace {

// Sends a series of ICMP echoes to one address and prints a JSON line for each as soon as it is
// done. The host is resolved once before the loop, so the whole series measures the same address.
// whyNot() decides whether a result counts as answered, and that decision sets the "error" field,
// the message on standard error and the count behind the exit status.
constexpr const char* kName = "ping";

// Why an echo did not count as answered; empty when it did. An echo with a limited TTL
// asks for the router at that distance, so its time-exceeded report is the answer.
std::string whyNot(const probe::Result& r, bool ttlGiven, int timeoutMs) {
  switch (r.Kind) {
    case probe::ReplyKind::Reply:
      return {};
    case probe::ReplyKind::TTLExceeded:
      // What matters is whether --ttl was typed, not its value. With "--ttl 3" the third router's
      // report is the answer wanted; without the flag the echo goes out with 64, and the same
      // report means the destination was not reached.
      if (ttlGiven) return {};
      return fmt::format("the time to live ran out at {} before the destination", r.From.text());
    case probe::ReplyKind::Unreachable:
      return fmt::format("{} reports the destination unreachable", r.From.text());
    // Kinds not named above are reported as a timeout too.
    default:
      return fmt::format("no answer within {} ms", timeoutMs);
  }
}

int run(const Args& args) {
  auto ttl = intFlag(args, "--ttl", 64, 1, 255);
  auto timeoutMs = intFlag(args, "--timeout-ms", 2000, 1, 1'000'000);
  auto count = intFlag(args, "--count", 1, 1, 1'000'000);
  // All three options are parsed before the first is tested, so with several bad values the error
  // names the first in the order ttl, timeout, count.
  for (const auto* v : {&ttl, &timeoutMs, &count})
    if (!*v) return usageError(kName, v->error().text());
  const std::string& host = args.words[0];
  auto dst = resolveHost(host);
  if (!dst) return failed(kName, {{"host", host}}, dst.error().text());
  const std::string address = dst->text();

  // One echo a second, like the agent's ping loop.
  int answered = 0;
  // The schedule counts from this start and not from the end of each echo, so answer times do not
  // add up as drift. An echo answered after 300 ms is followed by a wait of about 700 ms. One that
  // waits the full default 2000 ms finishes after the next mark has already passed.
  auto next = std::chrono::steady_clock::now();
  for (int seq = 1; seq <= *count; ++seq) {
    // The first echo leaves at once; only later ones wait for their mark.
    if (seq > 1) {
      next += std::chrono::seconds(1);
      Context::background().sleepUntil(next);
    }
    auto r = probe::ProbeTTL(Context::background(), *dst, *ttl, seq,
                             std::chrono::milliseconds(*timeoutMs));
    nlohmann::json j = {
        {"seq", r.Seq},
        {"address", address},
        {"from", r.From.empty() ? std::string() : r.From.text()},
        {"rttUs", std::chrono::duration_cast<std::chrono::microseconds>(r.RTT).count()},
        {"kind", std::string(probe::String(r.Kind))}};
    // Asks for the presence of --ttl again, since *ttl holds 64 both when that was typed and when
    // it is the default.
    auto why = whyNot(r, args.has("--ttl"), *timeoutMs);
    if (why.empty()) {
      ++answered;
      printJSON(j);
    } else {
      // An unanswered echo does not end the loop. The error goes into this echo's own line, and
      // the exit status is settled only after the last one.
      j["error"] = why;
      printJSON(j);
      std::fprintf(stderr, "velora-probe ping: %s seq %d: %s\n", address.c_str(), seq, why.c_str());
    }
  }
  // One answer is enough: 1 of 10 answered still exits with 0.
  return answered > 0 ? kSucceeded : kFailed;
}

const Register r(
    kName,
    {.words = "HOST [--ttl N] [--timeout-ms N] [--count N]",
     .summary = "ICMP echoes, one a second; one object per echo: who answered, how, round trip",
     .details =
         "Prints one object per echo: {\"seq\", \"address\" (the address probed), \"from\" (who\n"
         "answered; empty when nobody did), \"rttUs\" (round trip in microseconds, 0 without\n"
         "an answer), \"kind\" (reply, ttl-exceeded, unreachable or timeout)}, with \"error\"\n"
         "when the echo was not answered. With --ttl a time-exceeded report from the router at\n"
         "that distance counts as the answer. Exit status 0 when at least one echo was answered.",
     .needs = {"HOST"},
     .flags = {{"--ttl", "N", "time to live, 1 to 255 (64)"},
               {"--timeout-ms", "N", "how long each echo waits for its answer (2000)"},
               {"--count", "N", "how many echoes, one a second (1)"}},
     .run = run});

}  // namespace
}  // namespace velora::probetool
