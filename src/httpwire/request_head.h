#pragma once

// Reading an HTTP/1.1 request head, strictly: bytes in, the request line, headers and
// body length out, or the status to refuse the request with. Both of the agent's HTTP
// servers (the loopback API and the test server) read requests through this one parser,
// so a request that one of them would read two ways (a folded header, a bare line feed,
// two lengths, a transfer coding beside a length) is refused by both alike. No sockets
// here: the servers hand over what they have read so far.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velora::httpwire {

struct Limits {
  size_t maxHead = 16 * 1024;     // request line and headers, blank line included (431 past it)
  size_t maxHeaders = 100;        // header lines (431 past it)
  uint64_t maxBody = UINT64_MAX;  // largest Content-Length taken (413 past it)
};

struct RequestHead {
  std::string method;   // "GET"
  std::string target;   // as sent: "/agent/v1/down?bytes=10"
  std::string path;     // the target without its query: "/agent/v1/down"
  std::string query;    // after the '?': "bytes=10"; empty when there is none
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names lower-cased
  std::optional<uint64_t> contentLength;  // nothing when the request has no Content-Length

  // The value of the first header of that (lower-case) name, or nothing.
  std::optional<std::string> header(std::string_view name) const;
  // How many headers of that name the request carries.
  int headerCount(std::string_view name) const;
  // Whether the connection may carry another request after this one's answer.
  bool keepAlive() const;
  uint64_t bodyLength() const { return contentLength.value_or(0); }
  // The value of one query parameter (as sent, not decoded), or nothing.
  std::optional<std::string> queryParam(std::string_view name) const;
};

struct Parsed {
  enum class State {
    kNeedMore,  // no blank line yet, and nothing wrong so far: read more
    kDone,      // head is the request; used bytes of the buffer were its head
    kRefused,   // answer status (400, 411, 413, 431, 505) with error, then close
  };
  State state = State::kNeedMore;
  RequestHead head;
  size_t used = 0;
  int status = 0;
  std::string error;
};

// Reads the request head at the start of buf (whatever follows it is the body or the next
// request). Empty lines before the request line are skipped, as a client may send one
// after a body; they count towards maxHead.
Parsed parseRequestHead(std::string_view buf, const Limits& limits = {});

// The reason phrase of a status line; "Unknown" for a status neither server sends.
const char* reasonPhrase(int status);

}  // namespace velora::httpwire
