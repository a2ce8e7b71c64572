/*
 * Feeds hand-written ICMP messages to the parsers and checks what they make of them, without
 * opening a socket. Packets are put together from hex text with hex and cat, then given to
 * parseIcmp4 or parseIcmp6 along with an EchoMatch that describes the probe being waited for. The
 * outcome is either nothing, when the message does not concern that probe, or a kind with the
 * sender where one is reported. The last tests turn built requests into replies and parse those,
 * which ties the building side to the matching side, and check the checksum by itself.
 */
#include "probe/icmp_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velora::probe {
namespace {

// Keeps the hex digits and drops everything else, so spaces can group the fields freely, then
// reads the digits in pairs: "45 c0" gives 0x45, 0xc0. A digit left over at the end without a
// partner is ignored.
std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Joins the parts in order, so a packet can be written as IP header, ICMP header and then quote or
// payload.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<uint8_t> kPayload(kEchoPayload.begin(), kEchoPayload.end());

// Dereferences without a check, so the text must be an address literal.
IPAddr ip(const char* text) {
  return *ParseAddr(text);
}

// Packets as a raw IPv4 socket hands them over: IP header first. The probe went from
// 192.168.50.10 to 8.8.8.8 with identifier 0x1234 and sequence number 7.
const auto kIPv4From8888 = hex("45 00 00 2c 1f 2e 00 00 3d 01 00 00  08 08 08 08  c0 a8 32 0a");
// A report from the router at 192.168.50.1. Its length field, 0x38 or 56 bytes, covers this
// 20-byte header, 8 bytes of ICMP header and the 28 quoted bytes.
const auto kIPv4FromHome = hex("45 c0 00 38 00 01 00 00 40 01 00 00  c0 a8 32 01  c0 a8 32 0a");
// An error report carries the start of the packet that caused it. Here that is a 20-byte IP
// header, whose last four bytes are the probe's destination, and 8 ICMP bytes ending in identifier
// 12 34 and sequence number 00 07. A report is tied to its probe through these fields, since its
// outer sender is a router.
const auto kQuotedRequest =
    hex("45 00 00 2c 4a 3b 40 00 01 01 00 00  c0 a8 32 0a  08 08 08 08"  // our header, TTL spent
        "08 00 9c 3e 12 34 00 07");                                      // our echo request header

struct Case4 {
  const char* name;
  std::vector<uint8_t> packet;
  bool withHeader;
  // Empty when the socket has already sorted replies by identifier; the identifier in the packet
  // is then not compared.
  std::optional<uint16_t> id;
  std::optional<ReplyKind> want;  // nothing: not about this probe
  const char* from;
};

// The ICMP code matters as well as the type. Type 0x0b with code 0 is TTLExceeded, but with code 1
// it is Timeout; type 3 with code 1 or 3 is Unreachable, but with code 0x0d it is Timeout. Timeout
// here is still an answer about this probe, unlike an empty result. The foreign cases change one
// field at a time, so that each check is exercised separately.
TEST(ParseIcmp4, ClassifiesAndMatches) {
  const Case4 cases[] = {
      {"echo reply", cat({kIPv4From8888, hex("00 00 00 00 12 34 00 07"), kPayload}), true, 0x1234,
       ReplyKind::Reply, "8.8.8.8"},
      {"echo reply on a datagram socket (no IPAddr header; id already sorted)",
       cat({hex("00 00 00 00 ab cd 00 07"), kPayload}), false, std::nullopt, ReplyKind::Reply,
       "9.9.9.9"},
      {"time exceeded quoting our request",
       cat({kIPv4FromHome, hex("0b 00 f4 ff 00 00 00 00"), kQuotedRequest}), true, 0x1234,
       ReplyKind::TTLExceeded, "192.168.50.1"},
      {"host unreachable", cat({kIPv4FromHome, hex("03 01 00 00 00 00 00 00"), kQuotedRequest}),
       true, 0x1234, ReplyKind::Unreachable, "192.168.50.1"},
      {"port unreachable", cat({kIPv4FromHome, hex("03 03 00 00 00 00 00 00"), kQuotedRequest}),
       true, 0x1234, ReplyKind::Unreachable, "192.168.50.1"},
      {"administratively prohibited ends the probe as lost",
       cat({kIPv4FromHome, hex("03 0d 00 00 00 00 00 00"), kQuotedRequest}), true, 0x1234,
       ReplyKind::Timeout, ""},
      {"reassembly time exceeded ends the probe as lost",
       cat({kIPv4FromHome, hex("0b 01 00 00 00 00 00 00"), kQuotedRequest}), true, 0x1234,
       ReplyKind::Timeout, ""},
      {"foreign identifier", cat({kIPv4From8888, hex("00 00 00 00 43 21 00 07"), kPayload}), true,
       0x1234, std::nullopt, ""},
      {"foreign sequence number", cat({kIPv4From8888, hex("00 00 00 00 12 34 00 08"), kPayload}),
       true, 0x1234, std::nullopt, ""},
      {"someone else's payload", cat({kIPv4From8888, hex("00 00 00 00 12 34 00 07 61 62 63 64")}),
       true, 0x1234, std::nullopt, ""},
      {"report about another probe's identifier",
       cat({kIPv4FromHome, hex("0b 00 00 00 00 00 00 00"),
            hex("45 00 00 2c 00 00 40 00 01 01 00 00 c0 a8 32 0a "
                "08 08 08 08 08 00 00 00 99 99 00 07")}),
       true, 0x1234, std::nullopt, ""},
      {"report about a probe to another destination",
       cat({kIPv4FromHome, hex("0b 00 00 00 00 00 00 00"),
            hex("45 00 00 2c 00 00 40 00 01 01 00 00 c0 a8 32 0a "
                "01 01 01 01 08 00 00 00 12 34 00 07")}),
       true, 0x1234, std::nullopt, ""},
      {"our own request looped back",
       cat({kIPv4From8888, hex("08 00 00 00 12 34 00 07"), kPayload}), true, 0x1234, std::nullopt,
       ""},
      {"report cut short inside the quote",
       cat({kIPv4FromHome, hex("0b 00 00 00 00 00 00 00 45 00 00 2c")}), true, 0x1234, std::nullopt,
       ""},
      {"not ICMP",
       hex("45 00 00 1c 00 00 00 00 40 11 00 00 08 08 08 08 c0 a8 32 0a 00 35 00 35 00 08 00 00"),
       true, 0x1234, std::nullopt, ""},
      {"empty", {}, true, 0x1234, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The payload is compared only when an identifier is given, so the datagram-socket case is
    // matched without either check.
    EchoMatch m{.id = c.id, .seq = 7, .dst = ip("8.8.8.8"), .checkPayload = c.id.has_value()};
    auto got = parseIcmp4(c.packet, c.withHeader, ip("9.9.9.9"), m);
    // Stops the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.want);
    // A probe ended as lost names no sender, even though the report itself came from 192.168.50.1.
    if (*c.want == ReplyKind::Timeout) {
      EXPECT_TRUE(got->from.empty());
    } else {
      EXPECT_EQ(got->from.text(), c.from);
      EXPECT_EQ(got->from.size(), 16u) << "answers are in the 16-byte form";
    }
  }
}

// ICMPv6 messages come without the IPv6 header; the sender comes from the socket. The
// probe went from 2001:db8:50::10 to 2001:4860:4860::8888, id 0x1234, seq 7.
const auto kQuotedRequest6 =
    hex("60 00 00 00 00 18 3a 01  20 01 0d b8 00 50 00 00 00 00 00 00 00 00 00 10"
        "20 01 48 60 48 60 00 00 00 00 00 00 00 00 88 88"
        "80 00 00 00 12 34 00 07");

// The numbering differs from IPv4: an echo reply is type 0x81, an exceeded hop limit 3 and an
// unreachable destination 1. The neighbour advertisement is valid ICMPv6 traffic that has nothing
// to do with the probe, so it must give an empty result.
TEST(ParseIcmp6, ClassifiesAndMatches) {
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    std::optional<ReplyKind> want;
  };
  const Case cases[] = {
      {"echo reply", cat({hex("81 00 00 00 12 34 00 07"), kPayload}), ReplyKind::Reply},
      {"hop limit exceeded", cat({hex("03 00 00 00 00 00 00 00"), kQuotedRequest6}),
       ReplyKind::TTLExceeded},
      {"address unreachable", cat({hex("01 03 00 00 00 00 00 00"), kQuotedRequest6}),
       ReplyKind::Unreachable},
      {"no route", cat({hex("01 00 00 00 00 00 00 00"), kQuotedRequest6}), ReplyKind::Unreachable},
      {"administratively prohibited", cat({hex("01 01 00 00 00 00 00 00"), kQuotedRequest6}),
       ReplyKind::Timeout},
      {"foreign identifier", cat({hex("81 00 00 00 43 21 00 07"), kPayload}), std::nullopt},
      {"our own request", cat({hex("80 00 00 00 12 34 00 07"), kPayload}), std::nullopt},
      {"neighbour advertisement",
       hex("88 00 00 00 60 00 00 00 fe 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01"),
       std::nullopt},
      {"quote too short", cat({hex("03 00 00 00 00 00 00 00 60 00 00 00")}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoMatch m{.id = 0x1234, .seq = 7, .dst = ip("2001:4860:4860::8888"), .checkPayload = true};
    auto got = parseIcmp6(c.msg, ip("2001:db8:50::1"), m);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.want);
    if (*c.want != ReplyKind::Timeout) {
      EXPECT_EQ(got->from.text(), "2001:db8:50::1");
    }
  }
}

TEST(BuildEcho, CarriesIdentifierSequenceAndPayload) {
  auto p4 = buildEcho4(0x1234, 0xfffe);
  // 8 bytes of ICMP header and 16 of payload.
  ASSERT_EQ(p4.size(), 24u);
  EXPECT_EQ(p4[0], 8);
  EXPECT_EQ(inetChecksum(p4), 0) << "a packet with its checksum in place sums to zero";
  // The destination stays empty, and the echo replies below must match without it.
  EchoMatch m{.id = 0x1234, .seq = 0xfffe, .dst = {}, .checkPayload = true};
  // The reply a host makes of it: same bytes, type 0.
  auto reply = p4;
  // Only the type changes, so the checksum still belongs to type 8; the parser has to accept the
  // reply regardless.
  reply[0] = 0;
  EXPECT_TRUE(parseIcmp4(reply, false, ip("1.1.1.1"), m));

  auto p6 = buildEcho6(0x1234, 0xfffe);
  EXPECT_EQ(p6[0], 128);
  reply = p6;
  // In ICMPv6 a request is type 128 and its reply 129.
  reply[0] = 129;
  EXPECT_TRUE(parseIcmp6(reply, ip("::1"), m));
}

// The first sum runs 0x0001 + 0xf203 + 0xf4f5 + 0xf6f7 = 0x2ddf0; folding the carry back in gives
// 0xddf0 + 2 = 0xddf2, and the checksum is its complement.
TEST(InetChecksum, KnownValues) {
  // RFC 1071's example and an odd length.
  EXPECT_EQ(inetChecksum(hex("00 01 f2 03 f4 f5 f6 f7")), static_cast<uint16_t>(~0xddf2));
  // A lone last byte counts as the high half of a word padded with zero, so 01 adds 0x0100 and not
  // 0x0001.
  EXPECT_EQ(inetChecksum(hex("01")), static_cast<uint16_t>(~0x0100));
}

}  // namespace
}  // namespace velora::probe
