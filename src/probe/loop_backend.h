#pragma once

// What the probe loop (loop.cpp) asks of the system it runs on: wait for answers with a
// timeout, be woken from another thread, send an echo, start a connect, give up on one.
// The loop keeps everything else — the inbox, the timers, the probes waiting for their
// start, the table of probes in flight, their contexts and their completions — so that
// each platform's file holds only its system calls (loop_epoll_linux.cpp,
// loop_iocp_windows.cpp).
//
// Every call but wake() is made on the loop's thread.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/ip.h"
#include "base/time.h"
#include "probe/icmp.h"
#include "probe/tcp.h"

namespace velora::probe::detail {

// Where a backend hands what the system answered. Called on the loop's thread only, from
// inside Backend::wait or drain, or from inside the start call when the system answers at
// once. An id the loop no longer knows (a probe it has ended) is passed over.
class Sink {
 public:
  // An echo's answer; Seq is the loop's to fill in. Kind Timeout: the probe is lost.
  virtual void echoDone(uint64_t id, Result r) = 0;
  virtual void connectDone(uint64_t id, TCPResult r) = 0;

 protected:
  ~Sink() = default;
};

class Backend {
 public:
  Backend();
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // How long past an echo's own timeout the loop waits for its answer before it ends the
  // probe itself (a system that times its echoes itself reports them late at worst).
  static const Duration kEchoGrace;

  // Waits for answers until one comes, wake() is called or timeout has passed (forever
  // when none), and hands what came to sink.
  void wait(Sink& sink, std::optional<Duration> timeout);

  // Ends the current or the next wait. Any thread.
  void wake();

  // Sends one echo (seq as it goes on the wire). False when it could not be sent: the
  // backend holds nothing of it and the probe is lost.
  bool startEcho(Sink& sink, uint64_t id, const IPAddr& dst, int ttl, uint16_t seq,
                 Duration timeout);

  // Starts one TCP connect to ip:port (1 to 65535). False when it could not start.
  bool startConnect(Sink& sink, uint64_t id, const IPAddr& ip, int port);

  // The loop has ended probe id: nothing of it is reported any more. What the system
  // still holds stays with the backend until the system hands it back.
  void cancel(uint64_t id);

  // The loop goes: waits, within a bound, for the system to hand back what it still holds,
  // so that no request's memory is freed under it.
  void drain(Sink& sink);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace velora::probe::detail
