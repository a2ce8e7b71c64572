/*
 * Turns durations and wall-clock times into short texts. Durations are split by integer arithmetic
 * only, so no digit is lost to rounding. The local-time texts share one conversion to the
 * computer's zone, and the results are returned by value.
 */
#include "base/time.h"

#include <ctime>

namespace velora {
namespace {

// Writes v / 10^prec with its fraction, trailing zeros dropped ("1.204", "23", "1.5").
std::string fracText(uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  std::string out = std::to_string(v / div);
  uint64_t frac = v % div;
  if (frac != 0) {
    // Digits are filled from the right so that inner zeros survive: v = 1050 with prec 3 leaves
    // frac 50, which becomes "050", then "05", giving "1.05".
    std::string digits(static_cast<size_t>(prec), '0');
    for (int i = prec - 1; i >= 0; --i, frac /= 10)
      digits[static_cast<size_t>(i)] = char('0' + frac % 10);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

std::tm localTm(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

}  // namespace

std::string durationText(Duration d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  // Negating as unsigned keeps the most negative count defined, where negating the signed value
  // would overflow.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    if (u < 1'000)
      out = std::to_string(u) + "ns";
    else if (u < 1'000'000)
      out = fracText(u, 3) + "µs";
    else
      out = fracText(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1'000'000'000ULL;
    uint64_t h = secs / 3600, m = secs / 60 % 60;
    // Whole seconds and the remainder are joined in nanoseconds so that fracText prints both:
    // 1.204 s gives 1204000000 and "1.204".
    uint64_t secPart = (secs % 60) * 1'000'000'000ULL + u % 1'000'000'000ULL;
    if (h > 0) out += std::to_string(h) + "h";
    // Zero minutes are still written after hours: 3605 s reads "1h0m5s".
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += fracText(secPart, 9) + "s";
  }
  return neg ? "-" + out : out;
}

std::string formatLocal(SysTime t, const char* strftimeFormat) {
  std::tm tm = localTm(t);
  char buf[256];
  // strftime returns 0 when the text does not fit in buf, so an overlong result comes back empty.
  size_t n = std::strftime(buf, sizeof buf, strftimeFormat, &tm);
  return std::string(buf, n);
}

std::string localLogStamp(SysTime t) {
  return formatLocal(t, "%Y/%m/%d %H:%M:%S");
}

std::string localKitchen(SysTime t) {
  std::tm tm = localTm(t);
  // Hours 0 and 12 both leave 0 and are shown as 12: 00:05 is "12:05 AM", 13:05 is "1:05 PM".
  int h = tm.tm_hour % 12;
  if (h == 0) h = 12;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d:%02d %s", h, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

}  // namespace velora
