// The metrics endpoint: the agent's figures in the Prometheus text format, from a listener
// of its own, for administrators who watch many computers with the monitoring system they
// already run. Every figure comes from the verdict's latest judgement and the store, as
// the page reads them; a scrape never waits on a measuring loop.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <set>

#include "app/app.h"
#include "base/buildinfo.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "metrics/process.h"
#include "metrics/text.h"
#include "scheduler/apps.h"
#include "store/stats.h"
#include "verdict/rules.h"

namespace velora::app {
namespace {

using metrics::Type;
using metrics::Writer;
using nlohmann::json;

// The events no rule raises but the scheduler does.
constexpr const char* kOtherEventKinds[] = {"apps_degraded"};

double seconds(Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) /
         1e6;
}

double ratio(double pct) {
  return std::clamp(pct / 100.0, 0.0, 1.0);
}

std::string familyName(int family) {
  return family == 6 ? "ipv6" : "ipv4";
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int64_t fileSize(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file::fsPath(path), ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

// When the verdict loop has published no judgement (paused, or between ticks that could
// not judge) a scrape judges the window itself, which reads the store for a few
// milliseconds; the endpoint keeps that judgement this long rather than judge on every
// scrape. While measuring is paused the figures do not move anyway.
constexpr auto kOwnJudgementAge = 60s;

struct JudgementCache {
  std::mutex mu;
  std::shared_ptr<const verdict::Judgement> j;
  std::chrono::steady_clock::time_point at;
};

// One measured target's round trip, loss and probes of the window.
struct TargetFigures {
  std::string target;
  metrics::Labels labels;
  int sent = 0;
  double rttSeconds = 0;
  double lossRatio = 0;
};

}  // namespace

namespace {

// The text of one scrape from a judgement of the window and the store.
std::string render(App& app, const std::shared_ptr<const verdict::Judgement>& j) {
  Writer w;
  const auto& r = j->Readings;
  auto& state = stateOf(app.page);

  w.family("velora_build_info", Type::kGauge, "The agent's version; always 1.");
  w.sample(1, {{"version", kVersion}});

  // Round trip and loss per target over the verdict's five-minute window.
  std::vector<TargetFigures> targets;
  targets.push_back({"gateway",
                     {{"target", "gateway"}},
                     r.Gateway.Sent,
                     seconds(r.Gateway.AvgRTT),
                     ratio(r.Gateway.LossPct())});
  targets.push_back({"internet",
                     {{"target", "internet"}, {"family", familyName(ipFamilyOf(app.page))}},
                     r.Internet.Sent,
                     seconds(r.Internet.AvgRTT),
                     ratio(r.Internet.LossPct())});
  if (j->ISPHopSource == "ping") {
    targets.push_back({"isp_hop",
                       {{"target", "isp_hop"}},
                       r.ISPHop.Sent,
                       seconds(r.ISPHop.AvgRTT),
                       ratio(r.ISPHop.LossPct())});
  } else if (j->TraceHop) {
    targets.push_back({"isp_hop",
                       {{"target", "isp_hop"}},
                       j->TraceHop->Sent,
                       j->TraceHop->AvgMS / 1000.0,
                       ratio(j->TraceHop->LossPct)});
  }
  w.family("velora_probes", Type::kGauge,
           "Probes sent to the target within the verdict window (five minutes).");
  for (const auto& t : targets) w.sample(t.sent, t.labels);
  w.family("velora_rtt_seconds", Type::kGauge,
           "Mean round trip of the answered probes within the verdict window.");
  for (const auto& t : targets)
    if (t.sent > 0) w.sample(t.rttSeconds, t.labels);
  w.family("velora_loss_ratio", Type::kGauge,
           "Share of the probes within the verdict window that got no answer (0 to 1).");
  for (const auto& t : targets)
    if (t.sent > 0) w.sample(t.lossRatio, t.labels);
  w.family("velora_jitter_seconds", Type::kGauge,
           "Mean difference between consecutive round trips to the internet anchors.");
  w.sample(r.InetJitterMS / 1000.0, {{"target", "internet"}});
  w.family("velora_internet_ping_only_loss", Type::kGauge,
           "1 when the internet's ping loss is ICMP filtering: TCP or real-time UDP gets through.");
  w.sample(j->PingOnly ? 1 : 0);
  w.family("velora_via_vpn", Type::kGauge, "1 when internet traffic leaves through a tunnel.");
  w.sample(r.ViaVPN ? 1 : 0);

  // Name look-ups of the last two minutes.
  w.family("velora_dns_lookups", Type::kGauge, "DNS look-ups in the last two minutes.");
  w.sample(r.DNS.Sent);
  w.family("velora_dns_failures", Type::kGauge, "Failed DNS look-ups in the last two minutes.");
  w.sample(std::max(0, r.DNS.Sent - r.DNS.OK));
  if (r.DNS.OK > 0) {
    w.family("velora_dns_lookup_seconds", Type::kGauge,
             "Mean time of the successful DNS look-ups in the last two minutes.");
    w.sample(r.DNS.AvgMS / 1000.0);
  }

  // Wi-Fi of the last minute.
  w.family("velora_wifi_connected", Type::kGauge, "1 when the computer is on Wi-Fi.");
  w.sample(r.Wifi.Connected ? 1 : 0);
  if (r.Wifi.Connected && r.Wifi.AvgRSSI != 0) {
    w.family("velora_wifi_signal_dbm", Type::kGauge, "Mean Wi-Fi signal of the last minute.");
    w.sample(r.Wifi.AvgRSSI);
  }
  if (r.Wifi.Connected && r.Wifi.AvgNoise != 0) {
    w.family("velora_wifi_noise_dbm", Type::kGauge, "Mean Wi-Fi noise level of the last minute.");
    w.sample(r.Wifi.AvgNoise);
  }

  // The real-time UDP echo (calls), in the window the call quality is judged on.
  const auto& call = j->Call;
  if (call.Sent > 0) {
    const metrics::Labels region{{"region", lower(call.Region)}};
    w.family("velora_udp_packets", Type::kGauge,
             "Real-time UDP packets sent to the test server within the call window.");
    w.sample(call.Sent, region);
    w.family("velora_udp_loss_ratio", Type::kGauge, "Share of the real-time UDP packets lost.");
    w.sample(ratio(call.LossPct()), region);
    w.family("velora_udp_jitter_seconds", Type::kGauge, "Jitter of the real-time UDP echo.");
    w.sample(call.JitterMS / 1000.0, region);
    w.family("velora_udp_rtt_seconds", Type::kGauge, "Mean round trip of the real-time UDP echo.");
    w.sample(call.AvgMS / 1000.0, region);
  }

  // The verdict.
  w.family("velora_grade", Type::kGauge,
           "The connection's grade: 0 good, 1 fair, 2 poor, 3 bad, 4 worse.");
  // The grade the page and the tray show: the windows' grade with what is wrong now.
  w.sample(verdict::gradeWeight(verdict::overallGrade(j->Overall, state.latestNow().get()).Word));
  const auto [pausedUntil, pauseMinutes] = state.PauseState();
  w.family("velora_paused", Type::kGauge, "1 while measuring is paused.");
  w.sample(pausedUntil != 0 ? 1 : 0);
  w.family("velora_warming_up", Type::kGauge,
           "1 while the agent gathers a baseline and judges nothing.");
  w.sample(state.WarmingUp() ? 1 : 0);

  // Active events: every kind the verdict knows, 1 while active; an application's events
  // carry the application as target.
  std::set<std::string> activeKinds;
  if (app.st) {
    if (auto evs = app.st->RecentEvents(200))
      for (const auto& e : *evs)
        if (!e.ClearedTS) activeKinds.insert(e.Kind);
  }
  std::set<std::string> kinds(activeKinds.begin(), activeKinds.end());
  for (const auto& rule : verdict::Rules()) kinds.insert(rule.Kind);
  for (const char* k : kOtherEventKinds) kinds.insert(k);
  const auto appList = app.apps();
  w.family("velora_event_active", Type::kGauge, "1 while an event of that kind is active.");
  for (const auto& kind : kinds) {
    const double v = activeKinds.contains(kind) ? 1 : 0;
    if (auto colon = kind.find(':'); colon != std::string::npos) {
      // "appdown:app_<id>": only for applications still watched.
      std::string target = kind.substr(colon + 1);
      if (target.starts_with("app_")) target.erase(0, 4);
      w.sample(v, {{"kind", kind.substr(0, colon)}, {"target", target}});
    } else {
      w.sample(v, {{"kind", kind}});
    }
  }

  // Watched applications: up unless "appears unreachable" is active, the mean response of
  // the window their status is judged on, and a web application's phases.
  if (!appList.empty()) {
    const SysTime now = state.clock().now();
    struct AppFig {
      metrics::Labels labels;
      bool up;
      store::LossStat recent;
      std::optional<store::AppHTTPAvg> phases;
    };
    std::vector<AppFig> figs;
    for (const auto& one : appList) {
      const std::string kind = one.kind();
      const bool web = isProbeType(one.Type, ProbeType::HTTP);
      AppFig f{{{"target", one.ID}, {"kind", one.Type}},
               !activeKinds.contains("appdown:" + kind),
               {},
               {}};
      if (app.st) {
        if (auto rs = store::PingStats(*app.st, kind, now - (web ? 180s : 90s))) f.recent = *rs;
        if (web)
          if (auto p = store::AppHTTPStats(*app.st, kind, now - 15min); p && p->Samples > 0)
            f.phases = *p;
      }
      figs.push_back(std::move(f));
    }
    w.family("velora_app_up", Type::kGauge,
             "0 while the watched application appears unreachable, else 1.");
    for (const auto& f : figs) w.sample(f.up ? 1 : 0, f.labels);
    w.family("velora_app_response_seconds", Type::kGauge,
             "Mean response of the application's recent checks (connect, ping or HTTP latency).");
    for (const auto& f : figs)
      if (f.recent.Recv > 0) w.sample(seconds(f.recent.AvgRTT), f.labels);
    w.family("velora_app_failure_ratio", Type::kGauge,
             "Share of the application's recent checks that failed.");
    for (const auto& f : figs)
      if (f.recent.Sent > 0) w.sample(ratio(f.recent.LossPct()), f.labels);
    w.family("velora_app_phase_seconds", Type::kGauge,
             "Mean time of each phase of a web application's checks over 15 minutes.");
    for (const auto& f : figs) {
      if (!f.phases) continue;
      const std::string& target = f.labels[0].second;
      for (const auto& [phase, ms] : {std::pair{"dns", f.phases->DNSMS},
                                      {"connect", f.phases->TCPMS},
                                      {"tls", f.phases->TLSMS},
                                      {"first_byte", f.phases->TTFBMS}})
        w.sample(ms / 1000.0, {{"target", target}, {"phase", phase}});
    }
  }

  // The last speed test.
  if (r.DownCapMbps > 0 || r.UpCapMbps > 0) {
    // Megabits a second, as the page shows them, in the base unit.
    w.family("velora_speedtest_bytes_per_second", Type::kGauge,
             "The last speed test's throughput in that direction.");
    if (r.DownCapMbps > 0) w.sample(r.DownCapMbps * 1e6 / 8, {{"direction", "download"}});
    if (r.UpCapMbps > 0) w.sample(r.UpCapMbps * 1e6 / 8, {{"direction", "upload"}});
  }

  // This computer and the agent itself.
  w.family("velora_system_cpu_ratio", Type::kGauge,
           "The computer's highest processor load of the last minute (0 to 1).");
  w.sample(ratio(r.Sys.MaxCPU));
  w.family("velora_system_memory_ratio", Type::kGauge,
           "The computer's highest memory use of the last minute (0 to 1).");
  w.sample(ratio(r.Sys.MaxMem));
  if (!app.page.databaseFile.empty()) {
    w.family("velora_database_size_bytes", Type::kGauge,
             "Size of the agent's database, its write-ahead log included.");
    w.sample(static_cast<double>(fileSize(app.page.databaseFile) +
                                 fileSize(app.page.databaseFile + "-wal")));
  }
  metrics::writeProcess(w);
  return w.take();
}

}  // namespace

std::string App::metricsText() {
  return render(*this, judgement());
}

// ── The endpoint and its switch ──

Error App::startMetricsLocked(MetricsSettings& m) {
  auto at = metrics::parseListen(m.Listen);
  if (!at) return at.error();
  bool tokenAdded = false;
  if (!at->loopback() && m.Token.empty()) {
    // Beyond loopback nobody gets in without a token; one is made and kept in the file.
    auto t = metrics::newToken();
    if (!t) return t.error();
    m.Token = *t;
    tokenAdded = true;
  }
  auto ep = std::make_unique<metrics::Endpoint>(
      [this, cache = std::make_shared<JudgementCache>()] {
        auto j = stateOf(page).latestJudgement();
        if (!j) {
          std::lock_guard lk(cache->mu);
          const auto now = std::chrono::steady_clock::now();
          if (!cache->j || now - cache->at > kOwnJudgementAge) {
            cache->j = judgement();
            cache->at = now;
          }
          j = cache->j;
        }
        return render(*this, j);
      },
      metrics::EndpointOptions{.listen = *at, .token = at->loopback() ? "" : m.Token});
  if (auto err = ep->start()) return err;
  metricsEp_ = std::move(ep);
  if (tokenAdded) {
    {
      std::lock_guard lk(settingsMu_);
      metrics_.Token = m.Token;
    }
    saveSettings();
  }
  logf("metrics: serving on {}{}", at->text(),
       at->loopback() ? "" : " (the bearer token in settings.json is required)");
  return {};
}

void App::startMetrics() {
  std::lock_guard lk(metricsMu_);
  MetricsSettings m;
  {
    std::lock_guard sl(settingsMu_);
    m = metrics_;
  }
  if (m.Listen.empty()) return;
  metricsErr_.clear();
  if (auto err = startMetricsLocked(m)) {
    // Measuring goes on without the endpoint; the log and the Settings page say why.
    metricsErr_ = err.text();
    logf("metrics: not served: {}", metricsErr_);
  }
}

void App::stopMetrics() {
  std::unique_ptr<metrics::Endpoint> ep;
  {
    std::lock_guard lk(metricsMu_);
    ep = std::move(metricsEp_);
  }
  if (ep) ep->stop();
}

json App::Metrics() {
  std::lock_guard lk(metricsMu_);
  MetricsSettings m;
  {
    std::lock_guard sl(settingsMu_);
    m = metrics_;
  }
  json out = {{"on", metricsEp_ != nullptr},
              {"listen", m.Listen},
              {"url", ""},
              {"tokenRequired", false},
              {"error", metricsErr_}};
  if (metricsEp_) {
    auto at = metrics::parseListen(m.Listen);
    if (at) {
      at->port = metricsEp_->port();
      out["listen"] = at->text();
      out["url"] = "http://" + at->text() + "/metrics";
      out["tokenRequired"] = !at->loopback();
    }
  }
  return out;
}

Error App::SetMetrics(bool on) {
  std::unique_ptr<metrics::Endpoint> old;
  {
    std::lock_guard lk(metricsMu_);
    MetricsSettings m;
    {
      std::lock_guard sl(settingsMu_);
      m = metrics_;
    }
    if (on) {
      if (metricsEp_) return {};
      if (m.Listen.empty())
        m.Listen =
            page.metricsListen.empty() ? std::string(metrics::kDefaultListen) : page.metricsListen;
      metricsErr_.clear();
      if (auto err = startMetricsLocked(m)) {
        metricsErr_ = err.text();
        return err;
      }
    } else {
      old = std::move(metricsEp_);
      metricsErr_.clear();
      m.Listen.clear();
    }
    {
      std::lock_guard sl(settingsMu_);
      metrics_ = m;
    }
  }
  if (old) old->stop();
  saveSettings();
  if (!on) log::line("metrics: switched off");
  return {};
}

}  // namespace velora::app
