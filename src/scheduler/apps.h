#pragma once

// Judging the watched applications: the state word of one application from its recent
// and day-long probes, the consecutive-tick rule that keeps one odd tick from flipping
// what the user sees, and the choice between quick, detailed and full web checks.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/time.h"
#include "probe/http.h"
#include "probe/icmp.h"
#include "probe/tcp.h"
#include "store/stats.h"

namespace velora::scheduler {

// "waiting" (nothing sent yet), "down", "slow" or "healthy".
std::string AppStatus(const store::LossStat& recent, const store::LossStat& baseline);

// Why one check of a watched application failed, in plain words for its card: "the
// connection was refused", "timed out", "the server answered HTTP 503" … Empty for a check
// that did not fail.
std::string failureWords(const probe::HTTPResult& r);
std::string failureWords(const probe::TCPResult& r);
std::string failureWords(const probe::Result& r);

// The states one application went through, kept for the life of a run.
struct AppRun {
  std::string last;               // the state of the last tick
  int n = 0;                      // consecutive ticks that saw last
  std::string shown = "healthy";  // what is reported
};

// Notes this tick's state and answers the state to report: it moves to "down" or "slow"
// after two agreeing ticks and back to "healthy" after three.
std::string appHysteresis(AppRun& run, const std::string& state);

enum class HTTPCheck { Quick, Detailed, Full };

// Which web check each application gets on a tick: a full page timing every ten
// minutes (and on the first tick), a fresh-connection timing every minute, a quick
// check on a warm connection otherwise.
class HTTPCadence {
 public:
  HTTPCheck next(int64_t id, SysTime t);

 private:
  std::mutex mu_;
  std::map<int64_t, SysTime> lastFull_, lastDetailed_;
};

}  // namespace velora::scheduler
