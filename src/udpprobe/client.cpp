/*
 * Measures round trips by sending numbered UDP probes and matching each reply to its probe by
 * sequence number. Run paces the probes on the calling thread while a reader thread takes in the
 * replies; both enter what they see in the ledger under mu_, from which Window computes its
 * figures. Reconnect ends the current run early through the shared Kick. Echo stands apart, with
 * its own socket and no ledger, and returns the median of a few probes.
 */
#include "udpprobe/client.h"

#include <algorithm>
#include <thread>

#include "base/thread.h"
#include "netinfo/netinfo.h"
#include "udpprobe/socket.h"
#include "udpprobe/wire.h"

namespace velora::udpprobe {

// The current run's way to be asked to reconnect: a child context it waits on, and a
// mark that tells a kick from a cancellation.
struct Prober::Kick {
  CancelFunc cancel;
  bool kicked = false;
};

// Does nothing when no run is registered. The mark is set under the lock that Run takes before
// reading it, so a run woken by this cancel sees the kick.
void Prober::Reconnect() {
  std::lock_guard lk(mu_);
  if (!kick_) return;
  kick_->kicked = true;
  kick_->cancel();
}

WindowStats Prober::Window() {
  std::lock_guard lk(mu_);
  return ledger_.window(clock_->now(), timeout());
}

Error Prober::Run(const Context& ctx) {
  const Duration interval = Interval > Duration::zero() ? Interval : 1s;
  const Duration timeout = this->timeout();

  auto dial = netinfo::ServerDial("udp", Addr);
  auto conn = UdpConn::dial(dial.network, dial.address);
  if (!conn) return conn.error();

  const SysTime start = clock_->now();
  auto [runCtx, cancelRun] = withCancel(ctx);
  auto kick = std::make_shared<Kick>(Kick{cancelRun});
  {
    std::lock_guard lk(mu_);
    kick_ = kick;
  }

  std::thread reader(guardedTask("vl-udp-reader", [&, c = &*conn] {
    uint8_t buf[512];
    for (;;) {
      auto r = c->receive(buf, sizeof buf, Duration(-1));
      if (r.got == UdpConn::Got::Woken || r.got == UdpConn::Got::Failed) return;
      if (r.got != UdpConn::Got::Data) continue;
      // Taken before the lock, so that waiting for mu_ does not lengthen the round trip.
      SysTime at = clock_->now();
      auto seq = replySeq(buf, r.len);
      if (!seq) continue;
      std::lock_guard lk(mu_);
      ledger_.reply(*seq, at, timeout);
    }
  }));

  Error result;
  uint32_t seq = 0;
  SysTime next = start + interval;
  for (;;) {
    if (!clock_->sleepUntil(runCtx, next)) break;
    // With a 1 s interval, a wake due at 5 s that comes at 7.3 s moves next to 8 s.
    SysTime now = clock_->now();
    // Like a ticker: ticks missed while busy are dropped, not made up.
    do next += std::chrono::duration_cast<SysTime::duration>(interval);
    while (next <= now);

    SysTime ref;
    {
      std::lock_guard lk(mu_);
      ref = ledger_.lastReply();
    }
    // The ledger outlives a run, so its last reply may predate this one; counting from start gives
    // a new connection the full silence limit.
    if (ref < start) ref = start;
    if (now - ref > kSilenceLimit) {
      result = Error(kErrNoReplies);
      break;
    }

    ++seq;
    SysTime sentAt = clock_->now();
    auto pkt = encodeProbe(
        seq,
        std::chrono::duration_cast<std::chrono::nanoseconds>(sentAt.time_since_epoch()).count());
    {
      // Entered before the send, since the reader may see the reply at once; a failed send takes
      // the entry back.
      std::lock_guard lk(mu_);
      ledger_.sent(seq, sentAt);
    }
    if (auto err = conn->send(pkt.data(), pkt.size())) {
      std::lock_guard lk(mu_);
      ledger_.unsent(seq);
      result = err;
      break;
    }
  }

  bool kicked;
  {
    std::lock_guard lk(mu_);
    kicked = kick->kicked;
    if (kick_ == kick) kick_.reset();
    ledger_.dropPending(clock_->now(), timeout);
  }
  // A silence or send error outranks the kick, and so does the caller's own cancellation, which
  // returns no error.
  if (!result && !ctx.done() && kicked) result = Error(kErrReconnect);
  // The reader leaves its loop only when woken or on a failed receive, so the join must come after
  // this.
  conn->wake();
  reader.join();
  cancelRun();
  return result;
}

Duration medianOf(std::vector<Duration> rtts) {
  if (rtts.empty()) return Duration::zero();
  std::sort(rtts.begin(), rtts.end());
  // An even count gives the upper middle: 10, 20, 30 and 40 ms yield 30 ms.
  return rtts[rtts.size() / 2];
}

Duration Echo(const Context& ctx, const std::string& address, int n) {
  auto dial = netinfo::ServerDial("udp", address);
  auto conn = UdpConn::dial(dial.network, dial.address);
  if (!conn) return Duration::zero();
  // Declared after the socket, so it ends first; ending it waits for a wake-up in progress.
  auto sub = ctx.onDone([c = &*conn] { c->wake(); });

  std::vector<Duration> rtts;
  for (int i = 1; i <= n && !ctx.done(); ++i) {
    auto seq = static_cast<uint32_t>(i);
    auto sentAt = std::chrono::steady_clock::now();
    auto wall = std::chrono::system_clock::now().time_since_epoch();
    auto pkt = encodeProbe(seq, std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
    if (conn->send(pkt.data(), pkt.size())) return Duration::zero();
    auto deadline = sentAt + 1s;
    if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
    uint8_t buf[64];
    for (;;) {
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) break;
      auto r = conn->receive(buf, sizeof buf, left);
      if (r.got == UdpConn::Got::Woken || r.got == UdpConn::Got::Failed) break;
      if (r.got != UdpConn::Got::Data) continue;
      auto got = replySeq(buf, r.len, 8);
      // A late reply to an earlier probe is passed over, and the wait goes on with the time left.
      if (got && *got == seq) {
        rtts.push_back(std::chrono::steady_clock::now() - sentAt);
        break;
      }
    }
    if (ctx.sleepFor(200ms)) break;
  }
  return medianOf(std::move(rtts));
}

}  // namespace velora::udpprobe
