/*
 * Checks how raw ICMP echo outcomes are turned into probe results, with no packet sent. Small
 * builders write status, address and round-trip fields into zeroed byte buffers, low byte first,
 * and the decoders' sequence number, kind, address and time are compared with what was laid in.
 * The status numbers tested on their own in the first table come back inside whole records later,
 * so a changed mapping shows up in both places.
 */
#include "probe/icmp_status.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace velora::probe {
namespace {

TEST(KindOfStatus, Table) {
  struct Case {
    uint32_t status;
    ReplyKind want;
  };
  const Case cases[] = {
      {0, ReplyKind::Reply},           {11002, ReplyKind::Unreachable},
      {11003, ReplyKind::Unreachable}, {11005, ReplyKind::Unreachable},
      {11013, ReplyKind::TTLExceeded}, {11004, ReplyKind::Timeout},
      {11010, ReplyKind::Timeout},     {11014, ReplyKind::Timeout},
      {11050, ReplyKind::Timeout},     {42, ReplyKind::Timeout},
  };
  // The status is streamed so that a failing row can be told from the others, which share this one
  // line.
  for (auto c : cases) EXPECT_EQ(kindOfStatus(c.status), c.want) << c.status;
}

// Fractions are cut, not rounded: 1999us gives 1, not 2. Anything below one millisecond, zero and
// negative durations included, is raised to 1.
TEST(TimeoutMillis, WholeMillisecondsAtLeastOne) {
  EXPECT_EQ(timeoutMillis(0ns), 1u);
  EXPECT_EQ(timeoutMillis(500us), 1u);
  EXPECT_EQ(timeoutMillis(1999us), 1u);
  EXPECT_EQ(timeoutMillis(1500ms), 1500u);
  EXPECT_EQ(timeoutMillis(-5ms), 1u);
}

// Words are written in list order, so a later one overwrites bytes it shares with an earlier one.
// Each offset must leave four bytes before the end, since the indexing is unchecked.
std::vector<uint8_t> record6(size_t size,
                             std::initializer_list<std::pair<size_t, uint32_t>> words) {
  std::vector<uint8_t> b(size);
  for (auto [at, w] : words)
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(w >> (8 * i));
  return b;
}

// In the overlap row, 0x00ff0000 at 28 sets byte 30 to 0xff; 11005 at 26 then fills bytes 26 to
// 29, and its two high zero bytes leave the word at 28 unchanged. A word at 28 ends at byte 31, so
// a record of 31 bytes is one short.
TEST(Icmp6Status, WordAt28ElseAt26) {
  struct Case {
    const char* name;
    std::vector<uint8_t> rec;
    uint32_t want;
  };
  const Case cases[] = {
      {"status at 28", record6(116, {{28, 11013}}), 11013},
      {"zero at 28, status at 26", record6(116, {{26, 11003}}), 11003},
      // The word at 26 overlaps 28's first bytes; an out-of-range 28 falls back to 26.
      {"out-of-range at 28, status at 26", record6(116, {{28, 0x00ff0000}, {26, 11005}}), 11005},
      {"no status anywhere", record6(116, {}), 0},
      {"out of range everywhere", record6(116, {{28, 10999}}), 0},
      {"too short to hold one", record6(31, {}), kIPGeneralFailure},
  };
  for (const auto& c : cases) EXPECT_EQ(icmp6Status(c.rec), c.want) << c.name;
}

// Bytes 0 to 3 hold the address, 4 to 7 the status and 8 to 11 the round trip in milliseconds.
std::array<uint8_t, 120> record4(std::array<uint8_t, 4> addr, uint32_t status, uint32_t rttMs) {
  std::array<uint8_t, 120> b{};
  std::copy(addr.begin(), addr.end(), b.begin());
  for (int i = 0; i < 4; ++i) {
    b[4 + i] = static_cast<uint8_t>(status >> (8 * i));
    b[8 + i] = static_cast<uint8_t>(rttMs >> (8 * i));
  }
  return b;
}

TEST(FromEchoReply4, Table) {
  struct Case {
    const char* name;
    uint32_t replies;
    std::array<uint8_t, 120> rec;
    ReplyKind kind;
    const char* from;
    Duration rtt;
  };
  const Case cases[] = {
      {"reply with its own round trip", 1, record4({8, 8, 8, 8}, 0, 12), ReplyKind::Reply,
       "8.8.8.8", 12ms},
      {"reply under a millisecond takes the measured time", 1, record4({8, 8, 8, 8}, 0, 0),
       ReplyKind::Reply, "8.8.8.8", 345us},
      {"zero replies with TTL expired still reads the router", 0,
       record4({192, 168, 1, 1}, 11013, 3), ReplyKind::TTLExceeded, "192.168.1.1", 3ms},
      {"host unreachable", 0, record4({10, 0, 0, 1}, 11003, 0), ReplyKind::Unreachable, "10.0.0.1",
       345us},
      {"timed out", 0, record4({0, 0, 0, 0}, 11010, 0), ReplyKind::Timeout, "<nil>", 0ns},
      {"unlisted status carries no address", 1, record4({10, 0, 0, 1}, 11004, 7),
       ReplyKind::Timeout, "<nil>", 0ns},
      {"nothing at all", 0, record4({0, 0, 0, 0}, 0, 0), ReplyKind::Timeout, "<nil>", 0ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 345us is the caller's own measurement. It is expected only where an answer came with a
    // zero round trip in its record; a Timeout drops both times, even the recorded 7 ms.
    auto r = fromEchoReply4(9, c.replies, c.rec, 345us);
    EXPECT_EQ(r.Seq, 9);
    EXPECT_EQ(r.Kind, c.kind);
    EXPECT_EQ(r.From.text(), c.from);
    EXPECT_EQ(r.RTT, c.rtt);
    // An IPv4 sender is held in 16 bytes, although its text is plain dotted form.
    if (!r.From.empty()) {
      EXPECT_EQ(r.From.size(), 16u);
    }
  }
}

TEST(FromEchoReply6, AddressAtByte6AndMeasuredTime) {
  auto rec = record6(116, {{28, 11013}});
  const uint8_t addr[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The address fills bytes 6 to 21, clear of the status words at 26 and 28.
  std::copy(std::begin(addr), std::end(addr), rec.begin() + 6);
  auto r = fromEchoReply6(3, 1, rec, 2ms);
  EXPECT_EQ(r.Kind, ReplyKind::TTLExceeded);
  EXPECT_EQ(r.From.text(), "fe80::1");
  EXPECT_EQ(r.RTT, 2ms);

  // The record still holds 11013, yet a count of zero replies makes it a Timeout, unlike the IPv4
  // decoder, which reads the record even then.
  auto none = fromEchoReply6(3, 0, rec, 2ms);
  EXPECT_EQ(none.Kind, ReplyKind::Timeout);
  EXPECT_TRUE(none.From.empty());
  EXPECT_EQ(none.RTT, 0ns);
}

}  // namespace
}  // namespace velora::probe
