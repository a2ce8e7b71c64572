// velora-bench-report: the network report of a full week (the database velora-bench-store
// builds, at the default cadences) — how long the document takes to build, how large it
// is, and how long the browser on this computer takes to print it to PDF and how large
// that is. Prints one JSON object per line: {"name":…,"medianMs":…} and
// {"name":…,"value":…}.
// Targets on a 2-core machine: built in under 2 s, printed in under 15 s, under 2 MB.
// The print runs in a network namespace of its own (nothing but an idle loopback), so the
// browser has no network at all; without the right to make one it is skipped.
//   velora-bench-report
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "report/anonymize.h"
#include "report/browser.h"
#include "report/export.h"
#include "report/report.h"
#include "store/store.h"
#include "week_db.h"

namespace {

using Steady = std::chrono::steady_clock;

double msSince(Steady::time_point t) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

void figure(const char* name, double ms) {
  std::printf("{\"name\":\"%s\",\"medianMs\":%.1f}\n", name, ms);
  std::fflush(stdout);
}
void figure(const char* name, double ms, double cpuMs) {
  std::printf("{\"name\":\"%s\",\"medianMs\":%.1f,\"cpuMs\":%.1f}\n", name, ms, cpuMs);
  std::fflush(stdout);
}
void value(const char* name, uintmax_t v) {
  std::printf("{\"name\":\"%s\",\"value\":%ju}\n", name, v);
  std::fflush(stdout);
}

// Leaves the computer's network for an empty namespace of this process's own.
bool offTheNetwork() {
  if (unshare(CLONE_NEWNET) == 0) return true;
  return unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0;
}

int run() {
  TempDir dir;
  const std::string path = (dir.path() / "agent.db").string();
  const SysTime now = std::chrono::system_clock::now();
  {
    auto st = store::Store::Open(path);  // the schema
    if (!st) throw std::runtime_error("open: " + st.error().text());
    (void)(*st)->Close();
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    Db db(raw);
    check(raw, rc, "open");
    const auto t = Steady::now();
    generate(db.get(), unixMs(now));
    std::fprintf(stderr, "generated a week of samples in %.1f s\n", msSince(t) / 1000);
  }
  auto opened = store::Store::OpenReadOnly(path);
  if (!opened) throw std::runtime_error("open: " + opened.error().text());

  report::Inputs in;
  in.st = opened->get();
  in.now = now;
  in.hostName = "bench-host";
  for (const char* a : {"mail", "chat", "docs", "video", "crm"})
    in.apps.push_back({a, a, "http", std::string("HTTPS · ") + a + ".example.com"});

  std::string html;
  // Median wall time of five builds and, since the machine is shared, the median processor
  // time this thread spent in them.
  std::vector<double> builds, cpu;
  for (int i = 0; i < 5; ++i) {
    const auto t = Steady::now();
    const double c = threadCpuMs();
    html = report::buildReport(in, 10080);
    builds.push_back(msSince(t));
    cpu.push_back(threadCpuMs() - c);
  }
  figure("buildReport7d", median(builds), median(cpu));
  value("report7dHtmlBytes", html.size());
  {
    // The same report with the host name and private addresses taken out of its data.
    auto hidden = in;
    hidden.hide = report::Hiding{"bench-host", {}};
    const auto t = Steady::now();
    (void)report::buildReport(hidden, 10080);
    figure("buildReportHidden7d", msSince(t));
  }
  (void)(*opened)->Close();

  const std::string browser = report::findChromium();
  if (browser.empty()) {
    std::fprintf(stderr, "no browser on PATH: the print is not measured\n");
    return 0;
  }
  if (!offTheNetwork()) {
    std::fprintf(stderr, "no network namespace could be made: the print is not measured\n");
    return 0;
  }
  report::SaveOptions opts;
  opts.tempDir = dir.path().string();
  const auto t = Steady::now();
  const auto saved = report::saveReport(html, (dir.path() / "week.pdf").string(), opts);
  const double printMs = msSince(t);
  if (saved.err || !saved.pdf) {
    std::fprintf(stderr, "printing failed: %s\n",
                 saved.err ? saved.err.text().c_str() : saved.fallback.c_str());
    return 1;
  }
  figure("printPDF7d", printMs);
  value("report7dPdfBytes", std::filesystem::file_size(saved.path));
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velora-bench-report: %s\n", e.what());
    return 1;
  }
}
