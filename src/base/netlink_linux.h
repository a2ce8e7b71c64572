#pragma once

// The one netlink transport: rtnetlink (routes, links) and generic netlink (nl80211) both
// send their requests and read their answers through it. It knows message framing,
// sequence numbers, port ids, acknowledgements and the end of a dump; what the messages
// say is left to the parsers of each family.

#include <cstdint>
#include <functional>
#include <span>
#include <system_error>

#include "base/error.h"
#include "base/fd.h"
#include "base/time.h"

namespace velora::netlink {

// One message of an answer, header included (nlmsghdr, then the payload).
struct Message {
  uint16_t type = 0;
  std::span<const uint8_t> bytes;
  // What follows the netlink header.
  std::span<const uint8_t> payload() const;
};

using MessageFn = std::function<void(const Message&)>;

// How far one received datagram took an answer.
struct Step {
  bool done = false;  // the answer is complete
  std::error_code error;
  // A message of the dump says the table changed while it was being read
  // (NLM_F_DUMP_INTR): the answer may mix old and new entries.
  bool interrupted = false;
};

// Walks one datagram from the kernel. Messages answering (seq, port) go to fn; others
// (a late answer to an earlier request, a message for another socket) are passed over.
// The answer is done at the end of a dump (NLMSG_DONE), at the acknowledgement of a
// single request, or at the first error the kernel reports, which becomes the step's
// error; a message cut short is EBADMSG. Pure, so recorded bytes can drive it.
Step walk(std::span<const uint8_t> datagram, uint32_t seq, uint32_t port, const MessageFn& fn);

// A request/answer socket of one netlink protocol (NETLINK_ROUTE, NETLINK_GENERIC),
// bound to a port id of its own and closed whichever way its owner goes.
class Socket {
 public:
  // Opens and binds the socket. The kernel answers at once; `timeout` bounds each whole
  // answer, so a kernel that never finishes costs the caller that long, never its loop.
  std::error_code open(int protocol, Duration timeout);

  // Sends one request (NLM_F_REQUEST and NLM_F_ACK are added to flags; the header is
  // built here) and hands every message of the answer to fn, until the dump ends or the
  // request is acknowledged. The error is the kernel's (ENODEV …), the socket's,
  // ETIMEDOUT when the answer did not complete in time, or EINTR when the table changed
  // during the dump: the messages fn saw may mix old and new entries, and the caller
  // asks again (see requestWhole).
  std::error_code request(uint16_t type, uint16_t flags, std::span<const uint8_t> payload,
                          const MessageFn& fn);

  uint32_t port() const { return port_; }

 private:
  Fd fd_;
  uint32_t port_ = 0;
  uint32_t seq_ = 0;
  Duration timeout_{};
};

// Sends the request as Socket::request does, asking again (a few times) while the kernel
// reports that the table changed during the dump. fn sees only the messages of the one
// consistent answer; the error is the last attempt's.
std::error_code requestWhole(Socket& sock, uint16_t type, uint16_t flags,
                             std::span<const uint8_t> payload, const MessageFn& fn);

// "what: text of the error".
Error sysError(std::string_view what, std::error_code ec);

}  // namespace velora::netlink
