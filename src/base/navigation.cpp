/*
 * Sorts an address by its origin, then by who asked and for which window.
 */
#include "base/navigation.h"

namespace velora {

NavigationVerdict judgeNavigation(const std::string& origin, const std::string& uri, bool userAsked,
                                  bool newWindow) {
  bool own = false;
  // An empty origin is a prefix of every address, so it is ruled out first.
  if (!origin.empty() && uri.compare(0, origin.size(), origin) == 0) {
    // "http://127.0.0.1:4311" is not the origin of "http://127.0.0.1:43117/".
    own = uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
          uri[origin.size()] == '#';
  }
  if (own && !newWindow) return NavigationVerdict::kAllow;
  // An own page wanted in a new window is refused, even on a click.
  if (userAsked && !own) return NavigationVerdict::kOpenInBrowser;
  return NavigationVerdict::kRefuse;
}

}  // namespace velora
