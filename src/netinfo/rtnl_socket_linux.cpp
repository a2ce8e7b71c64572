#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include "base/netlink_linux.h"
#include "netinfo/rtnl_linux.h"

namespace velora::netinfo::rtnl {
namespace {

// The kernel answers at once; a wait this long means something is wrong, and the callers
// would rather have no answer than hang their loop.
constexpr Duration kAnswerWithin = 2s;

// Sends one request and collects the messages of the kernel's answer, back to back, as
// the parsers take them.
Result<std::vector<uint8_t>> request(uint16_t type, uint16_t flags, std::span<const uint8_t> body) {
  netlink::Socket sock;
  if (auto ec = sock.open(NETLINK_ROUTE, kAnswerWithin)) return netlink::sysError("netlink", ec);
  std::vector<uint8_t> out;
  auto ec = netlink::requestWhole(sock, type, flags, body, [&](const netlink::Message& m) {
    out.insert(out.end(), m.bytes.begin(), m.bytes.end());
    out.resize(NLMSG_ALIGN(out.size()));
  });
  if (ec) return netlink::sysError("netlink", ec);
  return out;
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

template <class T>
std::span<const uint8_t> bytesOf(const T& v) {
  return {reinterpret_cast<const uint8_t*>(&v), sizeof v};
}

}  // namespace

Result<std::vector<uint8_t>> dump(uint16_t type, uint8_t family) {
  // Each request type has its own header; zeroes beyond the family select everything.
  if (type == RTM_GETLINK) {
    ifinfomsg m{};
    m.ifi_family = family;
    return request(type, NLM_F_DUMP, bytesOf(m));
  }
  rtmsg m{};
  m.rtm_family = family;
  return request(type, NLM_F_DUMP, bytesOf(m));
}

Result<std::vector<uint8_t>> getLink(int index) {
  ifinfomsg m{};
  m.ifi_family = AF_UNSPEC;
  m.ifi_index = index;
  return request(RTM_GETLINK, 0, bytesOf(m));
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
  return request(RTM_GETROUTE, 0, body);
}

}  // namespace velora::netinfo::rtnl
