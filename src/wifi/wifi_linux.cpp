// The Wi-Fi reader over nl80211 (generic netlink).
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "wifi/nl80211.h"
#include "wifi/wifi.h"

namespace velora::wifi {
namespace {

using MessageFn = std::function<void(std::string_view attrs)>;

// One generic-netlink socket; closed on every path.
class GenlSocket {
 public:
  GenlSocket() = default;
  GenlSocket(const GenlSocket&) = delete;
  GenlSocket& operator=(const GenlSocket&) = delete;
  ~GenlSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  // 0 or an errno value.
  int open() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
    if (fd_ < 0) return errno;
    // A reply that never comes must not hold the sampling loop.
    timeval tv{5, 0};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) return errno;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) return errno;
    return 0;
  }

  // Sends one request and hands the attributes of every reply message to fn. A dump runs
  // until its end marker, a single request until its acknowledgement. 0 or an errno value.
  int request(uint16_t family, uint8_t cmd, bool dump, const std::string& attrs,
              const MessageFn& fn) {
    const uint32_t seq = ++seq_;
    std::string msg(NLMSG_HDRLEN + GENL_HDRLEN, '\0');
    msg += attrs;
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(msg.size());
    h.nlmsg_type = family;
    h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (dump ? NLM_F_DUMP : 0);
    h.nlmsg_seq = seq;
    genlmsghdr g{};
    g.cmd = cmd;
    g.version = 1;
    std::memcpy(msg.data(), &h, sizeof h);
    std::memcpy(msg.data() + NLMSG_HDRLEN, &g, sizeof g);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0)
      return errno;

    std::vector<char> buf(64 * 1024);
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN ? ETIMEDOUT : errno;
      }
      size_t left = static_cast<size_t>(n);
      const char* p = buf.data();
      while (left >= NLMSG_HDRLEN) {
        nlmsghdr r;
        std::memcpy(&r, p, sizeof r);
        if (r.nlmsg_len < NLMSG_HDRLEN || r.nlmsg_len > left) return EBADMSG;
        std::string_view body(p + NLMSG_HDRLEN, r.nlmsg_len - NLMSG_HDRLEN);
        size_t step = NLMSG_ALIGN(r.nlmsg_len);
        p += step < left ? step : left;
        left -= step < left ? step : left;
        if (r.nlmsg_seq != seq) continue;
        if (r.nlmsg_type == NLMSG_ERROR || r.nlmsg_type == NLMSG_DONE) {
          int code = 0;
          if (body.size() >= sizeof code) std::memcpy(&code, body.data(), sizeof code);
          // An acknowledgement carries 0; the end of a dump may carry its failure.
          if (code < 0) return -code;
          if (r.nlmsg_type == NLMSG_DONE || !dump) return 0;
          continue;
        }
        if (body.size() >= GENL_HDRLEN) fn(body.substr(GENL_HDRLEN));
      }
    }
  }

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
};

Error openFailed(int code) {
  return Error(fmt::format("wlan: open failed ({}) — no Wi-Fi service?", code));
}

}  // namespace

Result<Link> Read() {
  GenlSocket sock;
  if (int e = sock.open()) return openFailed(e);

  // No nl80211 family means the kernel has no Wi-Fi support at all.
  std::optional<uint16_t> family;
  int e = sock.request(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, false,
                       nl::AttrWriter().str(CTRL_ATTR_FAMILY_NAME, NL80211_GENL_NAME).bytes(),
                       [&](std::string_view a) { family = nl::parseFamilyID(a); });
  if (e) return openFailed(e);
  if (!family) return openFailed(ENOENT);

  std::vector<nl::Interface> ifaces;
  e = sock.request(*family, NL80211_CMD_GET_INTERFACE, true, {}, [&](std::string_view a) {
    if (auto i = nl::parseInterface(a)) ifaces.push_back(std::move(*i));
  });
  if (e) return Error(fmt::format("wlan: enum failed ({})", e));

  for (const auto& iface : ifaces) {
    if (!iface.isStation()) continue;
    const std::string ifAttr = nl::AttrWriter().u32(NL80211_ATTR_IFINDEX, iface.ifindex).bytes();

    // The associated entry of the scan results is the connection; an interface that is
    // down, gone or not associated has none and simply reads as not connected.
    std::optional<nl::Bss> bss;
    e = sock.request(*family, NL80211_CMD_GET_SCAN, true, ifAttr, [&](std::string_view a) {
      auto b = nl::parseScanEntry(a);
      if (b && b->associated && !bss) bss = std::move(*b);
    });
    if (e || !bss) continue;

    nl::AttrWriter staReq;
    staReq.u32(NL80211_ATTR_IFINDEX, iface.ifindex)
        .put(NL80211_ATTR_MAC, std::string_view(reinterpret_cast<const char*>(bss->mac), 6));
    nl::Station sta;
    e = sock.request(*family, NL80211_CMD_GET_STATION, false, staReq.bytes(),
                     [&](std::string_view a) { sta = nl::parseStation(a); });
    if (e) return Error(fmt::format("wlan: query connection failed ({})", e));

    // Drivers that keep no survey leave the noise unreported.
    std::vector<nl::Survey> surveys;
    (void)sock.request(*family, NL80211_CMD_GET_SURVEY, true, ifAttr, [&](std::string_view a) {
      if (auto s = nl::parseSurvey(a)) surveys.push_back(*s);
    });
    return nl::buildLink(iface, *bss, sta, surveys);
  }
  return Link{};
}

}  // namespace velora::wifi
