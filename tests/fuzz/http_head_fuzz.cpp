// The request head both HTTP servers read (the loopback API and the test server), as any
// client on the other end of a connection may send it.

#include "fuzz.h"
#include "httpwire/request_head.h"

using namespace velora;

VELORA_FUZZ_TARGET(http_head) {
  if (size == 0) return;
  // The first byte picks the limits: the defaults, or small ones that the rest of the
  // input can reach.
  httpwire::Limits limits;
  if (data[0] & 1) limits = {.maxHead = 256, .maxHeaders = 4, .maxBody = 1000};
  auto buf = fuzz::text(data + 1, size - 1);
  auto p = httpwire::parseRequestHead(buf, limits);
  fuzz::expect(httpwire::reasonPhrase(p.status) != nullptr);
  switch (p.state) {
    case httpwire::Parsed::State::kNeedMore:
      break;
    case httpwire::Parsed::State::kRefused:
      fuzz::expect(p.status >= 400 && p.status < 600 && !p.error.empty());
      break;
    case httpwire::Parsed::State::kDone: {
      const auto& h = p.head;
      fuzz::expect(p.used <= buf.size() && p.used <= limits.maxHead);
      fuzz::expect(h.headers.size() <= limits.maxHeaders);
      fuzz::expect(h.bodyLength() <= limits.maxBody);
      fuzz::expect(!h.method.empty() && !h.path.empty() && h.path.front() == '/');
      (void)h.keepAlive();
      (void)h.header("host");
      (void)h.headerCount("content-length");
      (void)h.queryParam("bytes");
      (void)h.queryParam("");
      break;
    }
  }
}
