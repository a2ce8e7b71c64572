#pragma once

// One judgement of the connection: what the verdict loop reads and decides on each tick,
// and what the live status, the tray and the page show. Everything that decides (the
// grade, call quality, whether internet loss is only ICMP filtering, whether the ISP
// hop's loss is harmless) is decided here once; the page only turns it into words.

#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "store/series.h"
#include "store/store.h"
#include "verdict/grade.h"
#include "verdict/snapshot.h"
#include "verdict/snapshot_build.h"

namespace velora::verdict {

struct Judgement {
  SysTime At{};
  // The five-minute window's readings and snapshot, and the 90-second snapshot (a copy of
  // the long one when its reading failed).
  WindowReadings Readings;
  Snapshot Long;
  Snapshot Short;
  // A core query of the long window failed: nothing else was read or decided.
  Error Err;
  // A core query of the 90-second window failed.
  Error ShortErr;

  // Grade of the long window, lifted by the short one when that is better.
  Grade Overall;

  // Real-time call quality: the 90-second UDP window when it is graded and the five-minute
  // one is not or is worse, else the five-minute one; Quality is its CallQuality.
  store::UDPWindow Call;
  std::string CallQuality;

  // The internet's ping loss is ICMP filtering (TCP or real-time UDP gets through).
  bool PingOnly = false;

  // The ISP's first hop: "ping" when it has been pinged in the window; otherwise "trace"
  // with the first qualifying hop of the last half hour of traces toward the primary
  // anchor in TraceHop, "none" when traces exist but no hop qualifies, and "trace" with
  // no hop while traces are still being gathered.
  std::string ISPHopSource = "trace";
  std::optional<store::HopRow> TraceHop;
  // Loss at that hop is the hop rate-limiting its own replies: the path beyond is clean.
  bool ISPHopBenign = false;
};

// Reads both windows ending at now and decides. The verdict loop judges once a tick and
// publishes the result; readers that find none judge once on demand with this same call.
Judgement judge(store::Store& st, const SnapshotSources& src, SysTime now);

}  // namespace velora::verdict
