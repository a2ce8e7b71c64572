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
// The system this runs on, as osVersionFrom words it.
std::string osVersion();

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
