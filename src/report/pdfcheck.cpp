/*
 * Decides from raw bytes, without a full PDF parser, whether a printed PDF is the print of a given
 * HTML document. checkPrintedPDF tests the header, then the page count, then the titles, and
 * returns the first problem it meets. Page counts and titles both start from namesAt, which finds
 * a key as a whole name; a title's bytes then pass through literalAt or hexAt, textOf and
 * validUtf8. documentTitle supplies the other side of the comparison by decoding the title element
 * much as a browser does. Nothing is kept between calls.
 */
#include "report/pdfcheck.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "base/text.h"

namespace velora::report {
namespace {

// How much of a title is read, and how many titles at most.
constexpr size_t kMaxTitleBytes = 4096;
constexpr size_t kMaxTitles = 64;

// NUL counts as white space, as it does in PDF syntax, though std::isspace would not accept it.
bool pdfWhite(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0';
}
// A character that ends a PDF name (white space or a delimiter).
bool nameEnds(std::string_view s, size_t at) {
  // A name that runs up to the end of the input is complete.
  if (at >= s.size()) return true;
  const char c = s[at];
  return pdfWhite(c) || std::string_view("()<>[]{}/%").find(c) != std::string_view::npos;
}
size_t skipWhite(std::string_view s, size_t at) {
  while (at < s.size() && pdfWhite(s[at])) ++at;
  return at;
}

// Every place where the name key (such as "/Title") stands as a whole name.
std::vector<size_t> namesAt(std::string_view s, std::string_view key) {
  std::vector<size_t> out;
  // Without the nameEnds test, a search for "/Type" would also report the start of a longer name
  // such as "/TypeX".
  for (size_t at = s.find(key); at != std::string_view::npos; at = s.find(key, at + 1))
    if (nameEnds(s, at + key.size())) out.push_back(at);
  return out;
}

// Writes one code point as one to four bytes, so U+20AC becomes E2 82 AC. Surrogates and values
// above U+10FFFF are not refused here; callers must deal with them first.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// PDFDocEncoding from 0x80 to 0xA0, where it differs from Latin-1 (0x9F is unused).
constexpr uint16_t kDocHigh[] = {
    0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039, 0x203A, 0x2212,
    0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141,
    0x0152, 0x0160, 0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0xFFFD, 0x20AC};

// A PDF text string's bytes as UTF-8: UTF-16BE after its byte-order mark, UTF-8 after
// its own, else PDFDocEncoding.
std::string textOf(const std::string& b) {
  std::string out;
  if (b.size() >= 2 && uint8_t(b[0]) == 0xFE && uint8_t(b[1]) == 0xFF) {
    // Two bytes make one unit; an odd byte left at the end is dropped.
    for (size_t i = 2; i + 1 < b.size(); i += 2) {
      uint32_t u = (uint32_t(uint8_t(b[i])) << 8) | uint8_t(b[i + 1]);
      if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
        const uint32_t lo = (uint32_t(uint8_t(b[i + 2])) << 8) | uint8_t(b[i + 3]);
        if (lo >= 0xDC00 && lo < 0xE000) {
          // A surrogate pair joins into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) +
          // 0x200 = U+1F600. The extra step of i skips the low half, which would otherwise be read
          // again as a unit of its own.
          u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
          i += 2;
        }
      }
      // What is still a surrogate here had no partner, and UTF-8 cannot carry it, so it becomes
      // the replacement character.
      if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
      appendUtf8(out, u);
    }
    return out;
  }
  if (b.size() >= 3 && b.compare(0, 3, "\xEF\xBB\xBF") == 0) return validUtf8(b.substr(3));
  for (char c : b) {
    const uint8_t u = uint8_t(c);
    // The upper bound keeps the index inside the table's 33 entries. Other bytes are taken as the
    // code point of the same number.
    appendUtf8(out, u >= 0x80 && u <= 0xA0 ? kDocHigh[u - 0x80] : u);
  }
  return out;
}

// The literal string that begins at s[at] == '(' : its bytes, escapes undone.
std::string literalAt(std::string_view s, size_t at) {
  std::string out;
  int depth = 0;
  for (size_t i = at; i < s.size() && out.size() < kMaxTitleBytes; ++i) {
    const char c = s[i];
    if (c == '(') {
      // Parentheses may nest unescaped in a PDF string. Just the outermost pair is left out, so
      // "(a(b)c)" gives "a(b)c".
      if (depth++ > 0) out += c;
    } else if (c == ')') {
      if (--depth == 0) break;
      out += c;
    } else if (c == '\\' && i + 1 < s.size()) {
      const char e = s[++i];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case '\r':
          // A backslash before a line end continues the string on the next line and adds nothing;
          // CR LF counts as one line end.
          if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
          break;
        case '\n':
          break;
        default:
          if (e >= '0' && e <= '7') {
            int v = e - '0';
            // An octal escape has one to three digits, so at most two more are taken: \101 is 1 *
            // 64 + 0 * 8 + 1 = 65, "A". A larger value such as \777 keeps its low eight bits.
            for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k)
              v = v * 8 + (s[++i] - '0');
            out += static_cast<char>(v & 0xFF);
          } else {
            out += e;  // \( \) \\ and any other character stand for themselves
          }
      }
    } else {
      out += c;
    }
  }
  return out;
}

