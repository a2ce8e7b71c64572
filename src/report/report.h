#pragma once

// The network report: everything the monitor knows about one window of time in a single
// self-contained HTML document (inline style sheet, inline SVG charts, nothing fetched),
// meant to be sent to an ISP or an administrator.

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "report/anonymize.h"
#include "store/store.h"
#include "verdict/grade.h"

namespace velora::report {

// The product's web page (the maker's domain, as the window and the probes name it), in
// the header and footer of every report.
inline constexpr const char* kProductPage = "https://velora.example";

// One row of the events table: every event of the window that shares a title.
struct Group {
  std::string title;
  std::string severity;  // the worst among them
  std::string detail;    // the newest one's
  int n = 0;
  SysTime first{};  // start of the oldest
  SysTime last{};   // start of the newest
  Duration active{0};
  bool stillActive = false;
};

// Groups events (newest first, as the store lists them) by title: "bad" groups first,
// then "warn", then "info", each by count, largest first.
std::vector<Group> groupEvents(const std::vector<store::Event>& newestFirst, SysTime now);

// A watched application as the report names it.
struct AppInfo {
  std::string id;
  std::string name;
  std::string type;        // "http", "tcp" or "icmp"
  std::string checkLabel;  // "HTTPS · example.com"
};

// A traced destination.
struct PathInfo {
  std::string id;
  std::string host;
  std::string proto;  // "icmp", "udp" or "tcp"
};

// What the report reads besides the store.
struct Inputs {
  store::Store* st = nullptr;
  SysTime now{};
  std::string hostName;
  std::vector<AppInfo> apps;
  std::vector<PathInfo> paths;
  // The connection's grade now, as the Overview and the tray show it (one judgement for
  // all three); the summary leads with it. None: no line.
  std::optional<verdict::Grade> grade;
  bool viaVPN = false;  // traffic leaves through a tunnel right now
  int family = 4;       // the family the internet anchors are measured over
  // Set when the report is to be posted publicly: the machine line says "this computer"
  // and every text of the data is passed through anonymizeWith before it is written.
  std::optional<Hiding> hide;
};

// The report of the minutes before in.now, as HTML. A query that fails leaves its part
// of the document empty; the document is always produced.
std::string buildReport(const Inputs& in, int minutes);

}  // namespace velora::report
