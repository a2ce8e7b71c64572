/*
 * Computes processor and memory load from cumulative counters and memory totals. Parsers and
 * converters bring each platform's figures into common forms, and the percent functions compare
 * two processor readings. The sampler ties them together: it fetches readings through its source,
 * keeps the last good processor reading as the baseline for the next call, and takes the memory
 * figure fresh each time.
 */
#include "sysstat/sampler.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <vector>

namespace velora::sysstat {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The returned views point into the caller's text and are valid only as long as it is.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The whole field must be digits: "12kB" and an empty field both fail.
bool parseU64(std::string_view s, uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Result<CPUTimes> parseProcStat(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    auto f = fields(line);
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal [guest guest_nice]. Guest time is
    // already inside user and nice, so only the first eight columns make the total.
    if (f.size() < 5) return Error("stat: short cpu line");
    uint64_t v[8] = {};
    // Columns the line lacks stay 0 in v, so a line with only four figures counts no iowait.
    size_t n = std::min<size_t>(f.size() - 1, 8);
    for (size_t i = 0; i < n; ++i)
      if (!parseU64(f[i + 1], v[i])) return Error("stat: bad cpu field " + std::string(f[i + 1]));
    CPUTimes t;
    for (size_t i = 0; i < n; ++i) t.total += v[i];
    // Waiting for I/O counts as idle. For "cpu 100 20 30 800 50" the total is 1000, idle 850, busy
    // 150 and low-priority 20.
    uint64_t idle = v[3] + v[4];
    t.busy = t.total - idle;
    t.lowPriority = v[1];
    return t;
  }
  return Error("stat: no cpu line");
}

double cpuPercent(const CPUTimes& before, const CPUTimes& after) {
  // The counters are unsigned, so a total that went back must be caught before subtracting or it
  // would wrap to a huge number. With total 1000 to 1200 and busy 150 to 200, the result is 50 /
  // 200 = 25 percent.
  if (after.total <= before.total) return 0;
  double total = static_cast<double>(after.total - before.total);
  double busy = after.busy > before.busy ? static_cast<double>(after.busy - before.busy) : 0.0;
  double pct = busy / total * 100.0;
  return pct > 100.0 ? 100.0 : pct;
}

double lowPriorityPercent(const CPUTimes& before, const CPUTimes& after) {
  if (after.total <= before.total) return 0;
  double total = static_cast<double>(after.total - before.total);
  double low = after.lowPriority > before.lowPriority
                   ? static_cast<double>(after.lowPriority - before.lowPriority)
                   : 0.0;
  double pct = low / total * 100.0;
  return pct > 100.0 ? 100.0 : pct;
}

Result<double> parseMemUsedPct(std::string_view text) {
  std::optional<uint64_t> total, available;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    if (key != "MemTotal" && key != "MemAvailable") continue;
    // Only the first field is used; the unit after it does not matter, since both amounts are
    // divided by each other.
    auto f = fields(trim(line.substr(colon + 1)));
    uint64_t v = 0;
    if (f.empty() || !parseU64(f[0], v))
      return Error("meminfo: bad " + std::string(key) + " value");
    (key == "MemTotal" ? total : available) = v;
  }
  if (!total || *total == 0) return Error("meminfo: no MemTotal");
  if (!available) return Error("meminfo: no MemAvailable");
  return memUsedPct(*total, *available);
}

CPUTimes cpuTimesFromSystem(uint64_t idle, uint64_t kernel, uint64_t user) {
  CPUTimes t;
  t.total = kernel + user;
  // Kernel time already holds the idle time, so it is added once and idle taken off: idle 600,
  // kernel 700, user 300 give total 1000, busy 400. The low-priority count stays 0.
  t.busy = idle < t.total ? t.total - idle : 0;
  return t;
}

Result<double> memUsedPct(uint64_t total, uint64_t available) {
  if (total == 0) return Error("memory: no physical memory reported");
  // An available amount above the total reads as 0 percent used instead of wrapping.
  uint64_t used = available < total ? total - available : 0;
  return static_cast<double>(used) / static_cast<double>(total) * 100.0;
}

Sampler::Sampler() : Sampler(LoadSource::system()) {}
Sampler::Sampler(LoadSource source) : source_(std::move(source)) {}

Result<Sample> Sampler::Read() {
  Sample s;
  s.At = std::chrono::system_clock::now();

  auto readCPU = [&]() -> std::optional<CPUTimes> {
    auto t = source_.readCPU();
    if (!t) return std::nullopt;
    return *t;
  };

  if (!primed_) {
    // Nothing to compare with yet: measure over a short interval of our own.
    primed_ = true;
    // If this reading fails there is no baseline: the call still waits, reports 0 percent, and the
    // next good reading becomes the baseline.
    last_ = readCPU();
    source_.sleep(kFirstInterval);
  }
  auto now = readCPU();
  if (now && last_) {
    s.CPUPct = cpuPercent(*last_, *now);
    // The two shares are clamped separately, so this keeps the part from exceeding the whole.
    s.LowPriorityPct = std::min(lowPriorityPercent(*last_, *now), s.CPUPct);
  }
  // Kept before memory is read, so a memory error does not lose the baseline. A failed processor
  // reading keeps the older one, and the next result covers the longer span.
  if (now) last_ = now;

  auto pct = source_.readMemPct();
  if (!pct) return pct.error();
  s.MemPct = *pct;
  return s;
}

}  // namespace velora::sysstat
