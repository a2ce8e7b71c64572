// Charts, path and events for the page: each operation turns a short name and a number
// of minutes into one store query and hands back plain JSON. A failed query is an empty
// answer; the page then draws an empty chart or table.
#include <algorithm>
#include <cctype>

#include "app/app.h"
#include "base/text.h"
#include "scheduler/anchors.h"
#include "store/series.h"

namespace velora::app {
namespace {

using nlohmann::json;

constexpr int kMinMinutes = 5;
constexpr int kMaxMinutes = 10080;  // seven days

// minutes before now. Far-off lengths read from the epoch: a window reaching before it
// holds the same rows, and the time type cannot hold thousands of years back.
SysTime minutesBefore(SysTime now, int minutes) {
  int64_t start = unixMs(now) - int64_t{minutes} * 60'000;
  return fromUnixMs(std::clamp<int64_t>(start, 0, int64_t{1} << 52));
}

json points(const Result<store::Series>& s) {
  json out = json::array();
  if (!s) return out;
  for (const auto& p : *s) out.push_back({{"t", p.T}, {"v", p.V}});
  return out;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

json App::Series(const std::string& name, int minutes) {
  if (!st) return json::array();
  const SysTime start = minutesBefore(stateOf(page).clock().now(), minutes);
  const Duration bucket = minutes <= 360 ? Duration(30s) : Duration(5min);
  store::Store& s = *st;
  if (name == "cpu") return points(store::SysSeries(s, start, bucket));
  if (name == "mem") return points(store::MemSeries(s, start, bucket));
  if (name == "rssi") return points(store::WifiSeries(s, start, bucket));
  if (name == "gw_rtt") return points(store::PingSeries(s, "gateway", start, bucket));
  if (name == "gw_loss") return points(store::LossSeries(s, "gateway", start, bucket));
  if (name == "isp_rtt") return points(store::PingSeries(s, "isp_hop", start, bucket));
  if (name == "inet_rtt") return points(store::PingSeries(s, "dns_google", start, bucket));
  if (name == "inet_loss") return points(store::LossSeriesInet(s, start, bucket));
  if (name == "net_rx") return points(store::NetSeries(s, "rx", start, bucket));
  if (name == "net_tx") return points(store::NetSeries(s, "tx", start, bucket));
  if (name == "udp_loss") return points(store::UDPSeries(s, "loss", start, bucket));
  if (name == "udp_jitter") return points(store::UDPSeries(s, "jitter", start, bucket));
  if (startsWith(name, "app_")) return points(store::PingSeries(s, name, start, bucket));
  return json::array();
}

json App::Hops(const std::string& kind, int minutes) {
  json out = json::array();
  if (!st) return out;
  const std::string k =
      (kind == "dns_google" || kind == "dns_cf" || startsWith(kind, "path_")) ? kind : "dns_google";
  minutes = std::clamp(minutes, kMinMinutes, kMaxMinutes);
  auto rows = store::HopTable(*st, k, minutesBefore(stateOf(page).clock().now(), minutes));
  if (!rows) return out;
  for (const auto& r : *rows)
    out.push_back({{"hop", r.Hop},
                   {"addrs", r.Addrs},
                   {"sent", r.Sent},
                   {"lossPct", round1(r.LossPct)},
                   {"avgMs", round1(r.AvgMS)}});
  return out;
}

json App::AppPhases(const std::string& id, int minutes) {
  minutes = std::clamp(minutes, kMinMinutes, kMaxMinutes);
  const Duration bucket = minutes <= 360 ? Duration(1min) : Duration(5min);
  json t = json::array(), dns = json::array(), tcp = json::array(), tls = json::array(),
       lat = json::array();
  if (st) {
    if (auto rows = store::AppPhaseSeries(
            *st, "app_" + id, minutesBefore(stateOf(page).clock().now(), minutes), bucket)) {
      for (const auto& p : *rows) {
        t.push_back(p.T);
        dns.push_back(round1(p.DNS));
        tcp.push_back(round1(p.TCP));
        tls.push_back(round1(p.TLS));
        lat.push_back(round1(p.Lat));
      }
    }
  }
  auto orNull = [](json& l) { return l.empty() ? json(nullptr) : l; };
  return json::array({orNull(t), orNull(dns), orNull(tcp), orNull(tls), orNull(lat)});
}

json App::TraceTargets() {
  const int family = ipFamilyOf(page);
  auto anchors = scheduler::anchorsFor(family == 6 ? 6 : 4);
  auto addrOf = [&](const char* kind) {
    for (const auto& a : anchors)
      if (a.kind == kind) return a.addr;
    return std::string();
  };
  json out = json::array();
  out.push_back({{"kind", "dns_google"}, {"label", "Internet (" + addrOf("dns_google") + ")"}});
  out.push_back({{"kind", "dns_cf"}, {"label", "Internet (" + addrOf("dns_cf") + ")"}});
  // A copy, so no lock is held while the labels are built.
  auto paths = stateOf(page).pathTargets();
  for (const auto& [id, p] : paths)
    out.push_back({{"kind", "path_" + id}, {"label", p.Host + " · " + upper(p.Proto)}});
  return out;
}

json App::Events(int n) {
  json out = json::array();
  if (!st) return out;
  auto evs = st->RecentEvents(n);
  if (!evs) return out;
  for (const auto& e : *evs) {
    json m = {{"kind", e.Kind},     {"severity", e.Severity}, {"title", e.Title},
              {"detail", e.Detail}, {"ts", eventStamp(e.TS)}, {"active", !e.ClearedTS.has_value()}};
    if (e.ClearedTS) m["cleared"] = eventStamp(*e.ClearedTS);
    out.push_back(std::move(m));
  }
  return out;
}

json App::RunBandwidth() {
  return runBandwidthOf(page, ctx, st.get(), currentRegion());
}

}  // namespace velora::app
