#pragma once

// Where the dashboard's window may go: its own origin; a page the user asked for outside
// it opens in the browser (through the agent, which opens only the maker's pages).

#include <string>

namespace velora {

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

}  // namespace velora
