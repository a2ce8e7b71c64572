#pragma once

#include <functional>

#include "base/error.h"
#include "base/time.h"
#include "store/store.h"
#include "verdict/snapshot.h"

namespace velora::verdict {

// What a snapshot needs from outside the store. The running agent answers from the
// scheduler's state (windows never reach back before its start or the last path change)
// and from the route to the primary internet anchor; tests give fixed answers. An empty
// member means a plain window of now − length, and no VPN.
struct SnapshotSources {
  std::function<SysTime(SysTime now, Duration window)> WindowStart;
  std::function<SysTime(SysTime now, Duration window)> SinceStart;
  std::function<bool()> ViaVPN;
};

// Fills a snapshot for the window of that length ending at now. A failing router,
// internet, Wi-Fi or machine-load query fails the build; any other failing query leaves its
// fields at zero. Tainted is left false: the verdict loop decides it.
Result<Snapshot> buildSnapshotWin(store::Store& st, const SnapshotSources& src, SysTime now,
                                  Duration window);
// The five-minute snapshot.
Result<Snapshot> buildSnapshot(store::Store& st, const SnapshotSources& src, SysTime now);

}  // namespace velora::verdict
