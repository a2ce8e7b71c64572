#include <gtest/gtest.h>

#include "base/text.h"
#include "base/time.h"

namespace velora {
namespace {

TEST(DurationText, CompactForms) {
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
  struct Case {
    double in, want;
  } cases[] = {{2.25, 2.3}, {-2.25, -2.3}, {0.05, 0.1}, {1.04, 1.0}, {0, 0}, {12.349, 12.3}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(round1(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velora
