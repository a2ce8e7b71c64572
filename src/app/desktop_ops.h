#pragma once

// The pure parts of the window's operations of App (desktop_ops.cpp), apart for tests.

#include <string>
#include <vector>

#include "base/error.h"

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

// Opens a checked address in the user's browser (xdg-open; on Windows rundll32
// url.dll,FileProtocolHandler with its window hidden), waiting at most 60 s for the
// opener: an error when it cannot start or ends with a failure (logged as "help: …"),
// none when it ends cleanly or is still busy after 60 s.
Error openInBrowser(const std::string& url);
// Starts a program with the arguments, without waiting for it; the error says why not.
Error startDetached(const std::vector<std::string>& args);

// The platform's label in the one-line description: linux/amd64 → "x86_64" …
std::string archLabel(const std::string& os, const std::string& arch);

// What the window does with an address the page asks to go to.
enum class NavigationVerdict {
  kAllow,          // the dashboard's own origin
  kOpenInBrowser,  // refused in the window; handed to OpenURL, which opens only the maker's
                   // pages
  kRefuse,         // refused, nothing opened
};
// origin is "http://127.0.0.1:PORT"; userAsked: a link the user followed or a window the
// page opened on a click (a redirect or a script's own navigation opens nothing outside).
// newWindow: the page asked for another window, which is never opened here.
NavigationVerdict judgeNavigation(const std::string& origin, const std::string& uri, bool userAsked,
                                  bool newWindow);

// "Velora Monitor 0.4.7 · <system> (<label>) · test server <REGION>".
std::string appDetailsLine(const std::string& system, const std::string& label,
                           const std::string& region);

}  // namespace velora::app
