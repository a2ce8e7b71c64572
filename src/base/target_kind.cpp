/*
 * Translates between target kinds and their stored names, with one table serving both directions.
 * Most kinds match a name exactly, while App and Path names are a prefix followed by an id, which
 * parse() splits off and name() puts back. The anchor lookups take their addresses from the same
 * table, and the functions at the end build and read probe type and trace names.
 */
#include "base/target_kind.h"

#include "base/text.h"

namespace velora {
namespace {

using C = TargetKind::Class;

// The one table of stored kind names. App and Path names are prefixes to an id.
struct KindRow {
  C kindClass;
  std::string_view name;
  std::string_view v4;  // anchors only: the address in each family
  std::string_view v6;
};
// A new class needs a row here, because row() answers with the gateway's for one it cannot find.
constexpr KindRow kKinds[] = {
    {C::Gateway, "gateway", {}, {}},
    {C::ISPHop, "isp_hop", {}, {}},
    {C::DNSGoogle, "dns_google", "8.8.8.8", "2001:4860:4860::8888"},
    {C::DNSCF, "dns_cf", "1.1.1.1", "2606:4700:4700::1111"},
    {C::DNSQuad9, "dns_quad9", "9.9.9.9", "2620:fe::fe"},
    {C::TCPGoogle, "tcp_google", {}, {}},
    {C::TCPCF, "tcp_cf", {}, {}},
    {C::TCPQuad9, "tcp_quad9", {}, {}},
    {C::App, "app_", {}, {}},
    {C::Path, "path_", {}, {}},
};

// Indexed by the numeric value of ProbeType, so the order has to follow the enumerators.
constexpr std::string_view kProbeTypes[] = {"icmp", "tcp", "http"};
constexpr std::string_view kTracePrefix = "trace-";

const KindRow& row(C c) {
  for (const auto& r : kKinds)
    if (r.kindClass == c) return r;
  return kKinds[0];  // unreachable: every class has a row
}

}  // namespace

TargetKind TargetKind::app(std::string_view id) {
  TargetKind k(C::App);
  k.id_ = id;
  return k;
}

TargetKind TargetKind::path(std::string_view id) {
  TargetKind k(C::Path);
  k.id_ = id;
  return k;
}

std::optional<TargetKind> TargetKind::parse(std::string_view name) {
  for (const auto& r : kKinds) {
    if (r.kindClass == C::App || r.kindClass == C::Path) {
      // "app_web" gives App with the id "web"; a bare "app_" is accepted too, with an empty id.
      if (!startsWith(name, r.name)) continue;
      TargetKind k(r.kindClass);
      k.id_ = name.substr(r.name.size());
      return k;
    }
    if (name == r.name) return TargetKind(r.kindClass);
  }
  return std::nullopt;
}

std::string TargetKind::name() const {
  std::string out(row(class_).name);
  out += id_;
  return out;
}

bool TargetKind::isDNSAnchor() const {
  for (C c : kDNSAnchors)
    if (class_ == c) return true;
  return false;
}

std::string_view kindName(C c) {
  return row(c).name;
}

bool isKind(std::string_view name, C c) {
  if (c == C::App || c == C::Path) return startsWith(name, row(c).name);
  return name == row(c).name;
}

std::vector<std::string> kindNames(std::span<const C> classes) {
  std::vector<std::string> out;
  out.reserve(classes.size());
  for (C c : classes) out.emplace_back(kindName(c));
  return out;
}

std::string_view anchorAddr(C c, int family) {
  const auto& r = row(c);
  // Any family other than 6 reads the IPv4 column, and a kind without addresses gives an empty
  // view.
  return family == 6 ? r.v6 : r.v4;
}

bool isAnchorAddress(std::string_view addr) {
  // The comparison is of text, so an address matches only when spelled as in the table.
  for (C c : kDNSAnchors)
    if (addr == anchorAddr(c, 4) || addr == anchorAddr(c, 6)) return true;
  return false;
}

C tcpAnchorTarget(C c) {
  switch (c) {
    case C::TCPGoogle:
      return C::DNSGoogle;
    case C::TCPCF:
      return C::DNSCF;
    case C::TCPQuad9:
      return C::DNSQuad9;
    default:
      // A kind that is not a TCP anchor comes back unchanged.
      return c;
  }
}

std::string_view probeTypeName(ProbeType t) {
  return kProbeTypes[static_cast<size_t>(t)];
}

bool isProbeType(std::string_view name, ProbeType t) {
  return name == probeTypeName(t);
}

std::string tracePType(std::string_view proto) {
  std::string out(kTracePrefix);
  out += proto;
  return out;
}

std::string_view traceProto(std::string_view ptype) {
  // "trace-udp" gives "udp", and a name without the prefix comes back whole. The result points
  // into the argument's text, which has to outlive it.
  return startsWith(ptype, kTracePrefix) ? ptype.substr(kTracePrefix.size()) : ptype;
}

}  // namespace velora
