#pragma once

// The application's side of updating: when to check, what the page and the tray are
// told, how a "Later" is remembered and when the user is notified. The checks, the
// download and the install are the update library's.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/buildinfo.h"
#include "base/context.h"
#include "base/time.h"
#include "update/install.h"
#include "update/update.h"

namespace velora::app {

// "update.json" in the data folder.
struct UpdatePrefs {
  std::string dismissed;  // the version the user said "Later" to
  std::string notified;   // the last version a notification was shown for
  // A version that was installed and did not start (this one was started again in its
  // place): neither shown nor announced again until the user checks for updates; a newer
  // version is offered as usual. Empty when none.
  std::string didNotStart;
  bool rollbackSeen = false;  // the user has closed the page's word about it
};
// A missing or unreadable file leaves both empty.
UpdatePrefs loadUpdatePrefs(const std::string& path);
// Two-space indentation, readable by the owner alone; didNotStart and rollbackSeen only
// while a version is held back.
Error saveUpdatePrefs(const std::string& path, const UpdatePrefs& p);

// Whether the page's banner offers offer: not after "Later" unless it is urgent, and not
// a version that did not start here, urgent or not.
bool bannerShows(const update::Info& offer, const UpdatePrefs& p);

inline constexpr Duration kFirstUpdateCheck = 90s;
inline constexpr Duration kUpdateCheckLimit = 45s;
inline constexpr Duration kUpdateInstallLimit = 20min;
inline constexpr const char* kCheckFailed = "couldn't reach the update servers";
inline constexpr const char* kInstallingHint = "The app closes, updates and restarts by itself.";

// The wait before the next check: 22 h plus up to 4 h after the servers answered, 50 min
// plus up to 20 min after they did not; random is in [0, 1).
Duration nextUpdateCheck(bool answered, double random);

// The checking task: the first check after kFirstUpdateCheck, then one per
// nextUpdateCheck. sleep returns true when the task is to end.
void runUpdateChecks(const std::function<bool()>& check, const std::function<double()>& random,
                     const std::function<bool(Duration)>& sleep);

// What the updater reads besides the servers' answers; tests replace it.
struct UpdateSources {
  update::Trust trust = update::builtInTrust();
  std::optional<update::Layout> layout;  // this user's folders and program when empty
  std::vector<std::string> hosts;        // the regions' hosts when empty
  std::string dataDir;                   // the agent's data folder when empty
  update::InstallOptions install;
  // The version this program compares offers with, reports as "current" and confirms
  // after an update.
  std::string version = kVersion;
};

// The updater's state inside App, guarded by mu.
struct Updater {
  std::mutex mu;
  std::optional<update::Info> info;  // the current offer
  std::string state;                 // "", "downloading", "installing", "error"
  double progress = 0;
  std::string msg;
  std::optional<SysTime> checked;  // the last successful check
  std::string checkErr;
  UpdatePrefs prefs;
  Context ctx;  // the checks' and the install's; ends at shutdown
};

}  // namespace velora::app
