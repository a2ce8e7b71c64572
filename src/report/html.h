#pragma once

// Small texts of the report: escaping, the window's words, times and durations.

#include <string>
#include <string_view>

#include "base/time.h"

namespace velora::report {

// s with &, ', <, > and " replaced by character references.
std::string escapeHTML(std::string_view s);

// "last 15 minutes", "last hour", "last 6 hours", "last 7 days".
std::string windowWords(int minutes);

// "Jan 2 15:04" in local time.
std::string shortStamp(SysTime t);
// "Jan 2 15:04 MST" in local time.
std::string zonedStamp(SysTime t);

// How long something was active, to the whole minute: "45m", "1h30m", "2h", "< 1m", with
// " (still active)" appended when it has not ended.
std::string activeText(Duration active, bool stillActive);

}  // namespace velora::report
