#pragma once

// Installing a verified release for one user. The program lives in
// ~/.local/lib/velora-monitor/VERSION/velora-monitor, and ~/.local/bin/velora-monitor is a
// link to the version in use. An update unpacks beside the running version, swaps the
// link in one rename, and starts the new program; the previous version stays until the
// new one has started once, so a new version that does not start falls back to it.

#include <string>

#include "base/error.h"
#include "base/time.h"

namespace velora::update {

inline constexpr const char* kProgramName = "velora-monitor";
// The desktop's programs, shipped beside the agent in the same folder, where it starts
// them from: an update that carried the agent alone would leave the previous version's
// shell and window speaking to the new agent.
inline constexpr const char* kDesktopPrograms[] = {"velora-monitor-shell", "velora-monitor-window"};
// What the offer says when the running program was not installed per user.
inline constexpr const char* kPackaged = "Installed by your package manager — update it there.";
// What Install answers on Windows, where installing waits for the Windows installer; the
// release has been downloaded and verified by then.
inline constexpr const char* kNotInstalledHere =
    "updates are not installed on this build yet — download the new version from the website";

// Where this user's installation is, and which program is running.
struct Layout {
  std::string home;  // the user's home folder
  std::string exe;   // the running program's file, links resolved
  std::string libDir() const { return home + "/.local/lib/velora-monitor"; }
  std::string binLink() const { return home + "/.local/bin/velora-monitor"; }
  std::string pendingFile() const { return libDir() + "/pending.json"; }
};

// $HOME (else the password database's) and /proc/self/exe.
Layout systemLayout();

// The version folder the running program was started from, or empty when it was
// installed some other way (a package manager, a build tree).
std::string installedVersion(const Layout& l);

struct InstallOptions {
  // How long the new program has to confirm its start (finishInstall) before a program
  // that has ended counts as failed; a new program still running then is left running.
  Duration confirmWithin = 60s;
  // The arguments the new program starts with.
  std::string relaunchFlag = "-relaunch-wait";
};

// Checks archivePath against its detached signature (Base64 text sigText) with the
// code-signing key codeKey, unpacks it as version beside the running one, points the link
// at it, and starts it. A watcher process outlives this one: when the new program ends
// before confirming its start, the watcher points the link back and starts the previous
// version again. The caller quits once this returns without error.
Error Install(const Layout& l, const std::string& archivePath, const std::string& sigText,
              const std::string& version, const std::string& codeKey,
              const InstallOptions& opt = {});

// What a start found of an update that was pending.
struct Settled {
  std::string line;         // for the log; empty when nothing was pending
  std::string didNotStart;  // the version that did not start, when this is the one before
};

// Called by every start of the program once it runs: when an update is pending, either
// this is the new version (the previous folder goes) or the new one did not start and
// this is the previous version again (the failed folder goes).
Settled finishInstall(const Layout& l, const std::string& runningVersion);

}  // namespace velora::update
