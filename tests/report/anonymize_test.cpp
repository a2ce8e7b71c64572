// The anonymiser: the host name and private addresses go, public addresses stay.
#include <gtest/gtest.h>

#include <cstring>

#include "base/net.h"
#include "report/anonymize.h"

namespace velora::report {
namespace {

std::array<uint8_t, 16> v6(const char* text) {
  in6_addr a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, &a), 1) << text;
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), a.s6_addr, 16);
  return out;
}

IPv6Prefix prefix56(const char* text) {
  IPv6Prefix p;
  EXPECT_TRUE(ownPrefixOf(v6(text), p)) << text;
  return p;
}

TEST(Anonymize, Addresses) {
  const std::vector<IPv6Prefix> own = {prefix56("2001:db8:aa:bb12::1")};
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      // IPv4 private networks, whole dotted quads only.
      {"192.168.1.1", "private address"},
      {"gw 10.0.0.1, then 10.255.255.254.", "gw private address, then private address."},
      {"172.16.0.1 172.31.255.1", "private address private address"},
      {"172.15.0.1 172.32.0.1", "172.15.0.1 172.32.0.1"},
      {"100.64.0.1 100.127.255.255", "private address private address"},
      {"100.63.0.1 100.128.0.1", "100.63.0.1 100.128.0.1"},
      {"169.254.10.20", "private address"},
      {"1192.168.1.1 192.168.1.1x", "1192.168.1.1 192.168.1.1x"},
      {"<td class=\"mono\">192.168.0.1, 203.0.113.9</td>",
       "<td class=\"mono\">private address, 203.0.113.9</td>"},
      // Public IPv4 is the evidence.
      {"8.8.8.8 1.1.1.1 203.0.113.9", "8.8.8.8 1.1.1.1 203.0.113.9"},
      // IPv6 unique-local and link-local, in lower case, with a zone.
      {"fd12:3456::1", "private address"},
      {"fc00:1::2 done", "private address done"},
      {"FD12:3456::1", "FD12:3456::1"},
      {"fe80::1", "private address"},
      {"fe80::1ff:fe23:4567:890a%eth0 next", "private address next"},
      {"fe80::1%wlp2s0.5", "private address"},
      // IPv4 in IPv6 form: the IPv4 part is judged alone.
      {"::ffff:192.168.1.1", "::ffff:private address"},
      {"::ffff:8.8.8.8", "::ffff:8.8.8.8"},
      // This network's own public IPv6 (the /56 of an interface address); others stay.
      {"2001:db8:aa:bb12::5", "your network's IPv6 address"},
      {"2001:db8:aa:bbff:1:2:3:4", "your network's IPv6 address"},
      {"2001:db8:aa:cc00::1", "2001:db8:aa:cc00::1"},
      {"2001:4860:4860::8888", "2001:4860:4860::8888"},
      // Times and other colon-separated numbers are not addresses.
      {"at 15:04:05 and 12:30", "at 15:04:05 and 12:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(anonymizeWith(c.in, "", own), c.out) << c.in;
}

TEST(Anonymize, OwnIPv6NeedsPrefixes) {
  EXPECT_EQ(anonymizeWith("2001:db8:aa:bb12::5", "", {}), "2001:db8:aa:bb12::5");
}

// The host name in one text of the data: standing alone, in any case, at least 3 bytes.
TEST(Anonymize, HostName) {
  const struct {
    const char* host;
    const char* in;
    const char* out;
  } cases[] = {
      {"Kitchen-PC", "Kitchen-PC · kitchen-pc", "this computer · this computer"},
      {"Kitchen-PC", "kitchen-pc.lan (Kitchen-PC2, my-Kitchen-PC)",
       "this computer.lan (Kitchen-PC2, my-Kitchen-PC)"},
      {"web", "web lost Wi-Fi; website and web_1 did not",
       "this computer lost Wi-Fi; website and web_1 did not"},
      {"PC", "PC", "PC"},
      {"abc", "abc", "this computer"},
      {"Tom's<pc>", "Tom's<pc> at Tom's<pc>x", "this computer at Tom's<pc>x"},
      {"café", "CAFÉ café cafés", "CAFÉ this computer cafés"},
      {"", "anything", "anything"},
  };
  for (const auto& c : cases) EXPECT_EQ(anonymizeWith(c.in, c.host, {}), c.out) << c.host;
}

TEST(OwnPrefix, GlobalUnicastOnly) {
  const struct {
    const char* addr;
    bool own;
  } cases[] = {
      {"2001:db8:aa:bb12::1", true},
      {"2a02:1:2:3::4", true},
      {"fd00::1", false},
      {"fc12::1", false},
      {"fe80::1", false},
      {"::1", false},
      {"::", false},
      {"ff02::1", false},
      {"::ffff:8.8.8.8", false},
  };
  for (const auto& c : cases) {
    IPv6Prefix p;
    EXPECT_EQ(ownPrefixOf(v6(c.addr), p), c.own) << c.addr;
  }
  const IPv6Prefix p = prefix56("2001:db8:aa:bb12:1:2:3:4");
  EXPECT_EQ(p.addr, v6("2001:db8:aa:bb00::"));
  EXPECT_TRUE(p.contains(v6("2001:db8:aa:bbff::")));
  EXPECT_FALSE(p.contains(v6("2001:db8:aa:bc00::")));
}

// The computer's own name and addresses, as the system gives them.
TEST(Anonymize, ReadsThisComputer) {
  EXPECT_FALSE(hostName().empty());
  for (const auto& p : ownIPv6Prefixes()) {
    EXPECT_EQ(p.bits, 56);
    IPv6Prefix again;
    EXPECT_TRUE(ownPrefixOf(p.addr, again));
  }
}

}  // namespace
}  // namespace velora::report
