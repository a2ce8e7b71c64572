#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/time.h"

namespace velora::probe {

// A phase that was not measured because the body was not read.
inline constexpr Duration kNotMeasured{-1};

// The result of one HTTP check. Every phase is in nanoseconds; 0 means the phase did not
// happen or was not observed (no look-up for an address literal, no TLS over plain HTTP,
// no connect on a reused connection, or the request failed before it).
struct HTTPTimings {
  Duration DNS{0};          // look-up start to look-up done
  Duration Connect{0};      // TCP connect start to connect done
  Duration TLS{0};          // handshake start to handshake done
  Duration HTTPLatency{0};  // request written to first response byte (server wait)
  Duration Transfer{0};     // first response byte to end of body; kNotMeasured when not read
  Duration TTFB{0};         // start of the check to first response byte
  Duration TTLB{0};         // start of the check to end of body; kNotMeasured when not read
  int Status = 0;           // HTTP status code; 0 when no response arrived
};

// Why no response arrived, by kind, for the words a person reads.
enum class HTTPFailure : int {
  None = 0,     // a response arrived (or the check was never made)
  DNS,          // the server's name could not be looked up
  Refused,      // the server turned the connection away
  Unreachable,  // no connection could be made (no route, the network is down)
  Timeout,      // nothing in time
  TLS,          // the secure connection could not be set up or was not trusted
  Dropped,      // the connection ended without an answer
  Other,
};

struct HTTPResult {
  HTTPTimings timings;
  bool ok = false;      // a response arrived and its status is below 500
  std::string address;  // the server's address the check connected to; empty before that
  std::string error;    // why no response arrived ("Could not resolve host: …"); else empty
  HTTPFailure failure = HTTPFailure::None;  // error's kind
};

// Asks for the response head only ("HEAD"), over a connection kept warm for the host:
// at most one idle connection per host, closed after 120 s unused. Times only the server
// wait and the first byte; Transfer and TTLB are kNotMeasured.
HTTPResult HTTPCheckQuick(const Context& ctx, const std::string& url, Duration timeout);

// A "GET" over a connection of its own, so that look-up, connect and TLS are measured
// every time. With readBody, up to kBodyLimit bytes of the body are read and discarded;
// without it the body is left unread and Transfer and TTLB are kNotMeasured.
HTTPResult HTTPCheckDetailed(const Context& ctx, const std::string& url, Duration timeout,
                             bool readBody);

// The most of a body a detailed check reads, so a large page cannot turn it into a download.
inline constexpr int64_t kBodyLimit = 5 * 1024 * 1024;

// The most of a response head either check takes, as much as a browser does: a server that
// sends more (or never ends its head) fails the check there, whatever curl would allow.
inline constexpr size_t kHeadLimit = 256 * 1024;

// "Velora-Agent/1.0 (+<information page>)", sent by both checks.
std::string checkUserAgent();

// Every TLS client verifies servers against this certificate-authority file instead of
// the system's trusted set (curldriver::setCAFile); empty restores the system's. The
// quick check's idle connections made under the previous set are dropped.
void setHTTPCAFile(const std::string& path);

}  // namespace velora::probe
