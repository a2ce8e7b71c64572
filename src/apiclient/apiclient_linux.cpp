// The client's socket work: a connection to 127.0.0.1 per call, with deadlines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "apiclient/apiclient.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/text.h"

namespace velora::apiclient {
namespace {

using Clock = std::chrono::steady_clock;

// An answer larger than this is not one of the agent's.
constexpr size_t kMaxAnswer = 8 << 20;
// Bounds what listen holds at once; it is checked before complete blocks are taken off.
constexpr size_t kMaxEventBuffer = 1 << 20;

// Opens a TCP connection to the loopback address; SOCK_CLOEXEC keeps the descriptor out of
// programs this process executes. The port must be in 1 to 65535, since the cast to 16 bits would
// silently change a larger one.
Result<Fd> connectTo(int port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return Error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return Error("the agent does not answer on 127.0.0.1:" + std::to_string(port) + ": " +
                 std::strerror(errno));
  return s;
}

// Waits until fd is ready for events or the deadline passes; false on the deadline.
bool waitFor(int fd, short events, Clock::time_point until) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // Less than a millisecond left truncates to 0 and counts as the deadline.
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    // Waits in slices of at most a second, which also keeps the value within poll's int. With 2500
    // ms left the slices are about 1000, 1000 and 500.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    // Also true when poll reports an error or hang-up; the caller's send or recv then tells which.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

Error sendAll(int fd, std::string_view data, Clock::time_point until) {
  while (!data.empty()) {
    if (!waitFor(fd, POLLOUT, until)) return Error("the agent did not take the request in time");
    // MSG_NOSIGNAL makes a connection closed by the agent an EPIPE error here instead of a signal
    // that ends the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error(std::string("send: ") + std::strerror(errno));
    }
    // send may take only part of the data; the loop goes on with the rest under the same deadline.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Builds the whole request as one text. Only a POST states a length. "Connection: close" asks the
// agent to close after answering, so call can take the end of the connection as the end of an
// answer without a length.
std::string request(const Endpoint& ep, std::string_view method, std::string_view path,
                    std::string_view body) {
  std::string r = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
  r += "Host: 127.0.0.1:" + std::to_string(ep.port) + "\r\n";
  r += "Authorization: Bearer " + ep.token + "\r\n";
  if (method == "POST") {
    r += "Content-Type: application/json\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  r += "Connection: close\r\n\r\n";
  r += body;
  return r;
}

// The status of a head "HTTP/1.1 200 OK\r\n…"; 0 when it is not one.
int statusOf(std::string_view head) {
  // "HTTP/1.1 " is 9 characters, so the status digits are at 9 to 11 and a head needs at least 12.
  if (!head.starts_with("HTTP/1.") || head.size() < 12) return 0;
  int s = 0;
  for (char c : head.substr(9, 3)) {
    if (c < '0' || c > '9') return 0;
    s = s * 10 + (c - '0');
  }
  return s;
}

// The Content-Length of a head, or nullopt.
std::optional<size_t> lengthOf(std::string_view head) {
  std::string lower(head);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a header line, so "X-Content-Length:" is
  // not taken for it. The searched text is 17 characters, the step to the value below.
  size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + 17;
  while (i < lower.size() && lower[i] == ' ') ++i;
  size_t v = 0;
  bool any = false;
  for (; i < lower.size() && lower[i] >= '0' && lower[i] <= '9'; ++i) {
    v = v * 10 + static_cast<size_t>(lower[i] - '0');
    any = true;
    // Checked after each digit, so v cannot overflow however long the number is. With nullopt,
    // call reads until the connection closes or its own size limit stops it.
    if (v > kMaxAnswer) return std::nullopt;
  }
  if (!any) return std::nullopt;
  return v;
}

}  // namespace

// Sends one request, gathers the answer until it is complete, then unwraps it. Transport failures,
// refusals by the agent and answers of the wrong shape all come back as an Error.
Result<nlohmann::json> call(const Endpoint& ep, std::string_view name, const nlohmann::json& args,
                            std::chrono::milliseconds timeout) {
  // One deadline for sending and receiving together; a slow trickle of bytes does not extend it.
  const auto until = Clock::now() + timeout;
  auto s = connectTo(ep.port);
  if (!s) return s.error();
  std::string path = "/api/" + std::string(name);
  if (auto e = sendAll(s->get(), request(ep, "POST", path, dumpJSON(args)), until)) return e;
  std::string in;
  size_t headEnd = std::string::npos;
  std::optional<size_t> length;
  char buf[16384];
  for (;;) {
    // Head, its 4-byte blank line and the stated body are all here: with headEnd 100 and length
    // 20, that is 124 bytes.
    if (headEnd != std::string::npos && length && in.size() >= headEnd + 4 + *length) break;
    if (!waitFor(s->get(), POLLIN, until))
      return Error(std::string(name) + ": the agent did not answer in time");
    ssize_t n = ::recv(s->get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error(std::string("recv: ") + std::strerror(errno));
    }
    if (n == 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (in.size() > kMaxAnswer) return Error(std::string(name) + ": the answer is too large");
    if (headEnd == std::string::npos) {
      // Searched in all of the text so far, since the blank line may be split between two reads.
      headEnd = in.find("\r\n\r\n");
      if (headEnd != std::string::npos)
        length = lengthOf(std::string_view(in).substr(0, headEnd + 2));
    }
  }
  if (headEnd == std::string::npos) return Error(std::string(name) + ": no answer from the agent");
  const int status = statusOf(in);
  std::string body = in.substr(headEnd + 4);
  if (length && body.size() > *length) body.resize(*length);
  // Parsed without exceptions: a cut-off or foreign body gives a discarded value, which is not an
  // object and so fails the checks below.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (status != 200) {
    // The agent's own words when the body has them; otherwise the number, which is 0 when the head
    // was not HTTP.
    std::string why = j.is_object() && j.contains("error") && j["error"].is_string()
                          ? j["error"].get<std::string>()
                          : "status " + std::to_string(status);
    return Error(std::string(name) + ": " + validUtf8(why, 300));
  }
  if (!j.is_object() || !j.contains("result"))
    return Error(std::string(name) + ": the answer is not the agent's");
  return j["result"];
}

Error listen(const Endpoint& ep, std::stop_token stop, const std::function<void()>& onConnected,
             const std::function<bool(const Event&)>& onEvent) {
  auto s = connectTo(ep.port);
  if (!s) return s.error();
  // This limit covers sending alone. Reading has none, because a stream may be silent for long.
  const auto sendBy = Clock::now() + std::chrono::seconds(10);
  if (auto e = sendAll(s->get(), request(ep, "GET", "/api/events", ""), sendBy)) return e;
  std::string in;
  bool headRead = false;
  char buf[16384];
  for (;;) {
    if (stop.stop_requested()) return {};
    pollfd p{s->get(), POLLIN, 0};
    // Wakes every half second at the latest, so a stop request is noticed on a silent stream too.
    int n = ::poll(&p, 1, 500);
    if (n < 0 && errno != EINTR) return Error(std::string("poll: ") + std::strerror(errno));
    if (n <= 0) continue;
    ssize_t got = ::recv(s->get(), buf, sizeof buf, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return {};
    }
    if (got == 0) return {};
    in.append(buf, static_cast<size_t>(got));
    if (in.size() > kMaxEventBuffer) return Error("the event stream sent a block too large");
    if (!headRead) {
      size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      const int status = statusOf(in);
      if (status != 200) return Error("the event stream answered status " + std::to_string(status));
      // Bytes after the head may already hold events; they stay in the buffer and are taken in
      // this same round.
      in.erase(0, end + 4);
      headRead = true;
      if (onConnected) onConnected();
    }
    bool go = true;
    takeEvents(in, [&](const Event& ev) {
      // takeEvents hands over every complete block and cannot be halted, so after onEvent returns
      // false the rest of the batch is skipped here. Nameless events are comments, such as
      // keep-alives.
      if (go && !ev.name.empty()) go = onEvent(ev);
    });
    if (!go) return {};
  }
}

}  // namespace velora::apiclient
