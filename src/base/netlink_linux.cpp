#include "base/netlink_linux.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace velora::netlink {
namespace {

std::error_code sysErr(int e) {
  return {e, std::system_category()};
}

// Big enough for the largest datagram the kernel builds for a dump (it fills pages of
// up to 32 KiB), so that no answer is ever cut.
constexpr size_t kReceiveBuffer = 64 * 1024;

// The errno a kernel error code (0 or a negated errno) stands for. A code outside the
// kernel's range (MAX_ERRNO, 4095) is a message that is not what it claims to be.
int errnoOf(int32_t code) {
  return code < 0 && code >= -4095 ? -code : EBADMSG;
}

}  // namespace

std::span<const uint8_t> Message::payload() const {
  return bytes.size() >= NLMSG_HDRLEN ? bytes.subspan(NLMSG_HDRLEN) : bytes.subspan(0, 0);
}

Step walk(std::span<const uint8_t> b, uint32_t seq, uint32_t port, const MessageFn& fn) {
  Step step;
  while (b.size() >= NLMSG_HDRLEN) {
    nlmsghdr h{};
    std::memcpy(&h, b.data(), sizeof h);
    if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > b.size()) {
      step.done = true;
      step.error = sysErr(EBADMSG);
      return step;
    }
    Message m{h.nlmsg_type, b.subspan(0, h.nlmsg_len)};
    b = b.subspan(std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), b.size()));
    // The kernel repeats the request's sequence number and addresses its answer to the
    // requesting port (some families leave the port 0).
    if (h.nlmsg_seq != seq || (h.nlmsg_pid != port && h.nlmsg_pid != 0)) continue;
    if (h.nlmsg_type == NLMSG_NOOP) continue;
    if (h.nlmsg_flags & NLM_F_DUMP_INTR) step.interrupted = true;
    if (h.nlmsg_type == NLMSG_ERROR || h.nlmsg_type == NLMSG_DONE) {
      // An acknowledgement carries 0; the end of a dump may carry the dump's failure.
      int32_t code = 0;
      auto p = m.payload();
      step.done = true;
      if (p.size() < sizeof code) {
        step.error = sysErr(EBADMSG);
        return step;
      }
      std::memcpy(&code, p.data(), sizeof code);
      if (code < 0) step.error = sysErr(errnoOf(code));
      return step;
    }
    if (h.nlmsg_type == NLMSG_OVERRUN) {
      step.done = true;
      step.error = sysErr(ENOBUFS);
      return step;
    }
    fn(m);
  }
  // The kernel sends whole messages; a tail too short for a header is one cut short.
  if (!b.empty()) {
    step.done = true;
    step.error = sysErr(EBADMSG);
  }
  return step;
}

std::error_code Socket::open(int protocol, Duration timeout) {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol));
  if (!fd) return sysErr(errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
    return sysErr(errno);
  socklen_t len = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return sysErr(errno);
  fd_ = std::move(fd);
  port_ = local.nl_pid;
  timeout_ = timeout;
  return {};
}

std::error_code Socket::request(uint16_t type, uint16_t flags, std::span<const uint8_t> payload,
                                const MessageFn& fn) {
  if (!fd_) return sysErr(EBADF);
  // A fresh number per request keeps a late answer to an earlier one out of this one.
  if (seq_ == 0)
    seq_ = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const uint32_t seq = ++seq_;

  std::vector<uint8_t> msg(NLMSG_HDRLEN + payload.size());
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(msg.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
  h.nlmsg_seq = seq;
  h.nlmsg_pid = port_;
  std::memcpy(msg.data(), &h, sizeof h);
  if (!payload.empty()) std::memcpy(msg.data() + NLMSG_HDRLEN, payload.data(), payload.size());
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    if (::sendto(fd_.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) >= 0)
      break;
    if (errno != EINTR) return sysErr(errno);
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  bool interrupted = false;
  std::vector<uint8_t> buf(kReceiveBuffer);
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return sysErr(ETIMEDOUT);
    pollfd p{fd_.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return sysErr(errno);
    if (rc == 0) return sysErr(ETIMEDOUT);

    sockaddr_nl from{};
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd_.get(), &mh, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return sysErr(errno);
    if (mh.msg_flags & MSG_TRUNC) return sysErr(EMSGSIZE);
    // Only the kernel answers requests; anything another process sent to this port is
    // not part of the answer.
    if (from.nl_pid != 0) continue;
    Step s = walk(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), seq, port_, fn);
    interrupted = interrupted || s.interrupted;
    if (s.done) return s.error ? s.error : interrupted ? sysErr(EINTR) : std::error_code();
  }
}

std::error_code requestWhole(Socket& sock, uint16_t type, uint16_t flags,
                             std::span<const uint8_t> payload, const MessageFn& fn) {
  // A table that keeps changing faster than it can be read is rare; after a few tries the
  // caller gets the error rather than a mixed answer.
  constexpr int kAttempts = 3;
  std::error_code ec;
  for (int i = 0; i < kAttempts; ++i) {
    std::vector<std::vector<uint8_t>> held;
    ec = sock.request(type, flags, payload,
                      [&](const Message& m) { held.emplace_back(m.bytes.begin(), m.bytes.end()); });
    if (ec == std::errc::interrupted) continue;
    if (ec) return ec;
    for (const auto& bytes : held) {
      nlmsghdr h{};
      std::memcpy(&h, bytes.data(), sizeof h);
      fn(Message{h.nlmsg_type, bytes});
    }
    return {};
  }
  return ec;
}

Error sysError(std::string_view what, std::error_code ec) {
  return Error(std::string(what) + ": " + ec.message());
}

}  // namespace velora::netlink