// The hexadecimal string that begins at s[at] == '<'.
std::string hexAt(std::string_view s, size_t at) {
  std::string out;
  int half = -1;
  for (size_t i = at + 1; i < s.size() && s[i] != '>' && out.size() < kMaxTitleBytes; ++i) {
    const int c = static_cast<unsigned char>(s[i]);
    // White space and other stray characters between the digits are skipped.
    if (!std::isxdigit(c)) continue;
    const int v = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (half < 0) {
      half = v;
    } else {
      out += static_cast<char>(half * 16 + v);
      half = -1;
    }
  }
  // A missing last digit counts as 0, so the digits 414 give the bytes 41 and 40.
  if (half >= 0) out += static_cast<char>(half * 16);
  return out;
}

// "&amp;" and the other references the report's escaping makes, and numeric ones.
std::string unescapeHTML(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const size_t semi = s.find(';', i);
    // An ampersand with no semicolon within ten characters is plain text. The longest numeric form
    // needed without leading zeros, #x10FFFF, still fits.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    const std::string_view ref = s.substr(i + 1, semi - i - 1);
    uint32_t cp = 0;
    if (ref == "amp")
      cp = '&';
    else if (ref == "lt")
      cp = '<';
    else if (ref == "gt")
      cp = '>';
    else if (ref == "quot")
      cp = '"';
    else if (ref == "apos")
      cp = '\'';
    else if (ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      for (char c : ref.substr(hex ? 2 : 1)) {
        const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : hex && std::isxdigit(static_cast<unsigned char>(c))
                          ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                          : -1;
        // Testing cp before each multiplication keeps it from overflowing 32 bits, however many
        // digits follow.
        if (d < 0 || cp > 0x10FFFF) {
          cp = 0;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
      }
    }
    // A reference that is unknown, malformed or not a valid code point stays as written: the
    // ampersand is copied and the loop goes on with the character after it.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
      out += s[i];
      continue;
    }
    appendUtf8(out, cp);
    // Jumping past the semicolon means the decoded character is not read again, so "&amp;lt;"
    // becomes "&lt;" and is not decoded twice.
    i = semi;
  }
  return out;
}

