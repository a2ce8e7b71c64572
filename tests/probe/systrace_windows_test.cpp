// Windows hands ordinary sockets no word from the path, so UDP and TCP rounds are not
// offered there.
#include <gtest/gtest.h>

#include "probe/trace.h"

namespace velora::probe {
namespace {

TEST(TraceRoundSystem, NotOfferedOnWindows) {
  for (const char* proto : {"udp", "tcp", "sctp"}) {
    auto [hops, err] =
        TraceRoundSystem(Context::background(), IPAddr::v4(127, 0, 0, 1), proto, 0, 20);
    EXPECT_TRUE(hops.empty());
    EXPECT_EQ(err.text(),
              std::string("probe: ") + proto + " tracing not supported on this platform yet");
  }
}

}  // namespace
}  // namespace velora::probe
