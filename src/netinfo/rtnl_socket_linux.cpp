#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "netinfo/fd_linux.h"
#include "netinfo/rtnl_linux.h"

namespace velora::netinfo::rtnl {
namespace {

Error sysError(const char* what) {
  return Error(std::string("netlink: ") + what + ": " + std::strerror(errno));
}

uint32_t nextSeq() {
  static std::atomic<uint32_t> seq{static_cast<uint32_t>(::getpid()) << 12};
  return ++seq;
}

// Sends one request and collects the kernel's answer to it: every message up to
// NLMSG_DONE for a dump, the first message otherwise.
Result<std::vector<uint8_t>> request(uint16_t type, uint16_t flags, const void* body,
                                     size_t bodyLen, bool isDump) {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd.valid()) return sysError("socket");
  // The kernel answers at once; a wait this long means something is wrong, and the
  // callers would rather have no answer than hang their loop.
  timeval tv{2, 0};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return sysError("setsockopt");

  uint32_t seq = nextSeq();
  std::vector<uint8_t> req(NLMSG_SPACE(bodyLen));
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(bodyLen));
  h.nlmsg_type = type;
  h.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  h.nlmsg_seq = seq;
  std::memcpy(req.data(), &h, sizeof h);
  std::memcpy(req.data() + NLMSG_HDRLEN, body, bodyLen);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), req.data(), h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return sysError("send");

  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd.get(), &msg, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("receive");
    if (msg.msg_flags & MSG_TRUNC) return Error("netlink: answer truncated");
    // Keep only the messages that answer this request; parsing comes later.
    size_t off = 0;
    bool done = false;
    while (off + sizeof(nlmsghdr) <= static_cast<size_t>(n)) {
      nlmsghdr m{};
      std::memcpy(&m, buf.data() + off, sizeof m);
      if (m.nlmsg_len < sizeof m || off + m.nlmsg_len > static_cast<size_t>(n))
        return Error("netlink: truncated message");
      if (m.nlmsg_seq == seq) {
        out.insert(out.end(), buf.begin() + static_cast<long>(off),
                   buf.begin() + static_cast<long>(off + m.nlmsg_len));
        out.resize(NLMSG_ALIGN(out.size()));
        if (!isDump || m.nlmsg_type == NLMSG_DONE || m.nlmsg_type == NLMSG_ERROR) done = true;
      }
      off += NLMSG_ALIGN(m.nlmsg_len);
    }
    if (done) return out;
  }
}

void putAttr(std::vector<uint8_t>& body, uint16_t type, const void* data, size_t len) {
  rtattr a{};
  a.rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
  a.rta_type = type;
  size_t at = body.size();
  body.resize(at + RTA_SPACE(len));
  std::memcpy(body.data() + at, &a, sizeof a);
  std::memcpy(body.data() + at + RTA_LENGTH(0), data, len);
}

}  // namespace

Result<std::vector<uint8_t>> dump(uint16_t type, uint8_t family) {
  // Each request type has its own header; zeroes beyond the family select everything.
  unsigned char body[sizeof(rtmsg) > sizeof(ifinfomsg) ? sizeof(rtmsg) : sizeof(ifinfomsg)] = {};
  size_t len = type == RTM_GETLINK ? sizeof(ifinfomsg) : sizeof(rtmsg);
  body[0] = family;
  return request(type, NLM_F_DUMP, body, len, true);
}

Result<std::vector<uint8_t>> getLink(int index) {
  ifinfomsg m{};
  m.ifi_family = AF_UNSPEC;
  m.ifi_index = index;
  return request(RTM_GETLINK, 0, &m, sizeof m, false);
}

Result<std::vector<uint8_t>> getRoute(std::span<const uint8_t> dst, int oif) {
  if (dst.size() != 4 && dst.size() != 16) return Error("netlink: bad destination");
  rtmsg m{};
  m.rtm_family = dst.size() == 4 ? AF_INET : AF_INET6;
  m.rtm_dst_len = static_cast<unsigned char>(dst.size() * 8);
  std::vector<uint8_t> body(NLMSG_ALIGN(sizeof m));
  std::memcpy(body.data(), &m, sizeof m);
  putAttr(body, RTA_DST, dst.data(), dst.size());
  if (oif > 0) {
    uint32_t o = static_cast<uint32_t>(oif);
    putAttr(body, RTA_OIF, &o, sizeof o);
  }
  return request(RTM_GETROUTE, 0, body.data(), body.size(), false);
}

}  // namespace velora::netinfo::rtnl
