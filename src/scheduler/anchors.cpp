#include "scheduler/anchors.h"

#include <arpa/inet.h>

#include <atomic>

#include "netinfo/netinfo.h"

namespace velora::scheduler {
namespace {

struct Row {
  const char* kind;
  const char* v4;
  const char* v6;
};
constexpr Row kTable[] = {
    {"dns_google", "8.8.8.8", "2001:4860:4860::8888"},
    {"dns_cf", "1.1.1.1", "2606:4700:4700::1111"},
    {"dns_quad9", "9.9.9.9", "2620:fe::fe"},
};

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
  for (const auto& r : kTable) out.push_back({r.kind, family == 6 ? r.v6 : r.v4});
  return out;
}

std::vector<Anchor> anchors() {
  return anchorsFor(currentFamily());
}

std::string AnchorAddr(std::string_view kind) {
  for (const auto& a : anchors())
    if (a.kind == kind) return a.addr;
  return "";
}

std::string AnchorIP() {
  return AnchorAddr("dns_google");
}

bool isAnchorAddr(std::string_view addr) {
  for (const auto& r : kTable)
    if (addr == r.v4 || addr == r.v6) return true;
  return false;
}

const std::vector<TCPAnchor>& tcpAnchors() {
  static const std::vector<TCPAnchor> t = {
      {"tcp_google", "dns_google"}, {"tcp_cf", "dns_cf"}, {"tcp_quad9", "dns_quad9"}};
  return t;
}

std::string pickIP(const std::vector<std::string>& addrs, int family) {
  for (const auto& a : addrs)
    if (isV4(a) == (family != 6)) return a;
  return addrs.empty() ? "" : addrs.front();
}

}  // namespace velora::scheduler
