/*
 * Tests the netlink reader in two layers. Datagrams built by hand go through walk, which hands
 * matching messages to a callback and reports in a Step whether the answer has ended, with what
 * error, and whether the dump was interrupted. Then a Socket asks the running kernel for its
 * links, so those checks need a Linux system that permits route netlink sockets.
 */
#include "base/netlink_linux.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

namespace velora::netlink {
namespace {

// The request that walk is told to match. The values are arbitrary, but kPort must not be 0, which
// is a case of its own below.
constexpr uint32_t kSeq = 7000;
constexpr uint32_t kPort = 4242;

// Appends one message as the kernel frames it: header, payload, padding.
void put(std::vector<uint8_t>& out, uint16_t type, uint32_t seq, uint32_t port,
         std::vector<uint8_t> payload = {}, uint16_t flags = 0) {
  nlmsghdr h{};
  // The length counts header and payload but not the padding: a 2-byte payload gives 18, while the
  // buffer grows by 20. The resize below fills the padding with zeros.
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + payload.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  h.nlmsg_seq = seq;
  h.nlmsg_pid = port;
  size_t at = out.size();
  out.resize(at + NLMSG_ALIGN(h.nlmsg_len));
  std::memcpy(out.data() + at, &h, sizeof h);
  if (!payload.empty()) std::memcpy(out.data() + at + NLMSG_HDRLEN, payload.data(), payload.size());
}

// Builds the payload of an error or done message. The kernel sends a negated errno, so
// code(-EPERM) is expected back as EPERM, and 0 means success.
std::vector<uint8_t> code(int32_t c) {
  // An error message carries the code and the request's header; the code is what counts.
  std::vector<uint8_t> p(sizeof(nlmsgerr));
  std::memcpy(p.data(), &c, sizeof c);
  return p;
}

struct Walked {
  Step step;
  std::vector<uint16_t> types;  // of the messages handed over
};

// Runs walk with the fixed sequence number and port. Data messages in these datagrams must carry
// exactly 4 payload bytes, as the callback checks; messages that end an answer do not reach it.
Walked walkAll(const std::vector<uint8_t>& datagram) {
  Walked w;
  w.step = walk(datagram, kSeq, kPort, [&](const Message& m) {
    EXPECT_EQ(m.bytes.size(), NLMSG_HDRLEN + 4u);
    EXPECT_EQ(m.payload().size(), 4u);
    w.types.push_back(m.type);
  });
  return w;
}

TEST(NetlinkWalk, AnswersEndAtDoneAckOrErrorAndStrayMessagesArePassedOver) {
  const std::vector<uint8_t> four(4, 0xab);
  struct Case {
    const char* what;
    std::vector<uint8_t> datagram;
    bool done;
    int error;
    std::vector<uint16_t> types;
    bool interrupted = false;
  };
  std::vector<Case> cases;
  // Calls build at once to fill the datagram, and leaves interrupted false.
  auto add = [&](const char* what, bool done, int error, std::vector<uint16_t> types, auto build) {
    Case c{what, {}, done, error, std::move(types)};
    build(c.datagram);
    cases.push_back(std::move(c));
  };
  add("a dump's first part: not done yet", false, 0, {RTM_NEWLINK, RTM_NEWLINK}, [&](auto& d) {
    put(d, RTM_NEWLINK, kSeq, kPort, four);
    put(d, RTM_NEWLINK, kSeq, kPort, four);
  });
  add("a dump's end", true, 0, {RTM_NEWROUTE}, [&](auto& d) {
    put(d, RTM_NEWROUTE, kSeq, kPort, four);
    put(d, NLMSG_DONE, kSeq, kPort, code(0));
  });
  add("a dump the kernel gave up on", true, EPERM, {},
      [&](auto& d) { put(d, NLMSG_DONE, kSeq, kPort, code(-EPERM)); });
  add("a single answer, then its acknowledgement", true, 0, {RTM_NEWROUTE}, [&](auto& d) {
    put(d, RTM_NEWROUTE, kSeq, kPort, four);
    put(d, NLMSG_ERROR, kSeq, kPort, code(0));
    put(d, RTM_NEWROUTE, kSeq, kPort, four);  // nothing after the end counts
  });
  add("a refused request", true, ENODEV, {},
      [&](auto& d) { put(d, NLMSG_ERROR, kSeq, kPort, code(-ENODEV)); });
  // The error and done messages here must not end the answer, because the sequence number or the
  // port is another's. The one type expected is that of the last message, whose sequence number
  // matches and whose port is 0.
  add("late answers to an earlier request and another socket's messages", false, 0, {RTM_NEWLINK},
      [&](auto& d) {
        put(d, RTM_NEWLINK, kSeq - 1, kPort, four);
        put(d, NLMSG_ERROR, kSeq - 1, kPort, code(-ENODEV));
        put(d, NLMSG_DONE, kSeq - 1, kPort, code(0));
        put(d, NLMSG_DONE, kSeq, kPort + 1, code(0));
        put(d, NLMSG_NOOP, kSeq, kPort);
        put(d, RTM_NEWLINK, kSeq, 0, four);  // port 0: sent by the kernel unasked-for
      });
  // Two bytes cannot hold the 4-byte code, so the answer ends as malformed and not as a success.
  add("an acknowledgement too short to hold its code", true, EBADMSG, {}, [&](auto& d) {
    put(d, NLMSG_ERROR, kSeq, kPort, {1, 2});
  });
  add("lost messages", true, ENOBUFS, {}, [&](auto& d) { put(d, NLMSG_OVERRUN, kSeq, kPort); });
  add("nothing", false, 0, {}, [](auto&) {});
  // The flag on one message in the middle marks the whole step, yet the dump still ends without an
  // error and its messages are handed over. The caller has to look at interrupted to know that the
  // table may be inconsistent.
  add("a dump of a table that changed while it was read", true, 0, {RTM_NEWROUTE, RTM_NEWROUTE},
      [&](auto& d) {
        put(d, RTM_NEWROUTE, kSeq, kPort, four);
        put(d, RTM_NEWROUTE, kSeq, kPort, four, NLM_F_MULTI | NLM_F_DUMP_INTR);
        put(d, NLMSG_DONE, kSeq, kPort, code(0), NLM_F_MULTI);
      });
  // Must directly follow the add it belongs to, since it changes the last case.
  cases.back().interrupted = true;
  add("another request's dump that changed", false, 0, {},
      [&](auto& d) { put(d, RTM_NEWROUTE, kSeq + 1, kPort, four, NLM_F_DUMP_INTR); });

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = walkAll(c.datagram);
    EXPECT_EQ(w.step.done, c.done);
    EXPECT_EQ(w.step.error.value(), c.error);
    EXPECT_EQ(w.types, c.types);
    EXPECT_EQ(w.step.interrupted, c.interrupted);
  }
}

TEST(NetlinkWalk, MessageCutShortEndsTheAnswerWithoutReadingPastIt) {
  std::vector<uint8_t> full;
  put(full, RTM_NEWLINK, kSeq, kPort, std::vector<uint8_t>(4, 1));
  // The first message takes 20 bytes and this one 36, so the cuts run from 1 to 55. Past 20 the
  // first message is whole and the second is the broken one.
  put(full, NLMSG_DONE, kSeq, kPort, code(0));
  // Every cut inside a message (the sanitizer build checks the reads).
  for (size_t n = 1; n < full.size(); ++n) {
    // At 20 bytes one complete message remains, which is an unfinished answer and not an error.
    if (n == NLMSG_ALIGN(NLMSG_HDRLEN + 4)) continue;  // a clean cut between the two
    // Copied into a buffer of its own, so a read past the cut leaves the allocation instead of
    // landing in the rest of full.
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(n));
    auto w = walkAll(cut);
    EXPECT_TRUE(w.step.done) << n;
    EXPECT_EQ(w.step.error.value(), EBADMSG) << n;
  }
}

