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

// Text that came from outside the program (the network, a file, the system, the desktop)
// is made valid UTF-8 where it is read, before it reaches a record, the store, the log,
// the page or a report. Each ill-formed sequence becomes one U+FFFD per maximal subpart,
// as the Unicode standard and every browser replace them: a Latin-1 "é" (E9) becomes
// "\uFFFD", a truncated three-byte sequence one "\uFFFD", an overlong or surrogate
// encoding one per byte. Valid text comes back unchanged.
std::string validUtf8(std::string_view bytes);

// validUtf8, then cut to at most maxBytes bytes on a character boundary.
std::string validUtf8(std::string_view bytes, size_t maxBytes);

// true when s is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool isValidUtf8(std::string_view s);

// The longest prefix of s of at most maxBytes bytes that does not split a character of
// valid UTF-8 (a cut inside an ill-formed sequence falls at the byte limit).
std::string_view cutUtf8(std::string_view s, size_t maxBytes);

// s when it fits in maxBytes; otherwise its first characters within maxBytes − 3 bytes
// and "…" (three bytes), so the result never exceeds maxBytes.
std::string ellipsize(std::string_view s, size_t maxBytes);

}  // namespace velora