// White space runs as one space, none at the ends: how a browser makes a document's
// title of the <title> element's text.
std::string collapseSpace(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      // The first test drops leading space. A run at the end leaves one space, which is removed
      // after the loop.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Changes bytes one for one, so an offset found in the result is valid in the source too;
// documentTitle depends on this.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string documentTitle(std::string_view html) {
  // The search is limited to the first 64 KiB; a title that is not closed by then counts as none.
  const std::string low = lower(html.substr(0, std::min<size_t>(html.size(), 64 * 1024)));
  size_t open = low.find("<title");
  while (open != std::string::npos && open + 6 < low.size() && low[open + 6] != '>' &&
         !pdfWhite(low[open + 6]))
    open = low.find("<title", open + 1);  // <titlefoo> is another element
  if (open == std::string::npos) return "";
  // Skips any attributes of the tag.
  open = low.find('>', open);
  if (open == std::string::npos) return "";
  const size_t close = low.find("</title", open);
  if (close == std::string::npos) return "";
  return collapseSpace(unescapeHTML(html.substr(open + 1, close - open - 1)));
}

int pdfPageCount(std::string_view pdf) {
  int pages = 0, declared = 0;
  for (size_t at : namesAt(pdf, "/Type")) {
    const size_t v = skipWhite(pdf, at + 5);
    if (pdf.compare(v, 5, "/Page") != 0) continue;
    // The whole-name test tells a page from the page tree, whose name starts with the same five
    // characters.
    if (nameEnds(pdf, v + 5)) {
      ++pages;
    } else if (pdf.compare(v, 6, "/Pages") == 0 && nameEnds(pdf, v + 6)) {
      // The page tree's /Count, looked for from its dictionary to the object's end.
      const size_t from = pdf.rfind("<<", at);
      const size_t to = pdf.find("endobj", at);
      const std::string_view obj =
          pdf.substr(from == std::string_view::npos ? 0 : from,
                     to == std::string_view::npos ? std::string_view::npos : to - from);
      for (size_t c : namesAt(obj, "/Count")) {
        size_t d = skipWhite(obj, c + 6);
        int n = 0;
        // The limit stops reading after at most seven significant digits, so n cannot overflow an
        // int.
        while (d < obj.size() && std::isdigit(static_cast<unsigned char>(obj[d])) && n < 1000000)
          n = n * 10 + (obj[d++] - '0');
        // Inner nodes of a page tree have counts of their own that are part of the root's, so the
        // largest is taken and they are not added up.
        declared = std::max(declared, n);
      }
    }
  }
  return std::max(pages, declared);
}

std::vector<std::string> pdfTitles(std::string_view pdf) {
  std::vector<std::string> out;
  for (size_t at : namesAt(pdf, "/Title")) {
    // Just the strings that were read count towards the limit; a /Title with some other value uses
    // up no place.
    if (out.size() >= kMaxTitles) break;
    const size_t v = skipWhite(pdf, at + 6);
    if (v >= pdf.size()) break;
    // A value starting with "<<" is a dictionary, not a hexadecimal string, and is passed over
    // like any other kind of value.
    if (pdf[v] == '(')
      out.push_back(validUtf8(textOf(literalAt(pdf, v))));
    else if (pdf[v] == '<' && (v + 1 >= pdf.size() || pdf[v + 1] != '<'))
      out.push_back(validUtf8(textOf(hexAt(pdf, v))));
  }
  return out;
}

Error checkPrintedPDF(std::string_view pdf, std::string_view title) {
  if (pdf.empty()) return Error("the browser wrote no PDF");
  if (!pdf.starts_with("%PDF-")) return Error("the browser wrote something that is not a PDF");
  if (pdfPageCount(pdf) < 1) return Error("the browser's PDF has no pages");
  if (title.empty()) return {};
  const auto titles = pdfTitles(pdf);
  // One match is enough, because bookmarks in a PDF have a /Title as well. The comparison is
  // exact, byte for byte.
  if (std::find(titles.begin(), titles.end(), title) != titles.end()) return {};
  if (titles.empty()) return Error("the browser's PDF does not carry the report's title");
  return Error(fmt::format("the browser printed another page (\"{}\") instead of the report",
                           validUtf8(titles.front(), 120)));
}

}  // namespace velora::report
