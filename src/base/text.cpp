#include "base/text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace velora {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 for an invalid byte.
size_t decodeRune(std::string_view s, size_t i, uint32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  if (len == 1) {
    r = c;
    return 1;
  }
  r = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return len;
}

// The length of the well-formed sequence at s[i] (ok = true), or of the maximal subpart
// of an ill-formed one (ok = false, at least 1): the bytes that could still have begun a
// valid sequence, which are replaced together. The ranges are the well-formed byte
// sequences of UTF-8 as the Unicode standard tabulates them.
size_t scanUtf8(std::string_view s, size_t i, bool& ok) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  ok = false;
  if (c < 0x80) {
    ok = true;
    return 1;
  }
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return k;
    unsigned char x = b(i + k);
    bool in = k == 1 ? (x >= lo && x <= hi) : (x >= 0x80 && x <= 0xBF);
    if (!in) return k;
  }
  ok = true;
  return len;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

std::string validUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t runStart = 0;  // start of the current run of valid bytes, copied in one go
  for (size_t i = 0; i < bytes.size();) {
    bool ok = false;
    size_t n = scanUtf8(bytes, i, ok);
    if (!ok) {
      out.append(bytes.substr(runStart, i - runStart));
      out.append(kReplacement);
      runStart = i + n;
    }
    i += n;
  }
  if (runStart == 0) return std::string(bytes);
  out.append(bytes.substr(runStart));
  return out;
}

std::string validUtf8(std::string_view bytes, size_t maxBytes) {
  // Only the bytes that can reach the limit are looked at: a megabyte of header is not
  // copied to keep its first hundred bytes.
  // The raw cut first keeps a valid character that straddles the limit from turning into
  // a replacement; the second cut bounds what the replacements added.
  std::string out = validUtf8(cutUtf8(bytes, maxBytes));
  return std::string(cutUtf8(out, maxBytes));
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    bool ok = false;
    i += scanUtf8(s, i, ok);
    if (!ok) return false;
  }
  return true;
}

std::string_view cutUtf8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t end = maxBytes;
  // Step back over continuation bytes to the lead byte of the character at the cut; keep
  // it only when its whole sequence fits.
  size_t lead = end;
  while (lead > 0 && lead + 4 > end && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
  bool ok = false;
  size_t n = scanUtf8(s, lead, ok);
  if (ok && lead + n > end) return s.substr(0, lead);
  return s.substr(0, end);
}

std::string ellipsize(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  if (maxBytes < 3) return std::string(cutUtf8(s, maxBytes));
  std::string out(cutUtf8(s, maxBytes - 3));
  out += "…";
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t len = decodeRune(s, i, r);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", r);
          out += buf;
        } else if ((r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0xFEFF ||
                   (r >= 0x2028 && r <= 0x2029)) {
          std::snprintf(buf, sizeof buf, "\\u%04x", r);
          out += buf;
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

double round1(double x) {
  return std::round(x * 10) / 10;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace velora
