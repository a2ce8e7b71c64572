/*
 * Checks how arguments become options and how mistakes are worded. parseArgs gives either the
 * options or an error, and suggestion works from that error's text alone, so the wording of the
 * message and the hint depend on each other. The tests are tables of inputs that call the
 * functions directly and start no process.
 */
#include <gtest/gtest.h>

#include "app/cmdline.h"

namespace velora::app {
namespace {

// One dash or two mean the same. Parsing stops at "--" and at the first argument that is not a
// flag, so "extra" before -hidden leaves hidden off.
TEST(ParseArgs, Forms) {
  struct Case {
    std::vector<std::string> args;
    bool hidden, relaunchWait;
  } cases[] = {
      {{}, false, false},
      {{"-hidden"}, true, false},
      {{"--hidden"}, true, false},
      {{"--relaunch-wait", "-hidden"}, true, true},
      {{"-hidden=false"}, false, false},
      {{"--relaunch-wait=true"}, false, true},
      {{"-hidden", "--", "-relaunch-wait"}, true, false},
      {{"extra", "-hidden"}, false, false},
  };
  for (const auto& c : cases) {
    auto o = parseArgs(c.args);
    ASSERT_TRUE(o.ok()) << o.error().text();
    EXPECT_EQ(o->hidden, c.hidden);
    EXPECT_EQ(o->relaunchWait, c.relaunchWait);
  }
}

// Messages name the flag with one dash however it was typed, and names are case-sensitive:
// --Hidden is reported as -Hidden.
TEST(ParseArgs, ErrorsCarryTheParsersMessage) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"-nope", "flag provided but not defined: -nope"},
      {"--Hidden", "flag provided but not defined: -Hidden"},
      {"-hidden=maybe", "invalid boolean value \"maybe\" for -hidden: parse error"},
      {"---hidden", "bad flag syntax: ---hidden"},
      {"-=x", "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto o = parseArgs({c.arg});
    // An ASSERT, since the error may be read only when there is one.
    ASSERT_FALSE(o.ok()) << c.arg;
    EXPECT_EQ(o.error().text(), c.want);
  }
}

TEST(ParseArgs, VersionIsAQuestion) {
  for (const char* form : {"-version", "--version"}) {
    auto o = parseArgs({form});
    ASSERT_TRUE(o.ok()) << form;
    EXPECT_TRUE(o->version);
    EXPECT_FALSE(o->help);
  }
}

// Swapped, missing and doubled letters still find their option, while -quiet is near none and gets
// an empty hint.
TEST(ParseArgs, AnUnknownOptionNamesTheNearestOne) {
  struct Case {
    std::string arg, hint;
  } cases[] = {
      {"-hiden", "did you mean -hidden?"},
      {"--hiddden", "did you mean -hidden?"},
      {"-relaunch-wiat", "did you mean -relaunch-wait?"},
      {"--verison", "did you mean -version?"},
      {"-hlep", "did you mean -help?"},
      {"-quiet", ""},
  };
  for (const auto& c : cases) {
    auto o = parseArgs({c.arg});
    ASSERT_FALSE(o.ok()) << c.arg;
    EXPECT_EQ(suggestion(o.error().text()), c.hint) << c.arg;
  }
  // Only an unknown name gets a hint; a malformed value does not.
  EXPECT_EQ(suggestion(parseArgs({"-hidden=maybe"}).error().text()), "");
}

TEST(ParseArgs, UsageNamesBothOptions) {
  auto u = usage("velora-monitor");
  EXPECT_NE(u.find("start without opening the window (login item)"), std::string::npos);
  EXPECT_NE(u.find("internal: wait for a previous instance to exit (upgrade handoff)"),
            std::string::npos);
  EXPECT_NE(u.find("velora-monitor report [--window MINUTES] [--anonymise] --out FILE"),
            std::string::npos);
}

}  // namespace
}  // namespace velora::app
