/*
 * Small text helpers for the report: HTML escaping, and the wording of time windows, instants in
 * local time and durations.
 */
#include "report/html.h"

#include <fmt/format.h>

namespace velora::report {

// Both kinds of quote are replaced, so the result fits element text and quoted attribute values
// alike.
std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string windowWords(int m) {
  if (m >= 10080) return "last 7 days";
  // Hours are cut, not rounded: 150 minutes read "last 2 hours".
  if (m >= 120) return fmt::format("last {} hours", m / 60);
  if (m >= 60) return "last hour";
  return fmt::format("last {} minutes", m);
}

std::string shortStamp(SysTime t) {
  std::string day = formatLocal(t, "%d");
  if (day.size() == 2 && day[0] == '0') day.erase(0, 1);
  return formatLocal(t, "%b ") + day + formatLocal(t, " %H:%M");
}

std::string zonedStamp(SysTime t) {
  return shortStamp(t) + formatLocal(t, " %Z");
}

std::string activeText(Duration active, bool stillActive) {
  // To the nearest minute, halves away from zero.
  const int64_t m = active < Duration(0) ? 0 : (active + Duration(30s)) / Duration(1min);
  std::string out;
  if (m <= 0)
    out = "< 1m";
  else if (m < 60)
    out = fmt::format("{}m", m);
  else if (m % 60 == 0)
    out = fmt::format("{}h", m / 60);
  else
    out = fmt::format("{}h{}m", m / 60, m % 60);
  if (stillActive) out += " (still active)";
  return out;
}

}  // namespace velora::report
