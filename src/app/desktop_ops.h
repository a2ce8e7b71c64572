#pragma once

// The pure parts of the window's operations of App (desktop_ops.cpp), apart for tests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/navigation.h"

namespace velora::app {

// The maker's web domain: the only host OpenURL opens pages of.
inline constexpr const char* kMakerDomain = "velora.example";

// The address when OpenURL may open it: https, exactly the maker's domain (no subdomain,
// no port), no user information, no space, tab, line break or NUL anywhere. Otherwise
// the error "refusing to open %q".
Result<std::string> ourURL(const std::string& text, const std::string& domain = kMakerDomain);

// A launch that came from a notification: an argument beginning "velora-monitor:" in any
// case.
bool launchedFromNotification(const std::vector<std::string>& args);

// "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64" from /etc/os-release's text
// (PRETTY_NAME, else NAME, else "Linux") and the kernel release (left out when empty).
std::string osVersionFrom(const std::string& osRelease, const std::string& kernel);
// "Windows 11 (build 22631)" from the output of cmd /c ver: the build of the first
// "10.0.N" in it (Windows 11 from build 22000), or "Windows" when there is none.
std::string windowsVersionFrom(const std::string& verOutput);
// The system this runs on, as osVersionFrom (Linux) or windowsVersionFrom words it.
std::string osVersion();

// One argument as a Windows program's command line carries it, for the C runtime's parser
// (and CommandLineToArgvW) to read back the same: quoted when it holds a space, tab or
// quote or is empty, with quotes and the backslashes before them escaped.
std::string windowsArg(const std::string& arg);
// The arguments, each as windowsArg writes it, separated by spaces.
std::string windowsCommandLine(const std::vector<std::string>& args);

// ── The platform's part (desktop_ops_linux.cpp, desktop_ops_windows.cpp) ──

// Which file a path names: its device and inode (on Windows the volume's serial number
// and the file's index). A file replaced by another (a package upgrade renames the new
// one into place, keeping the times recorded in the package) has another identity.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of the file at path now; nullopt when there is none or it cannot be read.
std::optional<FileIdentity> fileIdentity(const std::string& path);
// The identity of the program file this process was started from, whatever has been put
// at its path since.
std::optional<FileIdentity> runningProgramIdentity();
// True when path names another program file than running: an update replaced it.
bool programReplaced(const FileIdentity& running, const std::string& path);

// Opens a checked address in the user's browser with opener and the address as its last
// argument (empty: xdg-open; on Windows rundll32 url.dll,FileProtocolHandler with its
// window hidden). Answers once the opener runs: an error when it cannot start or fails
// within a second (logged as "help: …"), none when it ended cleanly or is still busy,
// starting a browser or waiting on one; such an opener is collected when it ends.
Error openInBrowser(const std::string& url, const std::vector<std::string>& opener = {});
// Starts a program with the arguments, without waiting for it; the error says why not.
Error startDetached(const std::vector<std::string>& args);

// The platform's label in the one-line description: linux/amd64 → "x86_64" …
std::string archLabel(const std::string& os, const std::string& arch);

// Where the window may go (the window's process judges with it; base/navigation.h).
using velora::judgeNavigation;
using velora::NavigationVerdict;

// "Velora Monitor 0.4.7 · <system> (<label>) · test server <REGION>".
std::string appDetailsLine(const std::string& system, const std::string& label,
                           const std::string& region);

}  // namespace velora::app
