/*
 * Turns text from the agent into values without touching a socket: a dashboard address into port
 * and token, and raw stream bytes into events. The stream parser keeps nothing between calls
 * except the caller's buffer, so a reader appends what it received and calls again.
 */
#include "apiclient/apiclient.h"

#include "base/text.h"

namespace velora::apiclient {

std::optional<Endpoint> fromDashboardURL(std::string_view url) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  constexpr std::string_view mark = "/#token=";
  if (!url.starts_with(prefix)) return std::nullopt;
  url.remove_prefix(prefix.size());
  size_t at = url.find(mark);
  // At most five digits, so the sum stays within int; 99999 still parses and is turned away by
  // valid().
  if (at == std::string_view::npos || at == 0 || at > 5) return std::nullopt;
  Endpoint ep;
  for (char c : url.substr(0, at)) {
    if (c < '0' || c > '9') return std::nullopt;
    ep.port = ep.port * 10 + (c - '0');
  }
  std::string_view token = url.substr(at + mark.size());
  if (token.empty() || token.size() > 256) return std::nullopt;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
      return std::nullopt;
  ep.token = std::string(token);
  if (!ep.valid()) return std::nullopt;
  return ep;
}

void takeEvents(std::string& buffer, const std::function<void(const Event&)>& each) {
  for (;;) {
    // A block ends at an empty line; the agent writes "\n", others may write "\r\n".
    size_t end = buffer.find("\n\n");
    size_t crlf = buffer.find("\r\n\r\n");
    size_t skip = 2;
    // The nearer terminator ends the block, and skip is its length, 2 or 4 bytes.
    if (crlf != std::string::npos && (end == std::string::npos || crlf < end)) {
      end = crlf;
      skip = 4;
    }
    if (end == std::string::npos) return;
    std::string block = buffer.substr(0, end);
    buffer.erase(0, end + skip);
    Event ev;
    std::string data;
    bool any = false;
    size_t pos = 0;
    // The last line has no newline: nl becomes the block's size, pos goes one past it and the loop
    // ends.
    while (pos <= block.size()) {
      size_t nl = block.find('\n', pos);
      if (nl == std::string::npos) nl = block.size();
      std::string_view line(block.data() + pos, nl - pos);
      pos = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto value = [&](size_t n) {
        std::string_view v = line.substr(n);
        if (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      };
      if (line.starts_with("event:")) {
        ev.name = validUtf8(value(6), 64);
        any = true;
      } else if (line.starts_with("data:")) {
        // Several data lines form one text: "data: [1," and "data: 2]" give "[1,\n2]", parsed as a
        // whole.
        if (!data.empty()) data += '\n';
        data += value(5);
        any = true;
      }
    }
    if (!data.empty()) {
      ev.arg = nlohmann::json::parse(data, nullptr, false);
      if (ev.arg.is_discarded()) ev.arg = nullptr;
    }
    if (any && ev.name.empty()) ev.name = "message";
    each(ev);
  }
}

}  // namespace velora::apiclient
