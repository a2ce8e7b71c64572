// The routing state as the IP Helper and the socket layer report it.
// Winsock's headers come before anything that includes windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "base/sockaddr.h"
#include "base/wintext.h"
#include "netinfo/gateway.h"
#include "netinfo/iftable.h"
#include "netinfo/local.h"
#include "netinfo/path.h"

namespace velora::netinfo {
namespace {

// The adapter list with its unicast addresses; empty when the system would not give it.
std::unique_ptr<char[]> adapters() {
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  // The list may grow between the sizing call and the reading one.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto buf = std::make_unique<char[]>(size);
    ULONG rc = GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()), &size);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_BUFFER_OVERFLOW) return nullptr;
  }
  return nullptr;
}

// The interfaces' own metrics, which the system adds to their routes' metrics. Read from
// the adapter list rather than GetIpInterfaceEntry, which Wine lacks.
std::map<NET_IFINDEX, int64_t> interfaceMetrics(ADDRESS_FAMILY family) {
  std::map<NET_IFINDEX, int64_t> out;
  auto list = adapters();
  if (!list) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(list.get()); a; a = a->Next) {
    if (family == AF_INET && a->IfIndex != 0) out[a->IfIndex] = a->Ipv4Metric;
    if (family == AF_INET6 && a->Ipv6IfIndex != 0) out[a->Ipv6IfIndex] = a->Ipv6Metric;
  }
  return out;
}

// The route table of one family (AF_INET or AF_INET6), in table order; empty when the
// system would not give it.
std::vector<RouteRow> routeRows(ADDRESS_FAMILY family) {
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  if (GetIpForwardTable2(family, &table) != NO_ERROR || table == nullptr) return {};
  std::unique_ptr<MIB_IPFORWARD_TABLE2, decltype(&FreeMibTable)> guard(table, &FreeMibTable);
  std::optional<std::map<NET_IFINDEX, int64_t>> ifMetrics;
  std::vector<RouteRow> out;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& r = table->Table[i];
    RouteRow row;
    row.ifIndex = r.InterfaceIndex;
    row.prefixLength = r.DestinationPrefix.PrefixLength;
    row.nextHop = ipOf(reinterpret_cast<const sockaddr*>(&r.NextHop)).addrText();
    row.metric = r.Metric;
    // Only default routes are ranked, so only a table with one asks for the metrics.
    if (row.prefixLength == 0) {
      if (!ifMetrics) ifMetrics = interfaceMetrics(family);
      if (auto it = ifMetrics->find(r.InterfaceIndex); it != ifMetrics->end())
        row.metric += it->second;
    }
    out.push_back(std::move(row));
  }
  return out;
}

// GetIfEntry2Ex is looked up rather than linked: the compiler's headers do not declare
// it, and a system without it then only loses the adapter details.
using GetIfEntry2ExFn = NETIO_STATUS(WINAPI*)(int level, PMIB_IF_ROW2 row);
constexpr int kMibIfEntryNormal = 0;

GetIfEntry2ExFn getIfEntry2Ex() {
  static const GetIfEntry2ExFn fn = [] {
    HMODULE m = GetModuleHandleW(L"iphlpapi.dll");
    if (!m) m = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return m ? reinterpret_cast<GetIfEntry2ExFn>(
                   reinterpret_cast<void*>(GetProcAddress(m, "GetIfEntry2Ex")))
             : nullptr;
  }();
  return fn;
}

std::optional<IfRow> ifRow(int index) {
  auto fn = getIfEntry2Ex();
  if (!fn || index <= 0) return std::nullopt;
  auto row = std::make_unique<MIB_IF_ROW2>();
  std::memset(row.get(), 0, sizeof *row);
  row->InterfaceIndex = static_cast<NET_IFINDEX>(index);
  if (fn(kMibIfEntryNormal, row.get()) != NO_ERROR) return std::nullopt;
  return IfRow{index, static_cast<uint32_t>(row->Type),
               row->InterfaceAndOperStatusFlags.HardwareInterface != 0};
}

std::vector<int> defaultRouteIfIndexes(bool v6) {
  return defaultIfIndexes(routeRows(v6 ? AF_INET6 : AF_INET));
}

bool sameAddress(const sockaddr* a, const SockAddr& b) {
  if (!a || a->sa_family != b.family()) return false;
  if (a->sa_family == AF_INET)
    return std::memcmp(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr,
                       &reinterpret_cast<const sockaddr_in*>(b.get())->sin_addr,
                       sizeof(in_addr)) == 0;
  auto* x = reinterpret_cast<const sockaddr_in6*>(a);
  auto* y = reinterpret_cast<const sockaddr_in6*>(b.get());
  if (std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(in6_addr)) != 0) return false;
  // The same link-local address may sit on two adapters; the scope tells them apart.
  return x->sin6_scope_id == 0 || y->sin6_scope_id == 0 || x->sin6_scope_id == y->sin6_scope_id;
}

}  // namespace

std::vector<cand> defaultRoutes4() {
  return defaultCands4(routeRows(AF_INET));
}

std::string defaultGateway6() {
  return defaultGateway6From(routeRows(AF_INET6));
}

std::optional<Route> routeAdapter(const std::string& addr) {
  auto dst = sockAddr(addr, 53, 0);
  if (!dst) return std::nullopt;
  auto local = localFor(*dst);
  if (!local) return std::nullopt;
  auto list = adapters();
  if (!list) return std::nullopt;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(list.get()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (!sameAddress(u->Address.lpSockaddr, *local)) continue;
      unsigned flags = 0;
      // The adapter list carries no point-to-point flag; these types are such links.
      if (a->IfType == kIfTypePPP || a->IfType == kIfTypeTunnel) flags |= kFlagPointToPoint;
      int index = static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
      return Route{{index, a->FriendlyName ? win::narrow(a->FriendlyName) : std::string(), flags},
                   dst->family() == AF_INET6};
    }
  }
  return std::nullopt;
}

std::optional<TunnelAnswer> osTunnel(const Adapter& a, bool v6) {
  auto row = ifRow(a.index);
  if (!row) return std::nullopt;
  return ifRowTunnel(
      *row, [v6] { return defaultRouteIfIndexes(v6); }, ifRow);
}

// The routing calls say nothing of a link that lost its carrier here: the route to the
// internet goes with it, which tells the same.
std::optional<bool> LinkUp(std::string_view) {
  return std::nullopt;
}

}  // namespace velora::netinfo
