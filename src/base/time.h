#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velora {

using Duration = std::chrono::nanoseconds;
using SysTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

using namespace std::chrono_literals;

// Unix milliseconds of a wall-clock time, truncated toward zero.
inline int64_t unixMs(SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline SysTime fromUnixMs(int64_t ms) {
  return SysTime(std::chrono::milliseconds(ms));
}
inline int64_t nowUnixMs() {
  return unixMs(std::chrono::system_clock::now());
}

// The compact duration text used in logs and details: 1h0m5s, 12m30s, 45s, 1.204s, 23ms,
// 150µs, 12ns, 0s. Negative durations carry a leading minus.
std::string durationText(Duration d);

// Local-time texts.
// "2006/01/02 15:04:05" — the log line prefix.
std::string localLogStamp(SysTime t);
// strftime-style formatting in the computer's zone.
std::string formatLocal(SysTime t, const char* strftimeFormat);
// "3:04 PM": hours without a leading zero, 12-hour clock.
std::string localKitchen(SysTime t);

}  // namespace velora
