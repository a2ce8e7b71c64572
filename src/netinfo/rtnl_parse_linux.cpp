#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "netinfo/rtnl_linux.h"

namespace velora::netinfo::rtnl {
namespace {

using Bytes = std::span<const uint8_t>;

// Reads a fixed header from possibly unaligned bytes; false when too short.
template <class T>
bool read(Bytes b, T& out) {
  if (b.size() < sizeof(T)) return false;
  std::memcpy(&out, b.data(), sizeof(T));
  return true;
}

uint32_t u32(Bytes b) {
  uint32_t v = 0;
  read(b, v);
  return v;
}

// A name the kernel holds (an interface's, a link kind's): bytes up to the first NUL, as
// valid UTF-8 and bounded.
std::string str(Bytes b) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  return validUtf8(s.substr(0, s.find('\0')), 64);
}

std::string addrText(uint8_t family, Bytes b) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET && b.size() == 4) return inet_ntop(AF_INET, b.data(), buf, sizeof buf);
  if (family == AF_INET6 && b.size() == 16) return inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  return {};
}

// Calls fn(type, payload) for each attribute; stops at the first malformed one, since
// nothing after it can be framed.
template <class Fn>
void eachAttr(Bytes b, Fn fn) {
  while (b.size() >= sizeof(rtattr)) {
    rtattr a{};
    read(b, a);
    if (a.rta_len < sizeof(rtattr) || a.rta_len > b.size()) return;
    fn(static_cast<unsigned>(a.rta_type & NLA_TYPE_MASK),
       b.subspan(RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0)));
    b = b.subspan(std::min<size_t>(RTA_ALIGN(a.rta_len), b.size()));
  }
}

// The text of a kernel error code (a negated errno). A code outside the kernel's range
// (MAX_ERRNO, 4095) is a message that is not what it claims to be.
std::string errorText(int32_t code) {
  return std::strerror(code < 0 && code >= -4095 ? -code : EBADMSG);
}

// Calls fn(type, payload) for each message up to NLMSG_DONE. A truncated message or an
// error the kernel reports fails the whole answer: a half-read table would give wrong
// gateways.
template <class Fn>
Error eachMessage(Bytes b, Fn fn) {
  while (b.size() >= sizeof(nlmsghdr)) {
    nlmsghdr h{};
    read(b, h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > b.size())
      return Error("netlink: truncated message");
    Bytes payload =
        b.subspan(NLMSG_HDRLEN, h.nlmsg_len - std::min<size_t>(NLMSG_HDRLEN, h.nlmsg_len));
    if (h.nlmsg_type == NLMSG_DONE) {
      int32_t err = 0;
      if (read(payload, err) && err < 0) return Error("netlink: " + errorText(err));
      return {};
    }
    if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr e{};
      if (!read(payload, e)) return Error("netlink: truncated message");
      if (e.error != 0) return Error("netlink: " + errorText(e.error));
    } else if (h.nlmsg_type != NLMSG_NOOP) {
      fn(h.nlmsg_type, payload);
    }
    b = b.subspan(std::min<size_t>(NLMSG_ALIGN(h.nlmsg_len), b.size()));
  }
  return {};
}

}  // namespace

Result<std::vector<Route>> parseRoutes(Bytes bytes) {
  std::vector<Route> out;
  Error err = eachMessage(bytes, [&](uint16_t type, Bytes p) {
    rtmsg m{};
    if (type != RTM_NEWROUTE || !read(p, m)) return;
    Route r;
    r.family = m.rtm_family;
    r.dstLen = m.rtm_dst_len;
    r.type = m.rtm_type;
    r.table = m.rtm_table;
    Bytes multipath;
    eachAttr(p.subspan(std::min<size_t>(NLMSG_ALIGN(sizeof m), p.size())),
             [&](unsigned t, Bytes v) {
               switch (t) {
                 case RTA_DST:
                   r.dst = addrText(r.family, v);
                   break;
                 case RTA_GATEWAY:
                   r.gateway = addrText(r.family, v);
                   break;
                 case RTA_OIF:
                   r.oif = static_cast<int>(u32(v));
                   break;
                 case RTA_PRIORITY:
                   r.metric = u32(v);
                   break;
                 case RTA_TABLE:
                   r.table = u32(v);
                   break;
                 case RTA_MULTIPATH:
                   multipath = v;
                   break;
                 default:
                   break;
               }
             });
    if (multipath.empty()) {
      out.push_back(std::move(r));
      return;
    }
    while (multipath.size() >= sizeof(rtnexthop)) {
      rtnexthop nh{};
      read(multipath, nh);
      if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > multipath.size()) break;
      Route hop = r;
      hop.oif = nh.rtnh_ifindex;
      hop.gateway.clear();
      eachAttr(multipath.subspan(RTNH_LENGTH(0), nh.rtnh_len - RTNH_LENGTH(0)),
               [&](unsigned t, Bytes v) {
                 if (t == RTA_GATEWAY) hop.gateway = addrText(r.family, v);
               });
      out.push_back(std::move(hop));
      multipath = multipath.subspan(std::min<size_t>(RTNH_ALIGN(nh.rtnh_len), multipath.size()));
    }
  });
  if (err) return err;
  return out;
}

Result<std::vector<Link>> parseLinks(Bytes bytes) {
  std::vector<Link> out;
  Error err = eachMessage(bytes, [&](uint16_t type, Bytes p) {
    ifinfomsg m{};
    if (type != RTM_NEWLINK || !read(p, m)) return;
    Link l;
    l.index = m.ifi_index;
    l.type = m.ifi_type;
    l.flags = m.ifi_flags;
    eachAttr(p.subspan(std::min<size_t>(NLMSG_ALIGN(sizeof m), p.size())),
             [&](unsigned t, Bytes v) {
               if (t == IFLA_IFNAME) l.name = str(v);
               if (t == IFLA_LINKINFO)
                 eachAttr(v, [&](unsigned it, Bytes iv) {
                   if (it == IFLA_INFO_KIND) l.kind = str(iv);
                 });
             });
    out.push_back(std::move(l));
  });
  if (err) return err;
  return out;
}

}  // namespace velora::netinfo::rtnl
