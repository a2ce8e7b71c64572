// velora-probe http: one timed HTTP check, quick (HEAD over a warm connection) or
// detailed (GET over a fresh connection, every phase timed).
#include <fmt/format.h>

#include "commands.h"
#include "probe/http.h"

namespace velora::probetool {
namespace {

// Runs one HTTP check of a URL and turns its timings into microseconds. The flags are validated
// first, so a contradictory command line ends before any request is made. Then either the quick or
// the detailed probe runs, and both return the same kind of result, which fills one JSON object. A
// check that is not ok still prints that object, with the reason added by failed().
constexpr const char* kName = "http";

// Whole microseconds; -1 for a phase that was not measured.
int64_t us(Duration d) {
  // Tested before the cast because duration_cast truncates toward zero: a negative duration
  // shorter than a microsecond would come out as 0 and look like a measured phase.
  if (d < Duration::zero()) return -1;
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

int run(const Args& args) {
  const bool quick = args.has("--quick"), body = args.has("--body");
  auto timeoutMs = intFlag(args, "--timeout-ms", 10000, 1, 1'000'000);
  if (!timeoutMs) return usageError(kName, timeoutMs.error().text());
  // The detailed check is what runs without --quick, so --detailed is looked at only here, to
  // refuse the contradiction.
  if (quick && args.has("--detailed"))
    return usageError(kName, "--quick and --detailed exclude each other");
  if (quick && body) return usageError(kName, "the quick check never reads the body");
  // The setter takes no request or client, so it has to run before the check below starts.
  if (args.has("--ca")) probe::setHTTPCAFile(args.value("--ca"));
  // runCommand has already compared the number of words with needs, so words[0] exists here.
  const std::string& url = args.words[0];

  auto timeout = std::chrono::milliseconds(*timeoutMs);
  // The quick variant takes no body argument, which is why --quick with --body was refused above.
  auto r = quick ? probe::HTTPCheckQuick(Context::background(), url, timeout)
                 : probe::HTTPCheckDetailed(Context::background(), url, timeout, body);
  const auto& t = r.timings;
  // The quick check does not time look-up, connect or handshake.
  auto early = [&](Duration d) { return quick ? int64_t{-1} : us(d); };
  nlohmann::json j = {{"url", url},
                      {"address", r.address},
                      {"ok", r.ok},
                      {"status", t.Status},
                      {"dnsUs", early(t.DNS)},
                      {"connectUs", early(t.Connect)},
                      {"tlsUs", early(t.TLS)},
                      {"latencyUs", us(t.HTTPLatency)},
                      {"transferUs", us(t.Transfer)},
                      {"ttfbUs", us(t.TTFB)},
                      {"ttlbUs", us(t.TTLB)}};
  if (r.ok) {
    printJSON(j);
    return kSucceeded;
  }
  // The status is tested first: a 503 reads "the server answered 503" even if the result also
  // carries an error text. Below 500 the probe's own error is used, and "no response" covers a
  // failure that came with neither.
  std::string why = t.Status >= 500    ? fmt::format("the server answered {}", t.Status)
                    : !r.error.empty() ? r.error
                                       : std::string("no response");
  return failed(kName, j, why);
}

const Register r(
    kName,
    {.words = "URL [--quick|--detailed] [--body] [--timeout-ms N] [--ca FILE]",
     .summary = "one timed HTTP check of URL; one object: status and each phase's time",
     .details =
         "Prints {\"url\", \"address\" (the server's address; empty when none was reached),\n"
         "\"ok\" (a response below 500 came), \"status\", \"dnsUs\", \"connectUs\", \"tlsUs\",\n"
         "\"latencyUs\" (server wait), \"transferUs\", \"ttfbUs\", \"ttlbUs\"} in microseconds, -1 "
         "for\n"
         "a phase not measured, with \"error\" (the server's 5xx answer, or why no answer came)\n"
         "when the check failed. Redirects are not followed: a 3xx answer is up.",
     .needs = {"URL"},
     .flags = {{"--quick", "", "HEAD over a connection kept warm, as the quick check does"},
               {"--detailed", "", "GET over a fresh connection, every phase timed (the default)"},
               {"--body", "", "read the body too (up to 5 MiB), timing the transfer"},
               {"--timeout-ms", "N", "how long the check may take (10000)"},
               {"--ca", "FILE", "trust this certificate-authority file instead of the system's"}},
     .run = run});

}  // namespace
}  // namespace velora::probetool
