/*
 * Gives the addresses the internet is measured against and picks one address by family. anchors()
 * and the AnchorAddr lookups ask for the current family on each call, through one replaceable
 * function pointer, so two calls can answer from different families.
 */
#include "scheduler/anchors.h"

#include <atomic>

#include "base/ip.h"
#include "netinfo/netinfo.h"

namespace velora::scheduler {
namespace {

int defaultFamily() {
  return netinfo::InternetFamily();
}
// Never null, since setFamilySource puts the default in its place, so currentFamily can call it
// unchecked.
std::atomic<int (*)()> familySource{&defaultFamily};

bool isV4(const std::string& a) {
  auto ip = IPAddr::parse(a);
  return ip && ip->to4();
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
  return isAnchorAddress(addr);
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
  // Any family but 6 is treated as 4. Text that does not parse counts as not IPv4, so it can be
  // returned for 6.
  for (const auto& a : addrs)
    if (isV4(a) == (family != 6)) return a;
  return addrs.empty() ? "" : addrs.front();
}

}  // namespace velora::scheduler
