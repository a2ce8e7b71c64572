/*
 * Pins the text forms of target kinds and probe types, which pass from a value to its name and
 * back through a parse that can fail. Fixed kinds have one name each, while application and path
 * kinds carry an id after a prefix. The tests also cover the grouping of anchors, their addresses
 * in both IP families and the trace prefix on protocol names.
 */
#include "base/target_kind.h"

#include <gtest/gtest.h>

namespace velora {
namespace {

using K = TargetKind::Class;

// The stored names are what existing databases hold in targets.kind: they never change.
TEST(TargetKind, StoredNamesRoundTrip) {
  struct Case {
    TargetKind kind;
    const char* name;
  } cases[] = {
      {K::Gateway, "gateway"},
      {K::ISPHop, "isp_hop"},
      {K::DNSGoogle, "dns_google"},
      {K::DNSCF, "dns_cf"},
      {K::DNSQuad9, "dns_quad9"},
      {K::TCPGoogle, "tcp_google"},
      {K::TCPCF, "tcp_cf"},
      {K::TCPQuad9, "tcp_quad9"},
      {TargetKind::app("mail"), "app_mail"},
      {TargetKind::path("7"), "path_7"},
      {TargetKind::app(""), "app_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.kind.name(), c.name);
    auto back = TargetKind::parse(c.name);
    // Stops the test here on a failed parse, since the next line dereferences the result.
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.kind) << c.name;
  }
}

TEST(TargetKind, ParseRejectsNamesOutsideTheTable) {
  // A fixed name must match whole, so case or a trailing space is enough to reject it, and path
  // without its underscore is no prefix.
  for (const char* name : {"", "Gateway", "dns", "dns_google ", "tcp", "apps_x", "path"})
    EXPECT_FALSE(TargetKind::parse(name)) << name;
  EXPECT_EQ(TargetKind::parse("path_path_1")->id(), "path_1")
      << "an id is whatever follows the prefix, even a second prefix";
}

TEST(TargetKind, ClassesAndPrefixes) {
  EXPECT_TRUE(isKind("app_x", K::App));
  EXPECT_TRUE(isKind("path_", K::Path));
  // Only the App and Path classes match by prefix, even with an empty id; gateway2 is not a
  // gateway.
  EXPECT_FALSE(isKind("gateway2", K::Gateway));
  EXPECT_TRUE(TargetKind(K::DNSQuad9).isDNSAnchor());
  EXPECT_FALSE(TargetKind(K::TCPGoogle).isDNSAnchor());
  EXPECT_EQ(kindNames(kTCPAnchors),
            (std::vector<std::string>{"tcp_google", "tcp_cf", "tcp_quad9"}));
  // A TCP anchor maps to the DNS kind of the same provider, and a kind that is no TCP anchor comes
  // back unchanged.
  EXPECT_EQ(tcpAnchorTarget(K::TCPCF), K::DNSCF);
  EXPECT_EQ(tcpAnchorTarget(K::Gateway), K::Gateway);
}

TEST(TargetKind, AnchorAddressesOfBothFamilies) {
  struct Case {
    K kind;
    const char* v4;
    const char* v6;
  } cases[] = {
      {K::DNSGoogle, "8.8.8.8", "2001:4860:4860::8888"},
      {K::DNSCF, "1.1.1.1", "2606:4700:4700::1111"},
      {K::DNSQuad9, "9.9.9.9", "2620:fe::fe"},
      {K::Gateway, "", ""},
  };
  // A kind with no fixed address, such as the gateway, gives an empty string for either family.
  for (const auto& c : cases) {
    EXPECT_EQ(anchorAddr(c.kind, 4), c.v4);
    EXPECT_EQ(anchorAddr(c.kind, 6), c.v6);
  }
}

TEST(ProbeType, NamesAndTracePrefix) {
  EXPECT_EQ(probeTypeName(ProbeType::ICMP), "icmp");
  EXPECT_EQ(probeTypeName(ProbeType::TCP), "tcp");
  EXPECT_EQ(probeTypeName(ProbeType::HTTP), "http");
  EXPECT_TRUE(isProbeType("http", ProbeType::HTTP));
  EXPECT_FALSE(isProbeType("https", ProbeType::HTTP));
  EXPECT_EQ(tracePType("udp"), "trace-udp");
  EXPECT_EQ(traceProto("trace-tcp"), "tcp");
  // Without the trace- prefix the name is returned as it came.
  EXPECT_EQ(traceProto("icmp"), "icmp");
}

}  // namespace
}  // namespace velora
