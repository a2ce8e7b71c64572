#pragma once

// The records a troubleshoot run fills and hands out: the result of each check, the route,
// the regional answers, the step list, the verdict, and the whole Result with its JSON.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/ip.h"
#include "base/time.h"

namespace velora::diagnose {

// ── Address classes ──

// The unspecified address or a loopback address: what a filtering resolver answers
// instead of the real address.
bool Sinkhole(const IPAddr& ip);
// Private ranges, link-local unicast, and the carrier-grade shared range 100.64/10.
bool Private(const IPAddr& ip);

// ── One check each ──

struct DNSAnswer {
  std::string Server;  // "your DNS", "Cloudflare", "Google"
  std::vector<IPAddr> IPs;
  bool NotFound = false;
  std::string Err;  // "no answer (timed out)", "lookup failed" or empty
  double MS = 0;

  bool ok() const { return !IPs.empty(); }
  bool isPrivate() const;
  bool sinkholed() const;
};

struct TCPResult {
  bool OK = false;
  double MS = 0;  // median of the successful connects
  int Tries = 0;
  int Fails = 0;
  bool Refused = false;
  std::vector<double> Times;  // each successful connect, in order, milliseconds
};

struct TLSResult {
  bool OK = false;
  double MS = 0;
  std::string Issuer;
  std::optional<SysTime> Expires;
  std::string State;  // "", "failed", "expired", "wrong-name", "untrusted"
  std::string Detail;
};

struct HTTPResult {
  bool OK = false;
  int Status = 0;
  double ConnectMS = 0;
  double TLSMS = 0;
  double WaitMS = 0;
  double TotalMS = 0;
  std::string Location;
  std::string Err;
  bool Attempted = false;
};

struct PingResult {
  int Replies = 0;
  int Sent = 0;
  double AvgMS = 0;
};

// ── Route ──

struct Hop {
  int HopNo = 0;  // distance (TTL), from 1
  std::string Addr = "*";
  std::string Where;  // "your router", "your ISP", "your VPN", "destination" or empty
  double AvgMS = 0;
  double LossPct = 0;
  bool Hot = false;
  int Sent = 0;
  int Lost = 0;
};

struct RouteResult {
  std::vector<Hop> Hops;
  bool Reached = false;
  int LossFrom = 0;
  double LossPct = 0;
  int Rounds = 0;
  bool Unavailable = false;
};

// ── Regions ──

struct RegionResult {
  std::string Slug;
  std::string Name;
  std::string State = "none";
  std::string Text = "—";
  int Status = 0;
  double MS = 0;
  std::string Err;
  bool Worked = false;
  bool Asked = false;
};

// ── The run ──

struct Options {
  bool Regions = true;
  int Rounds = 0;  // 0 or less: kDefaultRounds
};

// What the monitor already knows about the user's own connection.
struct Local {
  int GwSent = 0;
  int GwRecv = 0;
  double GwLossPct = 0;
  double GwAvgMS = 0;
  int InetSent = 0;
  double InetLossPct = 0;
  double InetAvgMS = 0;
  bool PingOnly = false;
  bool WifiConnected = false;
  int RSSI = 0;
  bool WarmingUp = false;
  std::string Gateway;
  bool ViaVPN = false;

  // The router ignores pings while the internet behind it works.
  bool routerSilent() const;
  bool localLinkBad() const;
};

struct Step {
  std::string Key;
  std::string Name;
  std::string State;
  std::string Detail;
};

struct Verdict {
  std::string Level;
  std::string Title;
  std::string Body;
  std::vector<std::string> Todo;
  bool operator==(const Verdict&) const = default;
};

struct Notice {
  std::string Title;
  std::string Body;
};

struct Result {
  std::string Target;
  bool App = false;
  std::string URL;
  bool Running = false;
  std::optional<diagnose::Verdict> Verdict;
  std::vector<Step> Steps;
  std::optional<RegionResult> You;
  std::vector<RegionResult> Regions;
  std::vector<Hop> Hops;
  bool ShowRoute = false;
  std::string At;
  double TookS = 0;
  std::string Text;
  std::optional<diagnose::Notice> Notice;
  std::string WatchType;
  std::string WatchHost;
  int WatchPort = 0;
};

nlohmann::ordered_json toJSON(const Hop& h);
nlohmann::ordered_json toJSON(const RegionResult& r);
nlohmann::ordered_json toJSON(const Result& r);

// "1 hop", "0 hops", "3 hops".
std::string plural(int n, const std::string& word);

// How every troubleshooter text prints a time: "1.2 s" from 1000 ms on, else "120 ms".
std::string fmtMS(double ms);

// The middle value of a sorted copy (the upper middle for an even count); 0 when empty.
double median(std::vector<double> v);

// Milliseconds with one decimal, from whole microseconds.
double msOf(Duration d);
double msSince(SteadyTime start);

}  // namespace velora::diagnose
