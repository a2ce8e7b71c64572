#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "bandwidth/http.h"
#include "bandwidth/regions.h"
#include "base/context.h"
#include "base/error.h"

namespace velora::bandwidth {

// The outcome of one direction of a speed test.
struct TransferResult {
  std::string RegionSlug;
  std::string Direction;  // "down" or "up"
  int64_t Bytes = 0;      // payload counted over the measured interval
  Duration Elapsed{};     // the measured interval
  double Mbps = 0;        // decimal megabits per second; 0 when Elapsed is 0
  Duration IdleRTT{};     // median round trip before the transfer; 0 when none answered
  Duration LoadedRTT{};   // median round trip during it; 0 when none answered
};

inline constexpr int kStreams = 10;
inline constexpr Duration kPhase = 8s;
inline constexpr Duration kWarmUp = 1s;
inline constexpr Duration kShortestMeasured = 500ms;
inline constexpr Duration kProgressTick = 50ms;
inline constexpr Duration kLoadedEvery = 500ms;
inline constexpr size_t kErrorBodyLimit = 4096;

// Bytes asked per stream.
struct Sizes {
  int64_t down;
  int64_t up;
};
inline constexpr Sizes kManualSizes{262'144'000, 262'144'000};
inline constexpr Sizes kAutoSizes{26'214'400, 10'485'760};

// The nearest region over HTTPS and its median round trip (3 samples, 100 ms apart, per
// region). With no region answering: the first region and 0.
std::pair<Region, Duration> PickRegion(const Context& ctx);

// The choice over any list with any way of measuring; onEach sees every region's median.
std::pair<Region, Duration> pickRegion(
    const Context& ctx, const std::vector<Region>& regions,
    const std::function<Duration(const Context&, const Region&)>& median,
    const std::function<void(const Region&, Duration)>& onEach = {});

// Round trips of GET /agent/v1/ping over one kept-open connection.
class Prober {
 public:
  explicit Prober(const Region& region) : client_(region) {}
  // One round trip: from sending the request to the end of its body; nothing on a
  // transport failure.
  std::optional<Duration> once(const Context& ctx);
  // A warm-up request, then n samples each followed by a pause; the median (0: none).
  Duration median(const Context& ctx, int n, Duration pause);

 private:
  Client client_;
};

// The median round trip of a region over a fresh connection; 0 when no sample succeeded.
Duration medianRTT(const Context& ctx, const Region& region, int n, Duration pause);

// One direction ("down" or "up") with kStreams streams of bytesPerStream each.
Result<TransferResult> transfer(const Context& ctx, const Region& region, int64_t bytesPerStream,
                                const std::string& direction);

// The streams phase's measured interval: after the warm-up mark when it leaves at least
// kShortestMeasured before the end, else the whole phase.
struct Mark {
  int64_t bytes;
  SteadyTime at;
};
std::pair<int64_t, Duration> measuredInterval(SteadyTime start, std::optional<Mark> mark,
                                              SteadyTime end, int64_t total);

// The element at count/2 of the sorted samples; 0 for none.
Duration medianDuration(std::vector<Duration> v);

}  // namespace velora::bandwidth
