/*
 * Tests which interface leads to an address and whether that interface is a VPN. PathCache keeps
 * the resolver's answers per address against a manual clock, so expiry is tested without waiting.
 * IsTunnel() guesses from an adapter's name and flags, while tunnelVerdict() prefers the system's
 * own answer and falls back on that guess. The verdict is also logged, with a VerdictLog passed
 * from call to call to hold back repeats.
 */
#include "netinfo/path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "../base/log_capture.h"
#include "base/log.h"

namespace velora::netinfo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using velora::testing::LogCapture;

TEST(PathCache, AnswersFromCacheForFifteenSeconds) {
  ManualClock clock;
  std::map<std::string, int> calls;
  std::string iface = "eth0";
  PathCache cache(clock, [&](const std::string& addr) {
    ++calls[addr];
    return PathAnswer{iface, false};
  });
  EXPECT_EQ(cache.get("8.8.8.8"), (PathAnswer{"eth0", false}));
  // The route changes behind the cache's back, so a reply of "eth0" can only be the stored one and
  // "wg0" proves a new lookup.
  iface = "wg0";
  clock.advance(std::chrono::milliseconds(14'999));
  EXPECT_EQ(cache.get("8.8.8.8"), (PathAnswer{"eth0", false}));
  EXPECT_EQ(calls["8.8.8.8"], 1);
  // This brings the entry's age to exactly 15,000 ms, at which it is already too old.
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(cache.get("8.8.8.8").iface, "wg0");
  EXPECT_EQ(calls["8.8.8.8"], 2);
}

TEST(PathCache, FreshAlwaysAsksAndRefreshesTheCache) {
  ManualClock clock;
  int calls = 0;
  std::string iface = "eth0";
  PathCache cache(clock, [&](const std::string&) {
    ++calls;
    return PathAnswer{iface, iface == "tun0"};
  });
  EXPECT_EQ(cache.get("1.1.1.1").iface, "eth0");
  iface = "tun0";
  EXPECT_EQ(cache.fresh("1.1.1.1"), (PathAnswer{"tun0", true}));
  EXPECT_EQ(cache.fresh("1.1.1.1"), (PathAnswer{"tun0", true}));
  iface = "eth0";
  EXPECT_EQ(cache.get("1.1.1.1"), (PathAnswer{"tun0", true}));  // what fresh stored
  // One call came from the first get() and two from fresh(), which asks even when its own answer
  // is new. The last get() added none.
  EXPECT_EQ(calls, 3);
}

TEST(PathCache, OneEntryPerAddressWhateverItsSpelling) {
  ManualClock clock;
  std::vector<std::string> asked;
  PathCache cache(clock, [&](const std::string& addr) {
    asked.push_back(addr);
    return PathAnswer{"eth0", false};
  });
  // Addresses are put into canonical text before the lookup, and the resolver is given that form
  // too. Without it one host would fill several entries, each with its own age. The zone remains
  // part of the key, since fe80::1 on eth0 and on eth1 are different destinations.
  cache.get("2001:4860:4860:0:0:0:0:8888");
  cache.get("2001:4860:4860::8888");
  cache.get("fe80::1%eth0");
  cache.get("FE80::1%eth0");
  cache.get("fe80::1%eth1");
  EXPECT_THAT(asked, ElementsAre("2001:4860:4860::8888", "fe80::1%eth0", "fe80::1%eth1"));
}

TEST(IsTunnel, NamesAndFlags) {
  // The point-to-point flag is enough by itself, whatever the name. Without it the name decides,
  // ignoring case: some words match anywhere ("Corporate VPN"), while "zt" has to be at the start.
  struct Case {
    const char* name;
    unsigned flags;
    bool want;
  } cases[] = {
      {"eth0", 0, false},
      {"Ethernet", 0, false},
      {"Wi-Fi", 0, false},
      {"eth0", kFlagPointToPoint, true},
      {"Corporate VPN", 0, true},  // substring, any case
      {"tun0", 0, true},
      {"utun3", 0, true},
      {"wg0", 0, true},
      {"WG-home", 0, true},
      {"ppp0", 0, true},
      {"tailscale0", 0, true},
      {"ZeroTier One", 0, false},  // "zt" only as a prefix
      {"zt7nnig26", 0, true},
      {"Mullvad", 0, true},
      {"Pulse Secure", 0, true},
      {"TAP-Windows Adapter V9", 0, true},
      {"PANGP Virtual Ethernet Adapter", 0, true},
      {"vEthernet (Default Switch)", 0, false},
      {"", 0, false},
  };
  for (auto& c : cases) EXPECT_EQ(IsTunnel(c.name, c.flags), c.want) << c.name;
}

TEST(TunnelVerdict, SystemAnswerWinsElseNameAndFlags) {
  LogCapture cap;
  VerdictLog log;
  // nullopt means the system had nothing to say about the adapter, so the name decides. In the
  // next call the system's "hardware" overrules the very same name.
  EXPECT_TRUE(tunnelVerdict({12, "Office VPN", 0}, std::nullopt, log));
  EXPECT_FALSE(
      tunnelVerdict({12, "Office VPN", 0}, TunnelAnswer{false, "hardware network adapter"}, log));
  EXPECT_TRUE(
      tunnelVerdict({3, "eth0", 0}, TunnelAnswer{true, "adapter type tun (tunnel/virtual)"}, log));
  // The second line appears although the adapter is unchanged, because its verdict went from true
  // to false.
  EXPECT_THAT(
      cap.lines(),
      ElementsAre(
          "path: internet leaves via \"Office VPN\" — VPN=true (adapter name/flags (the system "
          "gave no "
          "adapter details))",
          "path: internet leaves via \"Office VPN\" — VPN=false (hardware network adapter)",
          "path: internet leaves via \"eth0\" — VPN=true (adapter type tun (tunnel/virtual))"));
}

TEST(TunnelVerdict, LoggedOncePerChange) {
  LogCapture cap;
  VerdictLog log;
  TunnelAnswer hw{false, "hardware network adapter"};
  for (int i = 0; i < 3; ++i) tunnelVerdict({2, "eth0", 0}, hw, log);
  tunnelVerdict({5, "wg0", 0}, TunnelAnswer{true, "adapter type wireguard (tunnel/virtual)"}, log);
  tunnelVerdict({5, "wg0", 0}, TunnelAnswer{true, "adapter type wireguard (tunnel/virtual)"}, log);
  tunnelVerdict({2, "eth0", 0}, hw, log);
  // Six calls give three lines: one for eth0, one for wg0, and one for the return to eth0. The log
  // compares with the last verdict only, so going back to an earlier state counts as a change.
  // ASSERT is needed because the next check reads the third line by index.
  ASSERT_EQ(cap.lines().size(), 3u);
  EXPECT_THAT(cap.lines()[2], HasSubstr("\"eth0\""));
}

TEST(TunnelVerdict, NamesAreQuotedWithEscapes) {
  LogCapture cap;
  VerdictLog log;
  tunnelVerdict({7, "we\"ird\n", 0}, std::nullopt, log);
  // An adapter name can hold any characters; escaping the quote and the line feed keeps the entry
  // on one line with its quoting intact.
  EXPECT_THAT(cap.lines(), ElementsAre(HasSubstr("via \"we\\\"ird\\n\" — VPN=false")));
}

}  // namespace
}  // namespace velora::netinfo
