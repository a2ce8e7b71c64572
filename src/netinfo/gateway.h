#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Default-gateway selection, shared by every platform, and the parsers of the Windows
// `route print` texts (pure, so they are tested here too).
namespace velora::netinfo {

// A default-route candidate.
struct cand {
  std::string gw;  // gateway address text
  int64_t metric = 0;

  bool operator==(const cand&) const = default;
};

// The gateway with the lowest metric; the earliest wins a tie. Empty for no candidates.
std::string bestGateway(const std::vector<cand>& cands);

// Each gateway once (with the metric of its first appearance), lowest metric first.
std::vector<std::string> orderCandidates(const std::vector<cand>& cands);

// The IPv4 default routes in the output of `route print 0.0.0.0`, in output order.
std::vector<cand> parseWinRoute4(std::string_view output);

// The best IPv6 default gateway in the output of `route print -6 ::/0`, a link-local one
// with its interface index as zone. Empty when there is none.
std::string parseWinRoute6(std::string_view output);

// addr with zone appended when addr is an IPv6 link-local address without one; addr
// unchanged when it is any other IPv6 address; empty when it is not an IPv6 address
// (IPv4 and IPv4-mapped addresses included).
std::string withZone(std::string_view addr, std::string_view zone);

// The platform's default routes, asked fresh each time.
std::vector<cand> defaultRoutes4();
std::string defaultGateway6();

}  // namespace velora::netinfo
