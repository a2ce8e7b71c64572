/*
 * Tests how the program settles on IPv4 or IPv6 for internet traffic. An override from the
 * environment decides first; otherwise detectFamily() asks a route probe about each family in
 * turn, and FamilyCache keeps the result for a while. The lower pieces, usableLocal() and
 * hasRoute(), are checked directly with inputs that must give the same answer on a machine with no
 * network.
 */
#include "netinfo/family.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "../base/portable.h"
#include "netinfo/netinfo.h"

namespace velora::netinfo {
namespace {

// Zero means "no override". It covers the unset variable (null) as well as near misses such as "
// 6" or "66", which are neither trimmed nor cut short.
TEST(Family, OverrideAcceptsExactlyFourOrSix) {
  struct Case {
    const char* env;
    int want;
  } cases[] = {{"4", 4},  {"6", 6},  {"v6", 0}, {"66", 0},
               {" 6", 0}, {"6 ", 0}, {"", 0},   {nullptr, 0}};
  for (auto& c : cases) EXPECT_EQ(familyOverride(c.env), c.want) << (c.env ? c.env : "(unset)");
}

TEST(Family, EnvironmentForcesSixWithoutAnyRoute) {
  test::setEnv("VL_IP_FAMILY", "6");
  EXPECT_EQ(InternetFamily(), 6);
  // The new value must show at the very next call, so an override can't be answered from a cached
  // family.
  test::setEnv("VL_IP_FAMILY", "4");
  EXPECT_EQ(InternetFamily(), 4);
  // The environment belongs to the whole process, so a value left behind would decide the family
  // for later tests too.
  test::unsetEnv("VL_IP_FAMILY");
}

TEST(Family, DetectionPrefersIPv4AndFallsBackToFour) {
  struct Case {
    bool v4, v6;
    int want;
  } cases[] = {{true, true, 4}, {true, false, 4}, {false, true, 6}, {false, false, 4}};
  for (auto& c : cases) {
    std::set<std::string> asked;
    int got = detectFamily([&](std::string_view network, std::string_view address) {
      // Records each probe as "network address", so the test can check which questions were asked
      // as well as the result.
      asked.insert(std::string(network) + " " + std::string(address));
      return network == "udp4" ? c.v4 : c.v6;
    });
    EXPECT_EQ(got, c.want) << c.v4 << c.v6;
    EXPECT_TRUE(asked.count("udp4 8.8.8.8:53"));
    // IPv6 is probed only after IPv4 has failed; a working IPv4 route settles the matter with one
    // question.
    EXPECT_EQ(asked.count("udp6 [2001:4860:4860::8888]:53"), c.v4 ? 0u : 1u);
  }
}

TEST(Family, CacheHoldsFifteenSeconds) {
  ManualClock clock;
  int detections = 0;
  int family = 4;
  FamilyCache cache(clock, [&] {
    ++detections;
    return family;
  });
  EXPECT_EQ(cache.get(), 4);
  family = 6;
  // At 14,999 ms the old answer still stands, although the source now says 6. One more millisecond
  // brings its age to 15,000 and forces a new detection, so the limit itself counts as expired.
  clock.advance(std::chrono::milliseconds(14'999));
  EXPECT_EQ(cache.get(), 4);
  EXPECT_EQ(detections, 1);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(cache.get(), 6);
  EXPECT_EQ(detections, 2);
}

TEST(Family, UsableLocalAddresses) {
  // The link-local range fe80::/10 runs from fe80 to febf, so febf is refused and fec0, just past
  // its end, is accepted. An IPv4 loopback address wrapped in IPv6 form is refused as well, and so
  // is a length that is neither 4 nor 16 bytes.
  struct Case {
    std::vector<unsigned char> addr;
    bool want;
  } cases[] = {
      {{192, 168, 1, 20}, true},
      {{0, 0, 0, 0}, false},
      {{127, 0, 0, 1}, false},
      {{169, 254, 3, 4}, false},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
      {{0xfe, 0xbf, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
      {{0xfe, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, true},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, false},
      {{1, 2, 3}, false},
  };
  for (auto& c : cases)
    EXPECT_EQ(usableLocal(c.addr.data(), c.addr.size()), c.want)
        << c.addr.size() << "/" << int(c.addr[0]);
}

TEST(Family, HasRouteRejectsLoopbackAndBadInput) {
  // Loopback always routes, but not to the internet.
  EXPECT_FALSE(hasRoute("udp4", "127.0.0.1:53"));
  EXPECT_FALSE(hasRoute("udp6", "[::1]:53"));
  EXPECT_FALSE(hasRoute("udp4", "[2001:4860:4860::8888]:53"));  // wrong family
  EXPECT_FALSE(hasRoute("udp6", "8.8.8.8:53"));
  // From here on the input itself is unusable: no port, a port that isn't a number, a network
  // other than udp4 or udp6, and a host name where an address is needed.
  EXPECT_FALSE(hasRoute("udp4", "8.8.8.8"));
  EXPECT_FALSE(hasRoute("udp4", "8.8.8.8:port"));
  EXPECT_FALSE(hasRoute("tcp4", "8.8.8.8:53"));
  EXPECT_FALSE(hasRoute("udp4", "dns.google:53"));
}

}  // namespace
}  // namespace velora::netinfo
