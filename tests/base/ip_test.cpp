/*
 * Checks how IPAddr reads, prints, compares and classifies addresses, and how splitHostAndPort and
 * portNumber take a host string apart. Most checks walk a table with the expected results beside
 * each input and print that input on failure, so a new case is usually one more row. Text that is
 * no address gives an empty result from parse, while a refused port gives 0.
 */
#include "base/ip.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

TEST(IPAddr, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* want;  // text(); nullptr: not an address
    size_t size;
    const char* zone;
  };
  // A "::" must stand for at least one group: after seven groups it fills in the last zero, after
  // eight it is refused. Printing does not shorten a lone zero, hence "1:2:3:4:5:6:7:0". An
  // embedded IPv4 tail becomes two groups: 192.0 is c000 and 2.33 is 0221, printed as 221.
  const Case cases[] = {
      // IPv4
      {"8.8.8.8", "8.8.8.8", 4, ""},
      {"0.0.0.0", "0.0.0.0", 4, ""},
      {"255.255.255.255", "255.255.255.255", 4, ""},
      {"10.0.0.1%eth0", "10.0.0.1", 4, ""},  // a zone means nothing to IPv4
      // IPv6, printed in the one short form
      {"2001:4860:4860::8888", "2001:4860:4860::8888", 16, ""},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", 16, ""},
      {"::", "::", 16, ""},
      {"::1", "::1", 16, ""},
      {"1::", "1::", 16, ""},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 16, ""},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 16, ""},    // the longest run of zeros
      {"1:0:0:2:3:0:0:4", "1::2:3:0:0:4", 16, ""},  // the first of equal runs
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7", 16, ""},
      {"0001:0db8::0001", "1:db8::1", 16, ""},
      // zone-scoped link-local
      {"fe80::1%eth0", "fe80::1%eth0", 16, "eth0"},
      {"fe80::1%7", "fe80::1%7", 16, "7"},
      {"fe80::1%", "fe80::1", 16, ""},  // an empty zone is no zone
      // IPv4-mapped and IPv4-embedded
      {"::ffff:1.2.3.4", "1.2.3.4", 16, ""},
      {"::ffff:c000:0201", "192.0.2.1", 16, ""},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 16, ""},
      // not addresses
      {"", nullptr, 0, ""},
      {"example.com", nullptr, 0, ""},
      {"%eth0", nullptr, 0, ""},
      {"1.2.3", nullptr, 0, ""},
      {"1.2.3.4.5", nullptr, 0, ""},
      {"256.1.1.1", nullptr, 0, ""},
      {"01.2.3.4", nullptr, 0, ""},
      {"1.2.3.4:80", nullptr, 0, ""},
      {" 1.2.3.4", nullptr, 0, ""},
      {"1.2.3.4 ", nullptr, 0, ""},
      {"[::1]", nullptr, 0, ""},
      {":::", nullptr, 0, ""},
      {":1::2", nullptr, 0, ""},
      {"1::2:", nullptr, 0, ""},
      {"1:::2", nullptr, 0, ""},
      {"1::2::3", nullptr, 0, ""},
      {"12345::", nullptr, 0, ""},
      {"1:2:3:4:5:6:7:8:9", nullptr, 0, ""},
      {"1:2:3:4:5:6:7:8::", nullptr, 0, ""},
      {"1:2:3:4:5:6:7", nullptr, 0, ""},
      {"::ffff:1.2.3", nullptr, 0, ""},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr, 0, ""},
      {"g::1", nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    auto ip = IPAddr::parse(c.in);
    if (!c.want) {
      // The message is built only when the check fails, so an empty result is not dereferenced
      // here.
      EXPECT_FALSE(ip) << c.in << " parsed as " << ip->text();
      continue;
    }
    // Must be an ASSERT, since the lines below dereference the result; a failure ends the whole
    // table.
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->text(), c.want) << c.in;
    EXPECT_EQ(ip->size(), c.size) << c.in;
    EXPECT_EQ(ip->zone(), c.zone) << c.in;
    // The printed form reads back as the same address.
    EXPECT_EQ(IPAddr::parse(ip->text()), ip) << c.in;
  }
}

