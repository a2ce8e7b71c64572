// The Wi-Fi reader over the WLAN service (wlanapi.dll).
#include <windows.h>
#include <wlanapi.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "wifi/wifi.h"

namespace velora::wifi {
namespace {

// The WLAN client library is loaded on first use rather than linked: Windows editions
// without the WLAN service (servers, some virtual machines) have no wlanapi.dll, and a
// linked import would keep the agent from starting there at all.
struct WlanApi {
  decltype(&::WlanOpenHandle) open = nullptr;
  decltype(&::WlanCloseHandle) close = nullptr;
  decltype(&::WlanEnumInterfaces) enumInterfaces = nullptr;
  decltype(&::WlanQueryInterface) query = nullptr;
  decltype(&::WlanFreeMemory) freeMemory = nullptr;
  DWORD loadError = 0;  // why the library could not be used
};

template <class Fn>
void lookUp(HMODULE m, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

const WlanApi& api() {
  static const WlanApi a = [] {
    WlanApi w;
    HMODULE m = LoadLibraryExW(L"wlanapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) {
      w.loadError = GetLastError();
      return w;
    }
    lookUp(m, "WlanOpenHandle", w.open);
    lookUp(m, "WlanCloseHandle", w.close);
    lookUp(m, "WlanEnumInterfaces", w.enumInterfaces);
    lookUp(m, "WlanQueryInterface", w.query);
    lookUp(m, "WlanFreeMemory", w.freeMemory);
    if (!w.open || !w.close || !w.enumInterfaces || !w.query || !w.freeMemory) {
      w.open = nullptr;
      w.loadError = ERROR_PROC_NOT_FOUND;
    }
    return w;
  }();
  return a;
}

Error openFailed(unsigned long code) {
  return Error(fmt::format("wlan: open failed ({}) — no Wi-Fi service?", code));
}

// Frees what the service handed out, whichever way the read ends.
template <class T>
struct WlanBuffer {
  T* p = nullptr;
  ~WlanBuffer() {
    if (p) api().freeMemory(p);
  }
};

struct Client {
  HANDLE h = nullptr;
  ~Client() {
    if (h) api().close(h, nullptr);
  }
};

}  // namespace

Result<Link> Read() {
  const WlanApi& w = api();
  if (!w.open) return openFailed(w.loadError);

  Client client;
  DWORD negotiated = 0;
  if (DWORD rc = w.open(2, nullptr, &negotiated, &client.h); rc != ERROR_SUCCESS) {
    client.h = nullptr;
    return openFailed(rc);
  }

  WlanBuffer<WLAN_INTERFACE_INFO_LIST> list;
  if (DWORD rc = w.enumInterfaces(client.h, nullptr, &list.p); rc != ERROR_SUCCESS || !list.p)
    return Error(fmt::format("wlan: enum failed ({})", rc));

  const WLAN_INTERFACE_INFO* iface = nullptr;
  for (DWORD i = 0; i < list.p->dwNumberOfItems; ++i) {
    if (list.p->InterfaceInfo[i].isState == wlan_interface_state_connected) {
      iface = &list.p->InterfaceInfo[i];
      break;
    }
  }
  // A wired computer reads as not on Wi-Fi.
  if (!iface) return Link{};

  WlanBuffer<WLAN_CONNECTION_ATTRIBUTES> conn;
  DWORD size = 0;
  if (DWORD rc = w.query(client.h, &iface->InterfaceGuid, wlan_intf_opcode_current_connection,
                         nullptr, &size, reinterpret_cast<PVOID*>(&conn.p), nullptr);
      rc != ERROR_SUCCESS || !conn.p || size < sizeof(WLAN_CONNECTION_ATTRIBUTES))
    return Error(fmt::format("wlan: query connection failed ({})", rc));
  const WLAN_ASSOCIATION_ATTRIBUTES& assoc = conn.p->wlanAssociationAttributes;
  const auto ssidLen = std::min<ULONG>(assoc.dot11Ssid.uSSIDLength, DOT11_SSID_MAX_LENGTH);

  // A channel that cannot be read leaves the channel and band unreported.
  std::optional<unsigned long> channel;
  WlanBuffer<ULONG> ch;
  size = 0;
  if (w.query(client.h, &iface->InterfaceGuid, wlan_intf_opcode_channel_number, nullptr, &size,
              reinterpret_cast<PVOID*>(&ch.p), nullptr) == ERROR_SUCCESS &&
      ch.p && size >= sizeof(ULONG))
    channel = *ch.p;

  return wlanLink(std::string_view(reinterpret_cast<const char*>(assoc.dot11Ssid.ucSSID), ssidLen),
                  assoc.dot11Bssid, static_cast<int>(assoc.wlanSignalQuality), assoc.ulTxRate,
                  channel);
}

}  // namespace velora::wifi
