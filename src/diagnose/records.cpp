/*
 * Classifies addresses, judges the local connection from ping counts, formats and rounds times,
 * and turns results into JSON. The functions keep no state: each answer follows from its arguments
 * or the record's own fields, apart from msSince, which also reads the clock.
 */
#include "diagnose/records.h"

#include <fmt/format.h>

#include <algorithm>

namespace velora::diagnose {

bool Sinkhole(const IPAddr& ip) {
  if (ip.empty()) return false;
  if (ip.isLoopback()) return true;
  auto b = ip.bytes();
  if (auto v4 = ip.to4()) return (*v4)[0] == 0 && (*v4)[1] == 0 && (*v4)[2] == 0 && (*v4)[3] == 0;
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

bool Private(const IPAddr& ip) {
  if (ip.empty()) return false;
  if (ip.isLinkLocalUnicast()) return true;
  if (auto v4 = ip.to4()) {
    auto a = (*v4)[0], b = (*v4)[1];
    // The mask covers 172.16 to 172.31: for 172.20, 20 & 0xf0 is 16; for 172.32 it is 32.
    return a == 10 || (a == 172 && (b & 0xf0) == 16) || (a == 192 && b == 168) ||
           (a == 100 && b >= 64 && b <= 127);
  }
  // Covers fc00::/7: both 0xfc and 0xfd give 0xfc under the mask.
  return (ip.bytes()[0] & 0xfe) == 0xfc;
}

bool DNSAnswer::isPrivate() const {
  return !IPs.empty() && std::all_of(IPs.begin(), IPs.end(), Private);
}

bool DNSAnswer::sinkholed() const {
  return !IPs.empty() && std::all_of(IPs.begin(), IPs.end(), Sinkhole);
}

bool Local::routerSilent() const {
  // Twenty unanswered pings count as silence unless the internet shows loss too. With InetSent 30,
  // InetLossPct 2 and PingOnly unset this is false, and localLinkBad can then blame the link.
  return GwSent >= 20 && GwRecv == 0 && !(InetSent >= 30 && InetLossPct >= 2 && !PingOnly);
}

bool Local::localLinkBad() const {
  return GwSent >= 20 && !routerSilent() && GwLossPct >= 5;
}

std::string plural(int n, const std::string& word) {
  if (n == 1) return "1 " + word;
  return fmt::format("{} {}s", n, word);
}

std::string fmtMS(double ms) {
  if (ms >= 1000) return fmt::format("{:.1f} s", ms / 1000);
  return fmt::format("{:.0f} ms", ms);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // For 10, 20, 30, 40 the index is 4 / 2 = 2, giving 30.
  return v[v.size() / 2];
}

double msOf(Duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // Adding 0.5 before the cut rounds to the nearest tenth: 1250 µs is 12.5 tenths, becomes 13 and
  // returns 1.3.
  return double(int64_t((double(us) / 1000) * 10 + 0.5)) / 10;
}

double msSince(SteadyTime start) {
  return msOf(std::chrono::steady_clock::now() - start);
}

nlohmann::ordered_json toJSON(const Hop& h) {
  return {{"hop", h.HopNo},   {"addr", h.Addr},       {"where", h.Where},
          {"avgMs", h.AvgMS}, {"lossPct", h.LossPct}, {"hot", h.Hot}};
}

nlohmann::ordered_json toJSON(const RegionResult& r) {
  return {{"slug", r.Slug},     {"name", r.Name}, {"state", r.State}, {"text", r.Text},
          {"status", r.Status}, {"ms", r.MS},     {"err", r.Err}};
}

// Keys with nothing to tell are left out: verdict, you, regions, hops, notice and a zero
// watchPort.
nlohmann::ordered_json toJSON(const Result& r) {
  nlohmann::ordered_json j;
  j["target"] = r.Target;
  j["app"] = r.App;
  j["url"] = r.URL;
  j["running"] = r.Running;
  if (r.Verdict)
    j["verdict"] = {{"level", r.Verdict->Level},
                    {"title", r.Verdict->Title},
                    {"body", r.Verdict->Body},
                    {"todo", r.Verdict->Todo}};
  // Made an array up front, so an empty list is written as [] and not null.
  auto steps = nlohmann::ordered_json::array();
  for (const auto& s : r.Steps)
    steps.push_back({{"key", s.Key}, {"name", s.Name}, {"state", s.State}, {"detail", s.Detail}});
  j["steps"] = steps;
  if (r.You) j["you"] = toJSON(*r.You);
  if (!r.Regions.empty()) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& x : r.Regions) a.push_back(toJSON(x));
    j["regions"] = a;
  }
  if (!r.Hops.empty()) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& h : r.Hops) a.push_back(toJSON(h));
    j["hops"] = a;
  }
  j["showRoute"] = r.ShowRoute;
  j["at"] = r.At;
  j["tookS"] = r.TookS;
  j["text"] = r.Text;
  if (r.Notice) j["notice"] = {{"title", r.Notice->Title}, {"body", r.Notice->Body}};
  j["watchType"] = r.WatchType;
  j["watchHost"] = r.WatchHost;
  if (r.WatchPort != 0) j["watchPort"] = r.WatchPort;
  return j;
}

}  // namespace velora::diagnose