TEST(IPAddr, Forms) {
  auto mapped = *IPAddr::parse("::ffff:1.2.3.4");
  auto v4 = IPAddr::v4(1, 2, 3, 4);
  EXPECT_EQ(mapped, v4) << "the same address whatever its length";
  EXPECT_EQ(v4.to16().size(), 16u);
  EXPECT_EQ(v4.to16(), mapped);
  // The family follows the address and not its length: a mapped address has 16 bytes and still is
  // not IPv6.
  EXPECT_FALSE(mapped.is6());
  EXPECT_FALSE(v4.is6());
  EXPECT_TRUE(IPAddr::parse("::1")->is6());
  EXPECT_FALSE(IPAddr().is6());

  auto zoned = *IPAddr::parse("fe80::1%eth0");
  EXPECT_NE(zoned, *IPAddr::parse("fe80::1%eth1"));
  EXPECT_NE(zoned, *IPAddr::parse("fe80::1"));
  EXPECT_EQ(zoned.withoutZone(), *IPAddr::parse("fe80::1"));
  EXPECT_EQ(zoned.addrText(), "fe80::1");
  EXPECT_EQ(zoned.to16(), zoned) << "the 16-byte form keeps the zone";
  EXPECT_EQ(fmt::format("{}", zoned), "fe80::1%eth0");

  // Five bytes are neither an IPv4 nor an IPv6 length, so the constructor yields the empty
  // address.
  const uint8_t odd[5] = {1, 2, 3, 4, 5};
  EXPECT_TRUE(IPAddr(odd).empty());
  EXPECT_EQ(IPAddr().text(), "<nil>");
  EXPECT_EQ(IPAddr(), IPAddr());
  EXPECT_NE(IPAddr(), v4);
  EXPECT_EQ(IPAddr(v4.bytes(), "eth0").zone(), "") << "IPv4 takes no zone";
}

TEST(IPAddr, Classes) {
  struct Case {
    const char* in;
    bool linkLocal, loopback;
  };
  const Case cases[] = {
      {"169.254.1.1", true, false},      {"fe80::1", true, false},   {"febf::1", true, false},
      {"fec0::1", false, false},         {"127.0.0.1", false, true}, {"::1", false, true},
      {"::ffff:127.0.0.2", false, true}, {"8.8.8.8", false, false},
  };
  for (const auto& c : cases) {
    auto ip = *IPAddr::parse(c.in);
    EXPECT_EQ(ip.isLinkLocalUnicast(), c.linkLocal) << c.in;
    EXPECT_EQ(ip.isLoopback(), c.loopback) << c.in;
  }
}

TEST(HostAndPort, SplitsTheNameFromItsPort) {
  struct Case {
    const char *in, *host, *port;
  };
  // Two or more colons without brackets mean a bare IPv6 address, otherwise "2001:db8::1" would
  // lose its last group as a port. An unclosed bracket is dropped and the rest is the host.
  const Case cases[] = {
      {"example.com", "example.com", ""},
      {"example.com:8443", "example.com", "8443"},
      {"example.com:", "example.com", ""},
      {"192.0.2.1:80", "192.0.2.1", "80"},
      {"2001:db8::1", "2001:db8::1", ""},
      {"[2001:db8::1]", "2001:db8::1", ""},
      {"[2001:db8::1]:8443", "2001:db8::1", "8443"},
      {"[fe80::1%eth0]:22", "fe80::1%eth0", "22"},
      {"[2001:db8::1", "2001:db8::1", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto hp = splitHostAndPort(c.in);
    EXPECT_EQ(hp.host, c.host) << c.in;
    EXPECT_EQ(hp.port, c.port) << c.in;
  }
  EXPECT_EQ(portNumber("8443"), 8443);
  EXPECT_EQ(portNumber("65535"), 65535);
  // Valid ports are 1 to 65535 in plain digits. "000000080" is refused although its value would
  // fit, so 0 can stand for no port.
  for (const char* bad : {"", "0", "65536", "99999", "-1", "+80", "8o", "000000080", " 80"})
    EXPECT_EQ(portNumber(bad), 0) << bad;
}

}  // namespace
}  // namespace velora
