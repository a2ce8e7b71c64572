/*
 * Turns cumulative per-interface byte counters into a transfer rate in megabits per second. Two
 * summing functions, one for a text table and one for rows already in memory, reduce an interface
 * list to a single received and sent pair. The rate step subtracts the previous pair and divides
 * by the elapsed steady-clock time, so calls on one object depend on each other through the totals
 * and time it keeps.
 */
#include "sysstat/net_usage.h"

#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "base/text.h"

namespace velora::sysstat {

Result<NetCounters> parseNetDev(std::string_view text) {
  NetCounters sum;
  int interfaces = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // The two heading lines have "|" where an interface line has its colon.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.find('|') != std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    std::vector<uint64_t> cols;
    std::string_view rest = line.substr(colon + 1);
    size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
      if (i >= rest.size()) break;
      uint64_t v = 0;
      // Parsing stops at the first non-digit and resumes there, so a column such as "15x" yields
      // 15 and then fails on the "x".
      auto [p, ec] = std::from_chars(rest.data() + i, rest.data() + rest.size(), v);
      if (ec != std::errc()) return Error("net/dev: bad counter for " + validUtf8(name, 64));
      cols.push_back(v);
      i = static_cast<size_t>(p - rest.data());
    }
    // Received bytes are the first column, sent bytes the ninth.
    if (cols.size() < 9) return Error("net/dev: short line for " + validUtf8(name, 64));
    // Skipped only after its columns were checked: a malformed loopback line still fails the whole
    // reading.
    if (name == "lo") continue;
    sum.rx += cols[0];
    sum.tx += cols[8];
    ++interfaces;
  }
  if (interfaces == 0) return Error("net/dev: no interfaces");
  return sum;
}

Result<NetCounters> sumInterfaces(const std::vector<IfOctets>& rows) {
  constexpr uint32_t kSoftwareLoopback = 24;
  NetCounters sum;
  int interfaces = 0;
  for (const auto& r : rows) {
    if (r.type == kSoftwareLoopback || r.filter) continue;
    sum.rx += r.in;
    sum.tx += r.out;
    ++interfaces;
  }
  if (interfaces == 0) return Error("interfaces: no interfaces");
  return sum;
}

std::optional<NetRate> netUsage::Read() {
  return update(readNetCounters(), std::chrono::steady_clock::now());
}

std::optional<NetRate> netUsage::update(const Result<NetCounters>& reading, SteadyTime now) {
  // A failed reading leaves the stored totals and time alone, so the next good one averages over
  // the longer gap.
  if (!reading) return std::nullopt;
  const NetCounters& c = *reading;
  bool first = lastAt == SteadyTime{};
  bool wentBack = c.rx < lastRx || c.tx < lastTx;
  uint64_t prevRx = lastRx, prevTx = lastTx;
  double seconds = std::chrono::duration<double>(now - lastAt).count();
  // The new totals are stored before the checks below, so after a counter went backwards the next
  // reading compares with the lower value.
  lastRx = c.rx;
  lastTx = c.tx;
  lastAt = now;
  if (first || wentBack || seconds <= 0) return std::nullopt;
  // Bytes to megabits: 2,500,000 bytes in 2 s give 2,500,000 * 8 / 2 / 1e6 = 10.
  return NetRate{
      static_cast<double>(c.rx - prevRx) * 8 / seconds / 1e6,
      static_cast<double>(c.tx - prevTx) * 8 / seconds / 1e6,
  };
}

}  // namespace velora::sysstat
