#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velora {

// An IP address as a value: 4 bytes, 16 bytes, or empty (no address). An IPv6 address
// may carry its zone (the interface a link-local address belongs to, "eth0" or "7"), so
// that the address alone says where a probe to it must leave.
class IPAddr {
 public:
  IPAddr() = default;
  // 4 or 16 bytes; any other length gives the empty address. The zone is kept only for
  // an IPv6 address (not IPv4-mapped).
  explicit IPAddr(std::span<const uint8_t> bytes, std::string_view zone = {});
  static IPAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  // An IPv4 or IPv6 literal, optionally followed by "%" and a zone; no name look-up and no
  // white space. IPv4 text gives 4 bytes, IPv6 text (IPv4-mapped included) 16 bytes. A
  // zone after an IPv4 address is accepted and dropped. Nothing for any other text.
  static std::optional<IPAddr> parse(std::string_view text);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> bytes() const { return {b_.data(), size_}; }
  const std::string& zone() const { return zone_; }

  // The four IPv4 bytes of a 4-byte or an IPv4-mapped address.
  std::optional<std::array<uint8_t, 4>> to4() const;
  // The 16-byte form (IPv4 as IPv4-mapped); empty stays empty. Keeps the zone.
  IPAddr to16() const;
  // The same address without its zone.
  IPAddr withoutZone() const;
  // True for a 16-byte address that is not IPv4-mapped.
  bool is6() const { return size_ == 16 && !to4(); }
  // 169.254/16 and fe80::/10.
  bool isLinkLocalUnicast() const;
  bool isLoopback() const;

  // The standard text form: dotted IPv4 for 4-byte and IPv4-mapped addresses, RFC 5952
  // IPv6 otherwise followed by "%" and the zone when there is one, "<nil>" for the empty
  // address (as log lines print it). parse(text()) gives the address back.
  std::string text() const;
  // text() without the zone.
  std::string addrText() const;

  // Equal when both are the same address with the same zone, whatever their lengths
  // (1.2.3.4 equals ::ffff:1.2.3.4).
  bool operator==(const IPAddr& o) const;

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t size_ = 0;
  std::string zone_;
};

// A destination as the user types it after any scheme: "example.com:8443",
// "[2001:db8::1]:8443", "[2001:db8::1]", "2001:db8::1" or "example.com". host is the
// name or address to look up (brackets gone), port the text after its colon (empty when
// there is none). Colons in a host without brackets make it an IPv6 literal, never a
// host and a port.
struct HostAndPort {
  std::string host;
  std::string port;
};
HostAndPort splitHostAndPort(std::string_view text);

// A port number 1–65535 written in decimal digits only; 0 for anything else.
int portNumber(std::string_view text);

}  // namespace velora

template <>
struct fmt::formatter<velora::IPAddr> : fmt::formatter<std::string_view> {
  auto format(const velora::IPAddr& ip, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ip.text(), ctx);
  }
};
