#pragma once

// Strips what identifies this computer and its home network from a report before it is
// posted publicly: the host name and private addresses go, public addresses (the ISP's
// routers) stay, because they are the evidence.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velora::report {

// An IPv6 network: the address with the bits past the prefix cleared.
struct IPv6Prefix {
  std::array<uint8_t, 16> addr{};
  int bits = 56;

  bool contains(const std::array<uint8_t, 16>& a) const;
  bool operator==(const IPv6Prefix&) const = default;
};

// The /56 of a global, non-private IPv6 address; nothing for any other address.
bool ownPrefixOf(const std::array<uint8_t, 16>& a, IPv6Prefix& out);

// The networks of this computer's own public IPv6 addresses (each address's /56); empty
// when the interface list cannot be read.
std::vector<IPv6Prefix> ownIPv6Prefixes();

// This computer's host name; empty when it cannot be read.
std::string hostName();

// What a report hides when asked to: this computer's name and the addresses of its own
// networks. The report applies it to its data (the machine line, titles, details, names,
// addresses) before any of it becomes markup, so no word of the document's own is touched.
struct Hiding {
  std::string host;
  std::vector<IPv6Prefix> prefixes;
};

// This computer's host name and prefixes.
Hiding thisComputer();

// One text of the report's data with, in this order: the host name (at least 3 bytes, in
// any case, standing alone rather than inside a longer name or word) replaced by "this
// computer"; private IPv4 and IPv6 addresses by "private address"; and IPv6 addresses
// inside one of prefixes by "your network's IPv6 address".
std::string anonymizeWith(std::string_view text, std::string_view host,
                          const std::vector<IPv6Prefix>& prefixes);
inline std::string anonymizeWith(std::string_view text, const Hiding& h) {
  return anonymizeWith(text, h.host, h.prefixes);
}

// What the machine line names when the report hides this computer.
inline constexpr const char* kThisComputer = "this computer";

}  // namespace velora::report
