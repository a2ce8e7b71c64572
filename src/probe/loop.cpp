// The probe loop: one thread owns every probe waiting for its start or in flight, the
// timers that start and end them and the work other threads hand in. What it takes of the
// system (waiting for answers, sending, connecting) is the backend's (loop_backend.h).
#include "probe/loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "probe/icmp_status.h"
#include "probe/loop_backend.h"

namespace velora::probe {
namespace {

using Timers = std::multimap<SteadyTime, Loop::Task>;

constexpr const char* kThreadName = "velora-probes";

}  // namespace

// Work handed in from other threads, and the backend that wakes the loop for it. Shared
// with the done-callbacks of contexts, which may fire on any thread at any time, even
// while the loop goes.
struct Inbox {
  std::mutex mu;
  std::vector<Loop::Task> tasks;
  std::shared_ptr<detail::Backend> backend;

  explicit Inbox(std::shared_ptr<detail::Backend> b) : backend(std::move(b)) {}

  void push(Loop::Task t) {
    bool first;
    {
      std::lock_guard lk(mu);
      first = tasks.empty();
      tasks.push_back(std::move(t));
    }
    // The loop takes every task waiting each time it wakes: one wake serves a batch.
    if (first) backend->wake();
  }

  std::vector<Loop::Task> take() {
    std::lock_guard lk(mu);
    return std::exchange(tasks, {});
  }
};

struct Loop::Impl final : detail::Sink {
  // One probe from its hand-in to its completion: waiting for its start time, then in
  // flight with the backend.
  struct Op {
    uint64_t id = 0;
    bool tcp = false;
    bool started = false;
    Context ctx;
    IPAddr dst;
    int ttl = 0;
    int seq = 0;  // the caller's, handed back whole (the wire carries 16 bits of it)
    int port = 0;
    Duration timeout{};
    EchoDone echoDone;
    ConnectDone connectDone;
    std::shared_ptr<Subscription> sub;  // ends the probe when its context ends
    // The start time while waiting, the deadline once in flight: taken out when the probe
    // ends early, so that the loop does not wake for it.
    std::optional<Timers::iterator> timer;
  };

  // Timers, start times and deadlines are read on this clock; the round trips the backend
  // measures are the system's.
  const Clock& clock;
  std::shared_ptr<detail::Backend> backend = std::make_shared<detail::Backend>();
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>(backend);
  // A clock moved by hand wakes the loop at each move; none for one that moves by itself.
  std::shared_ptr<void> moves;
  std::atomic<bool> stop{false};
  std::atomic<int> pending{0};  // probes not yet completed, for inFlight
  std::atomic<uint64_t> nextId{1};
  // Loop-thread state.
  Timers timers;
  std::unordered_map<uint64_t, std::shared_ptr<Op>> ops;
  std::thread thread;  // last: starts once the members it uses exist

  explicit Impl(const Clock& c) : clock(c) {
    moves = clock.onMoved([b = backend] { b->wake(); });
    thread = std::thread([this] {
      nameThisThread(kThreadName);
      run();
    });
  }

  ~Impl() { close(); }

  // Stops the loop's thread once every probe it holds has completed.
  void close() {
    if (!thread.joinable()) return;
    stop = true;
    inbox->push([] {});
    thread.join();
    moves.reset();
  }

  SteadyTime later(Duration d) const {
    return clock.steadyNow() +
           std::chrono::duration_cast<SteadyTime::duration>(std::max(d, Duration::zero()));
  }

