// Charts, path and events for the page: each operation turns a short name and a number
// of minutes into one store query and hands back plain JSON. A failed query is an empty
// answer; the page then draws an empty chart or table.
#include <algorithm>
#include <cctype>

#include "app/app.h"
#include "base/target_kind.h"
#include "base/text.h"
#include "store/series.h"
#include "verdict/advice.h"

namespace velora::app {
namespace {

using nlohmann::json;
using K = TargetKind::Class;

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

// The chart series the page can ask for by name, each one store query over a window.
struct SeriesRow {
  std::string_view name;
  Result<store::Series> (*query)(store::Store& s, SysTime start, Duration bucket);
};
const SeriesRow kSeries[] = {
    {"cpu", [](store::Store& s, SysTime a, Duration b) { return store::SysSeries(s, a, b); }},
    {"mem", [](store::Store& s, SysTime a, Duration b) { return store::MemSeries(s, a, b); }},
    {"rssi", [](store::Store& s, SysTime a, Duration b) { return store::WifiSeries(s, a, b); }},
    {"gw_rtt", [](store::Store& s, SysTime a,
                  Duration b) { return store::PingSeries(s, kindName(K::Gateway), a, b); }},
    {"gw_loss", [](store::Store& s, SysTime a,
                   Duration b) { return store::LossSeries(s, kindName(K::Gateway), a, b); }},
    {"isp_rtt", [](store::Store& s, SysTime a,
                   Duration b) { return store::PingSeries(s, kindName(K::ISPHop), a, b); }},
    {"inet_rtt", [](store::Store& s, SysTime a,
                    Duration b) { return store::PingSeries(s, kindName(K::DNSGoogle), a, b); }},
    {"inet_loss",
     [](store::Store& s, SysTime a, Duration b) { return store::LossSeriesInet(s, a, b); }},
    {"net_rx",
     [](store::Store& s, SysTime a, Duration b) { return store::NetSeries(s, "rx", a, b); }},
    {"net_tx",
     [](store::Store& s, SysTime a, Duration b) { return store::NetSeries(s, "tx", a, b); }},
    {"udp_loss",
     [](store::Store& s, SysTime a, Duration b) { return store::UDPSeries(s, "loss", a, b); }},
    {"udp_jitter",
     [](store::Store& s, SysTime a, Duration b) { return store::UDPSeries(s, "jitter", a, b); }},
};

// The destinations the path page may show: the two traced anchors and the traced paths.
bool traced(const std::string& name) {
  auto k = TargetKind::parse(name);
  return k && (k->isPath() || *k == K::DNSGoogle || *k == K::DNSCF);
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
  for (const auto& row : kSeries)
    if (name == row.name) return points(row.query(*st, start, bucket));
  // A watched application's response time, under its own kind.
  if (isKind(name, K::App)) return points(store::PingSeries(*st, name, start, bucket));
  return json::array();
}

json App::Hops(const std::string& kind, int minutes) {
  json out = json::array();
  if (!st) return out;
  const std::string k = traced(kind) ? kind : std::string(kindName(K::DNSGoogle));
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
    if (auto rows =
            store::AppPhaseSeries(*st, TargetKind::app(id).name(),
                                  minutesBefore(stateOf(page).clock().now(), minutes), bucket)) {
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
  json out = json::array();
  for (auto c : {K::DNSGoogle, K::DNSCF})
    out.push_back(
        {{"kind", kindName(c)},
         {"label", "Internet (" + std::string(anchorAddr(c, family == 6 ? 6 : 4)) + ")"}});
  // A copy, so no lock is held while the labels are built.
  auto paths = stateOf(page).pathTargets();
  // The table is keyed by each path's kind, the name its traces are stored under.
  for (const auto& [kind, p] : paths)
    if (isKind(kind, K::Path))
      out.push_back({{"kind", kind}, {"label", p.Host + " · " + upper(p.Proto)}});
  return out;
}

json App::Events(int n) {
  json out = json::array();
  if (!st) return out;
  auto evs = st->RecentEvents(n);
  if (!evs) return out;
  for (const auto& e : *evs) {
    json m = {{"kind", e.Kind},         {"severity", e.Severity},
              {"title", e.Title},       {"detail", verdict::plainDetail(e.Kind, e.Detail)},
              {"ts", eventStamp(e.TS)}, {"active", !e.ClearedTS.has_value()}};
    if (e.ClearedTS) m["cleared"] = eventStamp(*e.ClearedTS);
    m.update(eventActions(e.Kind, e.TS, e.ClearedTS));
    out.push_back(std::move(m));
  }
  return out;
}

json App::RunBandwidth() {
  return speedTestJSON(runBandwidthOf(page, ctx, st.get(), currentRegion()));
}

}  // namespace velora::app
