/*
 * Checks the helpers that turn values and outside bytes into printable text: durations, quoted
 * strings, rounding to one decimal, UTF-8 repair and shortening. Each test walks a table of inputs
 * and wanted outputs. The repair and shortening tests also check rules that hold for each row,
 * such as the byte limit and the validity of the result.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "base/time.h"

namespace velora {
namespace {

TEST(DurationText, CompactForms) {
  // Below a second one unit is used with a decimal part, so 1204us is 1.204ms. From a minute up,
  // leading zero units are dropped but inner ones stay: 1h + 5s is 1h0m5s.
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},         {12ns, "12ns"}, {150us, "150µs"},
      {1500ns, "1.5µs"},   {23ms, "23ms"}, {1204us, "1.204ms"},
      {1204ms, "1.204s"},  {45s, "45s"},   {12min + 30s, "12m30s"},
      {1h + 5s, "1h0m5s"}, {2h, "2h0m0s"}, {2h + 5s, "2h0m5s"},
      {-23ms, "-23ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want) << c.want;
}

TEST(Quote, EscapesLikePercentQ) {
  // Control bytes with no short escape and bytes that are not UTF-8 are written as \x and two
  // digits, while valid multi-byte characters pass through.
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"192.168.1.1", R"("192.168.1.1")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\t", R"("line\nnext\t")"},
      {std::string("\x01", 1), R"("\x01")"},
      {"café · →", "\"café · →\""},
      {"\xff", R"("\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Round1, HalvesAwayFromZero) {
  // 2.25 is exact in binary, so it is a true tie: rounding half to even would give 2.2 instead of
  // 2.3.
  struct Case {
    double in, want;
  } cases[] = {{2.25, 2.3}, {-2.25, -2.3}, {0.05, 0.1}, {1.04, 1.0}, {0, 0}, {12.349, 12.3}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(round1(c.in), c.want) << c.in;
}

// Outside bytes made valid: each maximal ill-formed subpart becomes one U+FFFD, valid text
// is untouched.
TEST(ValidUtf8, ReplacesEachIllFormedSubpart) {
  const std::string R = "\uFFFD";
  // E2 82 could begin a valid character, so the pair becomes one mark. E0 80 could not, because E0
  // needs A0 to BF next, so E0 80 AF becomes three. Literals are split after an escape where the
  // next letter is a hex digit, which would otherwise be read as part of the escape.
  struct Case {
    const char* what;
    std::string in;
    std::string want;
  } cases[] = {
      {"ascii", "Location: /a?b=c", "Location: /a?b=c"},
      {"empty", "", ""},
      {"valid multi-byte", "café · → 😀", "café · → 😀"},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"latin-1 e-acute", "caf\xE9", "caf" + R},
      {"latin-1 in the middle", "/r\xE9sum\xE9.html", "/r" + R + "sum" + R + ".html"},
      {"stray continuation",
       "a\x80"
       "b",
       "a" + R + "b"},
      {"two stray continuations", "\x80\xBF", R + R},
      {"lone lead at end", "ab\xC3", "ab" + R},
      {"truncated 3-byte is one subpart", "x\xE2\x82y", "x" + R + "y"},
      {"truncated 4-byte is one subpart", "\xF0\x9F\x98", R},
      {"overlong 2-byte", "\xC0\xAF", R + R},
      {"overlong 3-byte", "\xE0\x80\xAF", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 and FF never valid", "\xF5\xFF", R + R},
      {"lead then ascii", "\xC3(", R + "("},
      {"U+10FFFF itself", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validUtf8(c.in), c.want) << c.what;
    EXPECT_TRUE(isValidUtf8(validUtf8(c.in))) << c.what;
    // Input counts as valid exactly when the repair leaves it unchanged.
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.want) << c.what;
  }
}

// A length cut keeps whole characters: the bound holds and no character is split.
TEST(ValidUtf8, CutsOnCharacterBoundaries) {
  // The limit is in bytes of the result, not of the input: the stray E9 grows into a three-byte
  // mark, so ab plus the mark would take 5 bytes against a limit of 3, and only ab is kept.
  struct Case {
    const char* what;
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"fits", "abc", 3, "abc"},
      {"ascii cut", "abcdef", 4, "abcd"},
      {"cut inside a 2-byte character", "ab\xC3\xA9", 3, "ab"},
      {"cut after a 2-byte character", "ab\xC3\xA9z", 4, "ab\xC3\xA9"},
      {"cut inside a 4-byte character", "a\xF0\x9F\x98\x80", 4, "a"},
      {"cut inside the ellipsis", "\xE2\x80\xA6\xE2\x80\xA6", 5, "\xE2\x80\xA6"},
      {"invalid byte at the limit is replaced then cut",
       "ab\xE9"
       "cd",
       3, "ab"},
      {"zero", "abc", 0, ""},
  };
  for (const auto& c : cases) {
    std::string got = validUtf8(c.in, c.max);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_LE(got.size(), c.max) << c.what;
    EXPECT_TRUE(isValidUtf8(got)) << c.what;
  }
  // A megabyte of Latin-1 is bounded without being converted whole.
  std::string big(1 << 20, '\xE9');
  std::string got = validUtf8(big, 100);
  EXPECT_LE(got.size(), 100u);
  EXPECT_TRUE(isValidUtf8(got));
}

TEST(Ellipsize, CutsWithinTheBoundAndMarksTheCut) {
  // The ellipsis itself takes three bytes of the limit. With a limit of 6, three bytes remain for
  // text; in the last row the third is half of a two-byte character, so it is dropped and the
  // result is 5 bytes long.
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"short", 60, "short"},
      {"abcdefgh", 6, "abc…"},
      {"ab\xC3\xA9\xC3\xA9xyz", 8, "ab\xC3\xA9…"},
      {"ab\xC3\xA9xyz", 6, "ab…"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ellipsize(c.in, c.max), c.want) << c.in;
    EXPECT_LE(ellipsize(c.in, c.max).size(), c.max) << c.in;
  }
}

}  // namespace
}  // namespace velora
