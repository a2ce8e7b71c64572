#include "httpwire/request_head.h"

#include <algorithm>
#include <cstring>

namespace velora::httpwire {
namespace {

char lowerChar(char ch) {
  return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = lowerChar(ch);
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Token characters, which is all a method or a header name may hold.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr);
  });
}

// A request target in origin form: an absolute path and perhaps a query, visible ASCII only.
// Anything else (an absolute URI, "*", a fragment) is not something these servers serve.
bool isOriginForm(std::string_view s) {
  if (s.empty() || s.front() != '/') return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7f && c != '#';
  });
}

// Header values: visible characters, spaces and tabs, and bytes past ASCII; no controls.
bool isFieldValue(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "HTTP/" digit "." digit.
bool isVersionForm(std::string_view v) {
  return v.size() == 8 && v.substr(0, 5) == "HTTP/" && v[5] >= '0' && v[5] <= '9' && v[6] == '.' &&
         v[7] >= '0' && v[7] <= '9';
}

// The index of the first carriage return or line feed in [0, end) that is not part of a
// CRLF pair, or npos. A CR as the very last byte read may still be followed by its LF.
size_t bareLineBreak(std::string_view buf, size_t end) {
  for (size_t i = 0; i < end; ++i) {
    if (buf[i] == '\n' && (i == 0 || buf[i - 1] != '\r')) return i;
    if (buf[i] == '\r' && i + 1 < buf.size() && buf[i + 1] != '\n') return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> RequestHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

int RequestHead::headerCount(std::string_view name) const {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(),
                                        [&](const auto& h) { return h.first == name; }));
}

bool RequestHead::keepAlive() const {
  bool close = false, keep = false;
  for (const auto& [k, v] : headers) {
    if (k != "connection") continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string option = lower(trimSpace(rest.substr(0, comma)));
      close |= option == "close";
      keep |= option == "keep-alive";
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  if (close) return false;
  return version == "HTTP/1.1" || keep;
}

std::optional<std::string> RequestHead::queryParam(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    auto eq = part.find('=');
    if (part.substr(0, eq) == name)
      return eq == std::string_view::npos ? std::string() : std::string(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Parsed parseRequestHead(std::string_view buf, const Limits& limits) {
  Parsed out;
  auto refuse = [&](int status, const char* why) {
    out.state = Parsed::State::kRefused;
    out.status = status;
    out.error = why;
    out.head = {};
    return out;
  };

  size_t start = 0;
  while (buf.substr(start, 2) == "\r\n") start += 2;
  size_t end = buf.find("\r\n\r\n", start);
  if (end == std::string_view::npos) {
    // Refuse what can already be judged rather than wait for the rest of it.
    if (bareLineBreak(buf, buf.size()) != std::string_view::npos)
      return refuse(400, "bare CR or LF in the request head");
    if (buf.size() > limits.maxHead) return refuse(431, "request head too large");
    return out;
  }
  const size_t used = end + 4;
  if (bareLineBreak(buf, used) != std::string_view::npos)
    return refuse(400, "bare CR or LF in the request head");
  if (used > limits.maxHead) return refuse(431, "request head too large");

  std::string_view head = buf.substr(start, end - start);
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::string_view rest = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);

  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return refuse(400, "malformed request line");
  RequestHead& r = out.head;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method)) return refuse(400, "malformed method");
  if (!isOriginForm(target)) return refuse(400, "malformed target");
  if (!isVersionForm(version)) return refuse(400, "malformed request line");
  if (version != "HTTP/1.1" && version != "HTTP/1.0")
    return refuse(505, "unsupported HTTP version");
  r.method = std::string(method);
  r.target = std::string(target);
  r.version = std::string(version);
  auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));

  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    // A folded line would let one header hide inside another.
    if (h.front() == ' ' || h.front() == '\t') return refuse(400, "folded header");
    auto colon = h.find(':');
    if (colon == std::string_view::npos) return refuse(400, "malformed header");
    // No space before the colon either: "Content-Length : 5" is read two ways.
    if (!isToken(h.substr(0, colon))) return refuse(400, "malformed header name");
    std::string_view value = trimSpace(h.substr(colon + 1));
    if (!isFieldValue(value)) return refuse(400, "malformed header value");
    if (r.headers.size() >= limits.maxHeaders) return refuse(431, "too many headers");
    r.headers.emplace_back(lower(h.substr(0, colon)), std::string(value));
  }

  if (r.headerCount("host") > 1) return refuse(400, "more than one Host");
  // Two lengths, or a transfer coding beside a length, are how a request is smuggled past
  // a proxy that reads it the other way: refused, even when the two agree.
  int lengths = r.headerCount("content-length");
  if (lengths > 1) return refuse(400, "more than one Content-Length");
  if (r.header("transfer-encoding")) {
    if (lengths) return refuse(400, "both Transfer-Encoding and Content-Length");
    return refuse(411, "a body needs a Content-Length");
  }
  if (lengths) {
    std::string v = *r.header("content-length");
    if (!isDigits(v) || v.size() > 18) return refuse(400, "malformed Content-Length");
    r.contentLength = std::stoull(v);
    if (*r.contentLength > limits.maxBody) return refuse(413, "request body too large");
  }
  out.state = Parsed::State::kDone;
  out.used = used;
  return out;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

}  // namespace velora::httpwire
