#pragma once

// What a measured destination is: the router, the ISP's first hop, one of the public
// anchors, a watched application or a traced path. The kind's name is the registry key
// and the text stored in the kind column of the targets table, so it is spelled here and
// nowhere else; the rest of the agent names kinds through this type.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velora {

class TargetKind {
 public:
  enum class Class : uint8_t {
    Gateway,
    ISPHop,
    DNSGoogle,
    DNSCF,
    DNSQuad9,
    TCPGoogle,
    TCPCF,
    TCPQuad9,
    App,   // app_<application id>
    Path,  // path_<path id>
  };

  // A kind without an id (an App or Path kind made this way has the empty id).
  constexpr TargetKind(Class c) : class_(c) {}  // NOLINT: a class is a kind
  static TargetKind app(std::string_view id);
  static TargetKind path(std::string_view id);
  // The kind a stored name stands for; empty for a name outside the table.
  static std::optional<TargetKind> parse(std::string_view name);

  Class kindClass() const { return class_; }
  const std::string& id() const { return id_; }
  // The name as registered and stored: "gateway", "dns_google", "app_mail" …
  std::string name() const;

  bool isApp() const { return class_ == Class::App; }
  bool isPath() const { return class_ == Class::Path; }
  // One of the three DNS resolver anchors that the internet is pinged and traced against.
  bool isDNSAnchor() const;

  bool operator==(const TargetKind&) const = default;

 private:
  Class class_;
  std::string id_;
};

// The stored name of a kind without an id.
std::string_view kindName(TargetKind::Class c);
// True when name is the stored name of a kind of that class (for App and Path: begins
// with its prefix).
bool isKind(std::string_view name, TargetKind::Class c);
// The stored names of several kinds, in the given order (for queries over many kinds).
std::vector<std::string> kindNames(std::span<const TargetKind::Class> classes);

// The public anchors, in the order every statistic visits them, and the TCP checks of the
// same resolvers.
inline constexpr TargetKind::Class kDNSAnchors[] = {
    TargetKind::Class::DNSGoogle, TargetKind::Class::DNSCF, TargetKind::Class::DNSQuad9};
inline constexpr TargetKind::Class kTCPAnchors[] = {
    TargetKind::Class::TCPGoogle, TargetKind::Class::TCPCF, TargetKind::Class::TCPQuad9};

// The address literal of a DNS anchor in one family (4 or 6); empty for any other kind.
std::string_view anchorAddr(TargetKind::Class c, int family);
// True for any of the DNS anchors' addresses in either family.
bool isAnchorAddress(std::string_view addr);
// The DNS anchor a TCP anchor connects to; the class itself for any other kind.
TargetKind::Class tcpAnchorTarget(TargetKind::Class c);

// How a watched application is checked, as its settings name it.
enum class ProbeType : uint8_t { ICMP, TCP, HTTP };
std::string_view probeTypeName(ProbeType t);
bool isProbeType(std::string_view name, ProbeType t);
// The probe type of a traced path: "trace-" and its protocol ("udp", "tcp", "icmp").
std::string tracePType(std::string_view proto);
// The protocol of a traced path's probe type; the text unchanged when it has no prefix.
std::string_view traceProto(std::string_view ptype);

}  // namespace velora
