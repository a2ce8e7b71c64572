#pragma once

#include <optional>
#include <string>

#include "store_fixture.h"

namespace velora::store::testing {

// A store with helpers that plant samples at chosen times. The test clock starts on a
// whole minute, far from any roll-up cut-off.
class ReadsTest : public StoreTest {
 protected:
  SysTime t0() const { return t0_; }

  int64_t target(const std::string& kind) {
    auto id = st_->TargetID(kind, "addr-of-" + kind);
    EXPECT_TRUE(id) << id.error().text();
    return id.valueOr(0);
  }

  // One raw ping; no round trip means lost.
  void ping(const std::string& kind, SysTime at, std::optional<Duration> rtt) {
    ASSERT_FALSE(st_->WritePingAt(at, target(kind), rtt.value_or(0ms), rtt.has_value()));
  }

  // One minute roll-up row as retention writes it.
  void rollup(const std::string& kind, SysTime minute, int sent, int lost,
              std::optional<int64_t> avgUs) {
    raw().exec(
        "INSERT INTO rollup_1m (ts_min, target_id, rtt_min_us, rtt_avg_us, rtt_max_us, sent, lost)"
        " VALUES (?, ?, ?, ?, ?, ?, ?)",
        {unixMs(minute), target(kind), avgUs, avgUs, avgUs, sent, lost});
  }

  // Runs a write with the clock set to at (the writes stamp their rows with the clock).
  template <class F>
  void at(SysTime t, F&& write) {
    const SysTime keep = clock_.now();
    clock_.set(t);
    write();
    clock_.set(keep);
  }

  const SysTime t0_ = clock_.now();
};

}  // namespace velora::store::testing
