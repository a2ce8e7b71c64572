#include "testserver/udp_echo.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "testserver/net.h"
#include "udpprobe/wire.h"

namespace velora::testserver {
namespace {

// A token bucket per source address. A bucket that has refilled to its burst is the same
// as no bucket, so it is forgotten without loss; buckets still refilling are never dropped.
class RateLimit {
 public:
  RateLimit(int perSecond, size_t maxSources) : rate_(perSecond), max_(maxSources) {}

  bool allow(const std::string& source) {
    auto now = std::chrono::steady_clock::now();
    const double burst = 2.0 * rate_;
    auto it = buckets_.find(source);
    if (it == buckets_.end()) {
      if (buckets_.size() >= max_) {
        // At most one sweep a second: a flood of new sources must not make every datagram
        // walk the whole table.
        if (now - lastSweep_ >= std::chrono::seconds(1)) {
          lastSweep_ = now;
          std::erase_if(buckets_, [&](auto& kv) { return refilled(kv.second, now) >= burst; });
        }
        if (buckets_.size() >= max_) return false;
      }
      it = buckets_.emplace(source, Bucket{burst, now}).first;
    }
    Bucket& b = it->second;
    b.tokens = refilled(b, now);
    b.at = now;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point at;
  };
  double refilled(const Bucket& b, std::chrono::steady_clock::time_point now) const {
    double secs = std::chrono::duration<double>(now - b.at).count();
    return std::min(2.0 * rate_, b.tokens + secs * rate_);
  }
  int rate_;
  size_t max_;
  std::chrono::steady_clock::time_point lastSweep_{};
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace

bool answerableSource(const sockaddr_storage& from, int ownPort) {
  int port = 0;
  if (from.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
    uint32_t ip = ntohl(a->sin_addr.s_addr);
    port = ntohs(a->sin_port);
    if (ip == 0 || ip == 0xFFFFFFFF || (ip >> 28) == 0xE) return false;
  } else if (from.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
    const in6_addr& ip = a->sin6_addr;
    port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_UNSPECIFIED(&ip) || IN6_IS_ADDR_MULTICAST(&ip)) return false;
    if (IN6_IS_ADDR_V4MAPPED(&ip)) {
      sockaddr_storage v4{};
      auto* b = reinterpret_cast<sockaddr_in*>(&v4);
      b->sin_family = AF_INET;
      b->sin_port = a->sin6_port;
      std::memcpy(&b->sin_addr, &ip.s6_addr[12], 4);
      return answerableSource(v4, ownPort);
    }
  } else {
    return false;
  }
  return port >= 1024 && port != ownPort;
}

UdpEcho::~UdpEcho() {
  stop();
}

Result<int> UdpEcho::start(const std::vector<std::string>& addrs, int port) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return Error(std::string("eventfd: ") + std::strerror(errno));
  for (const auto& a : addrs) {
    auto fd = bindSocket(a, port, SOCK_DGRAM);
    if (!fd) {
      stop();
      return fd.error();
    }
    int one = 1;
    // Which of the host's addresses each probe was sent to (both families on "::").
    setsockopt(*fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    if (a.find(':') != std::string::npos)
      setsockopt(*fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    fds_.push_back(*fd);
    if (port == 0) port = boundPort(*fd);
  }
  for (int fd : fds_) threads_.emplace_back([this, fd] { loop(fd); });
  return port;
}

void UdpEcho::loop(int fd) {
  RateLimit limit(perSecond_, maxSources_);
  const int ownPort = boundPort(fd);
  uint8_t buf[2048];
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    sockaddr_storage from{};
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) continue;
    std::string addr;
    (void)peerText(from, addr);
    // A datagram cut short by the buffer is no probe either (MSG_TRUNC).
    if ((msg.msg_flags & MSG_TRUNC) || !udpprobe::isProbe(buf, static_cast<size_t>(n)) ||
        !answerableSource(from, ownPort) || !limit.allow(addr)) {
      ++ignored_;
      continue;
    }
    // Answer from the address the probe was sent to: a host with several addresses would
    // otherwise reply from whichever its routes prefer, and the prober's connected socket
    // drops a reply from anyone but its server.
    alignas(cmsghdr) char reply[256];
    msghdr out{};
    out.msg_name = &from;
    out.msg_namelen = msg.msg_namelen;
    iovec oiov{buf, static_cast<size_t>(n)};
    out.msg_iov = &oiov;
    out.msg_iovlen = 1;
    size_t used = 0;
    auto put = [&](int level, int type, const void* value, size_t len) {
      auto* oc = reinterpret_cast<cmsghdr*>(reply + used);
      oc->cmsg_level = level;
      oc->cmsg_type = type;
      oc->cmsg_len = CMSG_LEN(len);
      std::memcpy(CMSG_DATA(oc), value, len);
      used += CMSG_SPACE(len);
    };
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        in_pktinfo src{};
        src.ipi_spec_dst = pi.ipi_addr;
        put(IPPROTO_IP, IP_PKTINFO, &src, sizeof src);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        put(IPPROTO_IPV6, IPV6_PKTINFO, &pi, sizeof pi);
      }
    }
    if (used > 0) {
      out.msg_control = reply;
      out.msg_controllen = used;
    }
    ::sendmsg(fd, &out, MSG_DONTWAIT);
    ++echoed_;
  }
}

void UdpEcho::stop() {
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  for (auto& t : threads_) t.join();
  threads_.clear();
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  if (wake_ >= 0) ::close(wake_);
  wake_ = -1;
}

}  // namespace velora::testserver
