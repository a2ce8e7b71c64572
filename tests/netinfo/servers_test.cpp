/*
 * Checks how a server address is rewritten for a chosen IP family, and the host:port splitting and
 * joining that go with it. Both tests are tables of plain strings, so a new rule is one more row.
 * The rows that must stay unchanged matter as much as the rewritten ones, since they mark where
 * the rewriting stops.
 */
#include "netinfo/servers.h"

#include <gtest/gtest.h>

namespace velora::netinfo {
namespace {

constexpr std::string_view kDomain = ".velora-lab.test";

TEST(ServerDial, Table) {
  struct Case {
    const char* network;
    const char* address;
    int family;
    // The family replaces whatever digits the network had, so udp46 with family 6 gives udp6 and
    // tcp6 with family 4 gives tcp4.
    Dial want;
  } cases[] = {
      {"tcp", "agent-sjc.velora-lab.test:443", 6, {"tcp6", "agent6-sjc.velora-lab.test:443"}},
      {"udp", "agent-eu.velora-lab.test:8447", 6, {"udp6", "agent6-eu.velora-lab.test:8447"}},
      {"tcp", "agent-sjc.velora-lab.test:443", 4, {"tcp4", "agent-sjc.velora-lab.test:443"}},
      {"tcp6", "agent-sjc.velora-lab.test:443", 4, {"tcp4", "agent-sjc.velora-lab.test:443"}},
      {"udp46", "agent-sjc.velora-lab.test:443", 6, {"udp6", "agent6-sjc.velora-lab.test:443"}},
      // Only the test servers have IPv6-only twins; other hosts are only re-bracketed.
      {"tcp", "example.com:443", 6, {"tcp6", "example.com:443"}},
      {"tcp", "agent-sjc.example.com:443", 6, {"tcp6", "agent-sjc.example.com:443"}},
      {"tcp", "agent-sjc.notvelora-lab.test:443", 6, {"tcp6", "agent-sjc.notvelora-lab.test:443"}},
      {"tcp", "myagent-sjc.velora-lab.test:443", 6, {"tcp6", "myagent-sjc.velora-lab.test:443"}},
      {"tcp", "agent6-sjc.velora-lab.test:443", 6, {"tcp6", "agent6-sjc.velora-lab.test:443"}},
      {"udp", "[2001:db8::1]:8447", 6, {"udp6", "[2001:db8::1]:8447"}},
      {"udp", "[2001:db8::1]:8447", 4, {"udp4", "[2001:db8::1]:8447"}},
      // Not host:port: handed back as given.
      {"tcp6", "agent-sjc.velora-lab.test", 6, {"tcp6", "agent-sjc.velora-lab.test"}},
      {"tcp", "2001:db8::1", 6, {"tcp", "2001:db8::1"}},
  };
  for (auto& c : cases)
    EXPECT_EQ(serverDial(c.network, c.address, c.family, kDomain), c.want)
        << c.network << " " << c.address;
}

// Brackets are stripped and a zone is kept. An empty port is accepted, but a bare IPv6 address is
// refused because its last colon could not be told from a port separator.
TEST(HostPort, Split) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"example.com:443", true, "example.com", "443"},
      {"[2001:db8::1]:53", true, "2001:db8::1", "53"},
      {"[fe80::1%eth0]:53", true, "fe80::1%eth0", "53"},
      {"host:", true, "host", ""},
      {"example.com", false, "", ""},
      {"2001:db8::1", false, "", ""},
      {"[2001:db8::1]", false, "", ""},
      {"[2001:db8::1]53", false, "", ""},
      {"a[b]:1", false, "", ""},
  };
  for (auto& c : cases) {
    auto hp = splitHostPort(c.in);
    ASSERT_EQ(hp.has_value(), c.ok) << c.in;
    // Host and port of a refused row are placeholders and are not compared.
    if (hp) {
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    }
  }
  // Joining puts the brackets back for a host that contains colons.
  EXPECT_EQ(joinHostPort("2001:db8::1", "53"), "[2001:db8::1]:53");
  EXPECT_EQ(joinHostPort("example.com", "443"), "example.com:443");
}

}  // namespace
}  // namespace velora::netinfo
