#pragma once

// The speed test's HTTP transport over libcurl: one connection per client, HTTP/1.1, the
// test server dialled the way the measured family asks, and every request cut the moment
// its context ends.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "bandwidth/regions.h"
#include "base/context.h"
#include "base/error.h"

typedef void CURL;
typedef void CURLM;
struct curl_slist;

namespace velora::bandwidth {

inline constexpr Duration kConnectTimeout = 8s;
inline constexpr Duration kRequestTimeout = 300s;
// curl's receive and send buffer per stream. 64 KiB keeps a stream at line rate (over
// 10 Gbit/s on loopback, as fast as larger ones) while ten streams hold 1.25 MB, not 5.
inline constexpr size_t kReadBuffer = 64 * 1024;

// What one request is to do with the bytes it moves.
struct Request {
  std::string method = "GET";  // GET or POST
  std::string path;            // "/agent/v1/ping"
  // POST: the body's length and a source that fills buf with up to len bytes and returns
  // how many it wrote.
  int64_t bodyLen = 0;
  std::function<size_t(char* buf, size_t len)> body;
  std::string contentType;
  // Each block of the answer's body as it arrives; returning false stops the transfer.
  std::function<bool(const char* data, size_t len, long status)> onData;
};

struct Response {
  long status = 0;
  std::string statusText;  // "404 Not Found"
  bool stopped = false;    // onData ended the transfer early
};

// One connection to a region's test server, kept open between requests.
class Client {
 public:
  explicit Client(const Region& region);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one request to its end. A transport failure or the context ending is an error;
  // any HTTP status is a response, also one whose body onData cut short.
  Result<Response> Do(const Context& ctx, const Request& req);

  std::string url(const std::string& path) const;

 private:
  struct Handles;
  Region region_;
  std::unique_ptr<Handles> h_;
};

// "404 Not Found" for a status whose line carried no reason phrase.
std::string statusText(long status);

}  // namespace velora::bandwidth
