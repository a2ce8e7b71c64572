#include "scheduler/anchors.h"

#include <arpa/inet.h>

#include <atomic>

#include "netinfo/netinfo.h"

namespace velora::scheduler {
namespace {

int defaultFamily() {
  return netinfo::InternetFamily();
}
std::atomic<int (*)()> familySource{&defaultFamily};

bool isV4(const std::string& a) {
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return true;
  in6_addr v6{};
  auto plain = a.substr(0, a.find('%'));
  return inet_pton(AF_INET6, plain.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6);
}

}  // namespace

void setFamilySource(int (*family)()) {
  familySource = family ? family : &defaultFamily;
}
int currentFamily() {
  return familySource.load()();
}

std::vector<Anchor> anchorsFor(int family) {
  std::vector<Anchor> out;
  for (auto c : kDNSAnchors) out.push_back({c, std::string(anchorAddr(c, family))});
  return out;
}

std::vector<Anchor> anchors() {
  return anchorsFor(currentFamily());
}

std::string AnchorAddr(TargetKind::Class kind) {
  return std::string(anchorAddr(kind, currentFamily()));
}

std::string AnchorAddr(std::string_view kind) {
  auto k = TargetKind::parse(kind);
  return k ? AnchorAddr(k->kindClass()) : "";
}

std::string AnchorIP() {
  return AnchorAddr(TargetKind::Class::DNSGoogle);
}

bool isAnchorAddr(std::string_view addr) {
  for (auto c : kDNSAnchors)
    if (addr == anchorAddr(c, 4) || addr == anchorAddr(c, 6)) return true;
  return false;
}

const std::vector<TCPAnchor>& tcpAnchors() {
  static const std::vector<TCPAnchor> t = [] {
    std::vector<TCPAnchor> out;
    for (auto c : kTCPAnchors) out.push_back({c, tcpAnchorTarget(c)});
    return out;
  }();
  return t;
}

std::string pickIP(const std::vector<std::string>& addrs, int family) {
  for (const auto& a : addrs)
    if (isV4(a) == (family != 6)) return a;
  return addrs.empty() ? "" : addrs.front();
}

}  // namespace velora::scheduler