  // How long the loop may wait for the system before its next timer is due: on a clock
  // moved by hand, until a move (which wakes it) unless one is due already.
  std::optional<Duration> nextWait() const {
    if (timers.empty()) return std::nullopt;
    const auto left = timers.begin()->first - clock.steadyNow();
    if (moves) return left <= Duration::zero() ? std::optional(Duration::zero()) : std::nullopt;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return std::chrono::milliseconds(std::clamp<int64_t>(ms, 0, 60'000));
  }

  void run() {
    while (!stop) {
      const auto wait = nextWait();
      runGuarded(kThreadName, [&] { backend->wait(*this, wait); });
      // A fault in one probe's work costs that probe alone; the loop serves the others.
      for (auto& t : inbox->take()) runGuarded(kThreadName, t);
      const auto now = clock.steadyNow();
      while (!timers.empty() && timers.begin()->first <= now) {
        Task t = std::move(timers.begin()->second);
        timers.erase(timers.begin());
        runGuarded(kThreadName, t);
      }
    }
    finish();
  }

  // The loop goes: what was handed in before still arrives, and every probe waiting or in
  // flight completes as lost, once, before the loop's owner gets past its destructor
  // (a completion may hand in another probe: that one ends the same way).
  void finish() {
    for (;;) {
      auto batch = inbox->take();
      if (batch.empty() && ops.empty()) break;
      for (auto& t : batch) runGuarded(kThreadName, t);
      std::vector<uint64_t> ids;
      ids.reserve(ops.size());
      for (auto& [id, op] : ops) ids.push_back(id);
      std::sort(ids.begin(), ids.end());  // in the order they were handed in
      for (uint64_t id : ids) runGuarded(kThreadName, [&] { end(id); });
    }
    timers.clear();
    runGuarded(kThreadName, [&] { backend->drain(*this); });
  }

  Timers::iterator addTimer(SteadyTime when, Task t) { return timers.emplace(when, std::move(t)); }

  // Hands a probe in from any thread: it waits on the loop for its start time, and its
  // context is watched from this moment on.
  void handIn(const Context& ctx, Duration delay, std::shared_ptr<Op> op) {
    ++pending;
    op->id = nextId++;
    op->ctx = ctx;
    op->sub = watch(ctx, op->id);
    const auto when = later(delay);
    inbox->push([this, when, op = std::move(op)] {
      const uint64_t id = op->id;
      ops.emplace(id, op);
      if (op->ctx.done()) return end(id);
      op->timer = addTimer(when, [this, id] { begin(id); });
    });
  }

  // The subscription that ends probe id when ctx ends.
  std::shared_ptr<Subscription> watch(const Context& ctx, uint64_t id) {
    std::weak_ptr<Inbox> box = inbox;
    auto sub = std::make_shared<Subscription>();
    *sub = ctx.onDone([box, this, id] {
      if (auto b = box.lock()) b->push([this, id] { end(id); });
    });
    return sub;
  }

  // Starts a waiting probe whose time has come.
  void begin(uint64_t id) {
    auto it = ops.find(id);
    if (it == ops.end() || it->second->started) return;
    Op& op = *it->second;
    op.timer.reset();
    op.started = true;
    bool ok = false;
    Duration limit = op.timeout;
    if (!op.dst.empty() && !op.ctx.done()) {
      if (op.tcp) {
        ok = op.port > 0 && op.port <= 65535 && backend->startConnect(*this, id, op.dst, op.port);
      } else {
        limit = std::chrono::milliseconds(timeoutMillis(op.timeout)) + detail::Backend::kEchoGrace;
        ok = backend->startEcho(*this, id, op.dst, op.ttl, static_cast<uint16_t>(op.seq),
                                op.timeout);
      }
    }
    // The system may have answered within the start.
    it = ops.find(id);
    if (it == ops.end()) return;
    if (!ok) return end(id);
    it->second->timer = addTimer(later(limit), [this, id] {
      if (auto o = ops.find(id); o != ops.end()) o->second->timer.reset();
      end(id);
    });
  }

  // Takes a probe out of the loop, with its timer.
  std::shared_ptr<Op> take(uint64_t id) {
    auto it = ops.find(id);
    if (it == ops.end()) return nullptr;
    auto op = std::move(it->second);
    ops.erase(it);
    if (op->timer) timers.erase(*op->timer);
    op->timer.reset();
    return op;
  }

  // Ends a probe as lost (deadline, context, the loop going), if it has not completed.
  void end(uint64_t id) {
    auto op = take(id);
    if (!op) return;
    if (op->started) backend->cancel(id);
    if (op->tcp)
      complete(*op, TCPResult{});
    else
      complete(*op, Result{.Seq = op->seq});
  }

  void echoDone(uint64_t id, Result r) override {
    auto op = take(id);
    if (!op || op->tcp) return;
    if (r.Kind == ReplyKind::Timeout) r = Result{};
    r.Seq = op->seq;
    complete(*op, std::move(r));
  }

  void connectDone(uint64_t id, TCPResult r) override {
    auto op = take(id);
    if (!op || !op->tcp) return;
    complete(*op, r);
  }

  // Calls the probe's completion, its one call. A completion that throws costs itself
  // alone: it never unwinds through the backend's wait.
  void complete(Op& op, Result r) {
    op.sub.reset();  // the last owner: unsubscribes
    auto done = std::move(op.echoDone);
    --pending;
    runGuarded(kThreadName, [&] { done(std::move(r)); });
  }
  void complete(Op& op, TCPResult r) {
    op.sub.reset();
    auto done = std::move(op.connectDone);
    --pending;
    runGuarded(kThreadName, [&] { done(r); });
  }
};

Loop::Loop() : Loop(Clock::real()) {}

Loop::Loop(const Clock& clock) : impl_(std::make_shared<Impl>(clock)) {}

// The loop goes while its owner is still whole: a completion called as it goes may still
// hand probes to it (they complete as lost too).
Loop::~Loop() {
  impl_->close();
}

Loop& Loop::shared() {
  static auto* loop = new Loop();  // never destroyed: probes may complete during exit
  return *loop;
}

void Loop::after(Duration delay, Task fn) {
  if (delay <= Duration::zero()) {
    impl_->inbox->push(std::move(fn));
    return;
  }
  auto when = impl_->later(delay);
  Impl* impl = impl_.get();
  impl_->inbox->push(
      [impl, when, fn = std::move(fn)]() mutable { impl->addTimer(when, std::move(fn)); });
}

void Loop::echo(const Context& ctx, Duration delay, const IPAddr& dst, int ttl, int seq,
                Duration timeout, EchoDone done) {
  impl_->handIn(
      ctx, delay,
      std::make_shared<Impl::Op>(Impl::Op{
          .dst = dst, .ttl = ttl, .seq = seq, .timeout = timeout, .echoDone = std::move(done)}));
}

void Loop::connect(const Context& ctx, Duration delay, const IPAddr& ip, int port, Duration timeout,
                   ConnectDone done) {
  impl_->handIn(ctx, delay,
                std::make_shared<Impl::Op>(Impl::Op{.tcp = true,
                                                    .dst = ip,
                                                    .port = port,
                                                    .timeout = timeout,
                                                    .connectDone = std::move(done)}));
}

int Loop::inFlight() const {
  return impl_->pending;
}

}  // namespace velora::probe
