#include "netinfo/resolve.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velora::netinfo {
namespace {

// Address literals only: the resolver answers them itself, so no query leaves the machine.
TEST(Resolve, LiteralsComeBackAsTheirOwnText) {
  struct Case {
    const char* host;
    const char* want;
  } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"0:0:0:0:0:0:0:1", "::1"}};
  for (const auto& c : cases) {
    auto got = resolveHost(c.host);
    ASSERT_TRUE(got.ok()) << c.host << ": " << got.error().text();
    EXPECT_THAT(*got, ::testing::ElementsAre(c.want)) << c.host;
  }
}

}  // namespace
}  // namespace velora::netinfo