// The kernel of the namespace the tests run in: reading its link table sends nothing.
TEST(NetlinkSocket, DumpsAndRefusalsFromTheKernel) {
  Socket sock;
  ASSERT_FALSE(sock.open(NETLINK_ROUTE, 2s));
  // Port 0 is the kernel's own address, so an open socket must have another.
  EXPECT_NE(sock.port(), 0u);

  ifinfomsg all{};
  all.ifi_family = AF_UNSPEC;
  int links = 0;
  bool loopback = false;
  auto ec = sock.request(RTM_GETLINK, NLM_F_DUMP,
                         std::span(reinterpret_cast<const uint8_t*>(&all), sizeof all),
                         [&](const Message& m) {
                           // An ASSERT in a callback leaves only the callback: the test goes on
                           // with the next message.
                           ASSERT_EQ(m.type, RTM_NEWLINK);
                           ifinfomsg i{};
                           ASSERT_GE(m.payload().size(), sizeof i);
                           // Copied out because the payload is plain bytes with no promised
                           // alignment. Link attributes may follow the struct, hence the check for
                           // at least its size.
                           std::memcpy(&i, m.payload().data(), sizeof i);
                           ++links;
                           loopback = loopback || (i.ifi_flags & IFF_LOOPBACK) != 0;
                         });
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_GE(links, 1);
  // Each network namespace has a loopback link, even when it is down, so this holds in a bare
  // container too.
  EXPECT_TRUE(loopback);

  // Asked through the retrying form, the same table arrives whole.
  bool loopbackAgain = false;
  ec = requestWhole(sock, RTM_GETLINK, NLM_F_DUMP,
                    std::span(reinterpret_cast<const uint8_t*>(&all), sizeof all),
                    [&](const Message& m) {
                      ifinfomsg i{};
                      ASSERT_GE(m.payload().size(), sizeof i);
                      std::memcpy(&i, m.payload().data(), sizeof i);
                      // Only a flag is gathered, so a link handed over twice would not change the
                      // result.
                      loopbackAgain = loopbackAgain || (i.ifi_flags & IFF_LOOPBACK) != 0;
                    });
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(loopbackAgain);

  // The same socket serves the next request; a link that does not exist is the kernel's
  // refusal, not a timeout.
  ifinfomsg none{};
  // An index far above those in use. Without NLM_F_DUMP the request is for this one link, so the
  // kernel answers with ENODEV and no message reaches the callback.
  none.ifi_index = 0x7ffffff0;
  int answers = 0;
  ec = sock.request(RTM_GETLINK, 0, std::span(reinterpret_cast<const uint8_t*>(&none), sizeof none),
                    [&](const Message&) { ++answers; });
  EXPECT_EQ(ec.value(), ENODEV);
  EXPECT_EQ(answers, 0);
  EXPECT_EQ(sysError("netlink", ec).text(), "netlink: No such device");
}

// A request before open comes back as an error code, EBADF.
TEST(NetlinkSocket, UnopenedSocketRefusesRequests) {
  Socket sock;
  EXPECT_EQ(sock.request(RTM_GETLINK, NLM_F_DUMP, {}, [](const Message&) {}).value(), EBADF);
}

}  // namespace
}  // namespace velora::netlink
