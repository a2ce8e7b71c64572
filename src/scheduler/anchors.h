#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/target_kind.h"

namespace velora::scheduler {

// The public resolvers the agent measures the internet against.
struct Anchor {
  TargetKind kind;
  std::string addr;
};

// The anchor table of one family (4 or 6), in table order.
std::vector<Anchor> anchorsFor(int family);
// The anchor table of the family the internet is measured over now.
std::vector<Anchor> anchors();
// The address text of an anchor kind in the current family's table; empty when unknown.
std::string AnchorAddr(TargetKind::Class kind);
std::string AnchorAddr(std::string_view kind);
// The primary anchor (dns_google) of the current family.
std::string AnchorIP();
// True for any of the six anchor addresses of either family.
bool isAnchorAddr(std::string_view addr);
inline bool IsAnchorAddr(std::string_view addr) {
  return isAnchorAddr(addr);
}

// The TCP anchor kinds and the DNS anchor each one connects to.
struct TCPAnchor {
  TargetKind kind;
  TargetKind dnsKind;
};
const std::vector<TCPAnchor>& tcpAnchors();

// The first address of the given family (IPv4 or IPv4-mapped for 4, anything else for
// 6); failing that the first address; empty for an empty list.
std::string pickIP(const std::vector<std::string>& addrs, int family);

// Sets where the current family comes from (the system's routes by default; nullptr
// restores that). Tests use it.
void setFamilySource(int (*family)());
int currentFamily();

}  // namespace velora::scheduler
