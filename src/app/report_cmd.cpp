// The report subcommand: the evidence of a headless machine, made from the database a
// running or stopped agent keeps, opened for reading only.
#include "app/report_cmd.h"

#include <cstdio>
#include <filesystem>

#include "app/settings.h"
#include "base/file.h"
#include "base/suggest.h"
#include "config/config.h"
#include "netinfo/netinfo.h"
#include "report/anonymize.h"
#include "report/export.h"
#include "report/report.h"
#include "scheduler/anchors.h"
#include "store/store.h"
#include "verdict/judgement.h"
#include "verdict/now.h"

namespace velora::app {
namespace {

constexpr const char* kUsage =
    "usage: velora-monitor report [--window MINUTES] [--anonymise] --out FILE\n"
    "  writes the network report of the last MINUTES (default 1440; 5 to 10080) to FILE:\n"
    "  HTML when FILE ends in .html, otherwise PDF (\".pdf\" added when FILE lacks it),\n"
    "  printed by Chromium, Google Chrome or Microsoft Edge; HTML beside FILE when none can\n"
    "  print it. FILE's folder must exist. --anonymise hides this computer's name and\n"
    "  private addresses.\n";

// Exit status 2 is kept for a command line that cannot be used; failures after parsing return 1,
// so a script can tell the two apart.
int usageError(const std::string& why) {
  std::fprintf(stderr, "report: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

// Runs in a fixed order: parse the arguments, check the window and the output folder, open the
// store, gather the inputs, build the HTML, save it. Each step returns at its first failure, so
// bad arguments are refused before the database is touched. An option given twice keeps its last
// value.
int reportCommand(const std::vector<std::string>& args) {
  int minutes = 1440;
  bool hide = false;
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.starts_with("--")) a.erase(0, 1);  // one or two dashes
    std::string value;
    bool inlineValue = false;
    // Splits the inline form at the first "=": "--window=60" becomes the name "-window" and the
    // value "60", while later "=" signs stay in the value, as a file name may need.
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
      inlineValue = true;
    }
    // Advancing i here makes the loop skip the argument taken as a value. An empty inline value
    // still counts as given, so each caller deals with it: stoi throws on it, and --out tests for
    // it.
    auto take = [&]() -> bool {
      if (inlineValue) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    if (a == "-h" || a == "-help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "-window") {
      if (!take()) return usageError("--window needs a number of minutes");
      try {
        size_t used = 0;
        minutes = std::stoi(value, &used);
        // stoi stops quietly at the first character that is no digit: "60m" gives 60 with used 2
        // of 3, and is refused here. Numbers too large for an int throw as well and get the same
        // message.
        if (used != value.size()) throw std::invalid_argument(value);
      } catch (const std::exception&) {
        return usageError("--window: \"" + value + "\" is not a whole number of minutes");
      }
    } else if (a == "-anonymise" || a == "-anonymize") {
      hide = true;
    } else if (a == "-out") {
      if (!take() || value.empty()) return usageError("--out needs a file name");
      out = value;
    } else {
      std::string why = "unknown argument \"" + args[i] + "\"";
      if (auto near = nearestWord(a, {"-window", "-anonymise", "-out", "-help"}); !near.empty())
        why += " — did you mean -" + near + "?";
      return usageError(why);
    }
  }
  if (out.empty()) return usageError("--out FILE is required");
  // A window out of range is refused, whereas App::ExportReport clamps it.
  if (minutes < report::kMinReportMinutes)
    return usageError("--window " + std::to_string(minutes) +
                      " is shorter than the shortest report (" +
                      std::to_string(report::kMinReportMinutes) + " minutes)");
  if (minutes > report::kMaxReportMinutes)
    return usageError("--window " + std::to_string(minutes) +
                      " is longer than the longest report (" +
                      std::to_string(report::kMaxReportMinutes) + " minutes, 7 days)");
  // The browser is told where to print only after the report is made; a folder that is
  // not there is said so now, before it could read as the browser's failure.
  {
    auto folder = file::fsPath(out).parent_path();
    std::error_code fec;
    // A bare file name has an empty parent path and means the current folder, so there is nothing
    // to check.
    if (!folder.empty() && !std::filesystem::is_directory(folder, fec)) {
      const bool there = std::filesystem::exists(folder, fec);
      const auto u8 = folder.u8string();
      const std::string name(u8.begin(), u8.end());
      std::fprintf(stderr, "report: %s %s\n", name.c_str(),
                   there ? "is not a folder" : "does not exist: the folder for --out is missing");
      return 1;
    }
  }

  auto dir = config::Dir();
  if (!dir) {
    std::fprintf(stderr, "report: %s\n", dir.error().text().c_str());
    return 1;
  }
  const std::string db = *dir + "/agent.db";
  std::error_code ec;
  if (!std::filesystem::exists(file::fsPath(db), ec)) {
    std::fprintf(stderr, "report: no measurements in %s (no agent.db)\n", dir->c_str());
    return 1;
  }
  auto st = store::Store::OpenReadOnly(db);
  if (!st) {
    std::fprintf(stderr, "report: %s: %s\n", db.c_str(), st.error().text().c_str());
    return 1;
  }

  report::Inputs in;
  // Only borrowed: st must stay open until buildReport has returned.
  in.st = st->get();
  in.now = std::chrono::system_clock::now();
  in.hostName = report::hostName();
  // Without a readable settings file the lists stay empty and the report is still made.
  if (auto text = file::read(*dir + "/settings.json")) {
    const auto parsed = parseSettings(*text);
    for (const auto& a : parsed.s.Apps) in.apps.push_back({a.ID, a.Name, a.Type, a.checkLabel()});
    for (const auto& p : parsed.s.Paths) in.paths.push_back({p.ID, p.Host, p.Proto});
  }
  in.family = netinfo::InternetFamily();
  // Family and tunnel describe the network at the moment of the command, not during the window
  // reported on.
  in.viaVPN = netinfo::PathVia(scheduler::AnchorIP()).tunnel;
  {
    // Without the agent's last half minute, the grade its windows give, judged as the
    // agent judges them.
    verdict::SnapshotSources src;
    // Every window reaches back its full length from now; no start of an agent cuts it short.
    src.WindowStart = [](SysTime now, Duration w) { return now - w; };
    src.SinceStart = src.WindowStart;
    src.ViaVPN = [via = in.viaVPN] { return via; };
    const auto j = verdict::judge(*in.st, src, in.now);
    // A failed judgement leaves the grade at its default and does not stop the report.
    if (!j.Err) in.grade = verdict::overallGrade(j.Overall, nullptr);
  }
  if (hide) in.hide = report::thisComputer();

  std::string html = report::buildReport(in, minutes);
  (void)(*st)->Close();

  report::SaveOptions opts;
  opts.tempDir = config::TempDir();
  const auto saved = report::saveReport(html, out, opts);
  if (saved.err) {
    std::fprintf(stderr, "report: %s\n", saved.err.text().c_str());
    return 1;
  }
  // Falling back to HTML still counts as success, with status 0.
  if (!saved.fallback.empty())
    std::fprintf(stderr, "report: %s; wrote HTML instead\n", saved.fallback.c_str());
  // Standard output carries just the path written, which can differ from --out: "net" may be saved
  // as "net.pdf". Notices go to stderr, so a script can capture the path.
  std::printf("%s\n", saved.path.c_str());
  return 0;
}

}  // namespace velora::app
