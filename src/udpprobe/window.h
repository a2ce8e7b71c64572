#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "base/time.h"

namespace velora::udpprobe {

// The summary of one window of probes.
struct WindowStats {
  int Sent = 0;
  int Recv = 0;
  double LossPct = 0;
  Duration Avg{};
  Duration P95{};
  Duration Jitter{};
  int Outage = 0;  // probes lost inside interruptions; not part of Sent

  bool operator==(const WindowStats&) const = default;
};

struct probeRec {
  uint32_t seq = 0;
  SysTime sentAt;
  bool replied = false;
  Duration rtt{};
};

// The probes of one prober waiting to be summarised, and the arithmetic that turns them
// into windows. Pure bookkeeping on given times; the prober holds it under its lock.
class Ledger {
 public:
  // A probe went out.
  void sent(uint32_t seq, SysTime at);
  // The probe could not be sent after all: forget it.
  void unsent(uint32_t seq);
  // A reply for seq arrived at `at`. It counts only for a waiting probe that has not
  // replied yet and only within timeout; true when it was accepted.
  bool reply(uint32_t seq, SysTime at, Duration timeout);
  // At the end of a run: probes still inside their timeout can no longer be answered
  // (their socket is gone), so they leave without a verdict.
  void dropPending(SysTime now, Duration timeout);
  // Takes the settled probes out and summarises them.
  WindowStats window(SysTime now, Duration timeout);

  SysTime lastReply() const { return lastReply_; }
  size_t waiting() const { return recs_.size(); }

 private:
  using Iter = std::list<probeRec>::iterator;
  void unindex(Iter it);

  std::list<probeRec> recs_;
  // Sequence numbers restart with every run, so an older record may share a number with
  // a newer one; the index always points at the newest.
  std::unordered_map<uint32_t, Iter> bySeq_;
  bool inInterrupt_ = false;
  SysTime lastReply_{};
};

// A run of this many losses or more is an interruption, not random loss.
inline constexpr int kInterruptRun = 3;

// The statistics of a window's round trips in send order: mean, 95th percentile and
// jitter (mean successive difference, the two largest left out from ten differences on).
void summariseRTTs(const std::vector<Duration>& rtts, WindowStats& s);

}  // namespace velora::udpprobe
