#pragma once

// What the monitor knows about the user's own connection, as a troubleshoot run reads it:
// the router, the internet anchors and the Wi-Fi over the last minute of the store, so
// that "right now" in the troubleshooter means now and not the last five minutes.

#include <string>

#include "base/time.h"
#include "diagnose/records.h"
#include "store/store.h"

namespace velora::app {

// How far back "right now" reaches.
inline constexpr Duration kLocalWindow = std::chrono::minutes(1);

// The store's samples from start on. Leaves WarmingUp, Gateway and ViaVPN to the caller.
diagnose::Local localFromStore(store::Store& st, SysTime start);

// The last minute before now of the agent whose data folder is dir, read from its store
// without writing to it; empty when the folder holds no store. Leaves Gateway empty.
diagnose::Local agentLocal(const std::string& dir, SysTime now);

// The running agent's last minute, read from the store in its data folder without
// writing to it, for a troubleshoot started outside the agent (velora-probe). With no
// agent there, or one that measured nothing in the last minute, the record is empty and
// the run's first step says there is not enough data.
diagnose::Local runningAgentLocal();

}  // namespace velora::app
