#pragma once

#include <string>
#include <string_view>

namespace velora {

// A double-quoted text with escapes, as "%q" prints it: printable UTF-8 is kept; quotes,
// backslashes and control characters are escaped; invalid bytes become \xNN.
std::string quote(std::string_view s);

// Rounds to one decimal, halves away from zero (2.25 → 2.3, −2.25 → −2.3).
double round1(double x);

// true / false, as a boolean prints in log lines.
inline const char* boolText(bool b) {
  return b ? "true" : "false";
}

bool startsWith(std::string_view s, std::string_view prefix);

}  // namespace velora
