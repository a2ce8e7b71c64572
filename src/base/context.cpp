/*
 * Implements cancellable contexts with deadlines, nested as a tree. A context, its cancel function
 * and its subscriptions refer to one shared ContextState; end marks it done, wakes the waiters,
 * ends the children and then runs the callbacks. A single timer thread calls end when a deadline
 * passes. A context without state, such as a default one, does not end.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "base/thread.h"

namespace velora {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string errText;
  std::optional<SteadyTime> deadline;
  // Weak, so that a parent does not keep a dropped child alive.
  std::vector<std::weak_ptr<ContextState>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextId = 1;
  // The callback being called by end(), and on which thread, so that unsubscribing it can
  // wait for the call to return.
  uint64_t running = 0;
  std::thread::id runningOn;

  // The first call wins: a cancellation after a deadline leaves errText as it was.
  void end(const std::string& why) {
    std::vector<std::weak_ptr<ContextState>> kids;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      errText = why;
      // Taken out under mu and ended after its release, so that parent and child are not locked
      // together here.
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids)
      if (auto k = w.lock()) k->end(why);
    // One callback at a time, each taken out only when it is called: until then an
    // unsubscription withdraws it, and during the call an unsubscription waits.
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        if (callbacks.empty()) break;
        auto first = callbacks.begin();
        running = first->first;
        runningOn = std::this_thread::get_id();
        fn = std::move(first->second);
        callbacks.erase(first);
      }
      // Called without mu, so that fn may query this context or unsubscribe.
      fn();
      {
        std::lock_guard lk(mu);
        running = 0;
      }
      cv.notify_all();
    }
  }

  // Once this returns, the callback will not start, and it is not running unless the call came
  // from the ending thread.
  void unsubscribe(uint64_t id) {
    std::unique_lock lk(mu);
    if (callbacks.erase(id)) return;
    // A callback that ends its own subscription would wait for itself.
    if (runningOn == std::this_thread::get_id()) return;
    cv.wait(lk, [&] { return running != id; });
  }
};

namespace {

// One thread for every deadline in the process; it ends contexts whose time has come so
// that done-callbacks fire on time without a thread per context.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static auto* t = new DeadlineTimer();  // never destroyed: its thread lives to the end
    return *t;
  }
  void add(SteadyTime when, std::weak_ptr<ContextState> s) {
    {
      std::lock_guard lk(mu_);
      q_.push(Item{when, std::move(s)});
      if (!started_) {
        started_ = true;
        std::thread(guardedTask("vl-deadlines", [this] { loop(); })).detach();
      }
    }
    // The new item may be due before the one the thread is waiting for.
    cv_.notify_one();
  }

 private:
  struct Item {
    SteadyTime when;
    // A context dropped before its deadline is freed; its entry is skipped when due.
    std::weak_ptr<ContextState> s;
    bool operator>(const Item& o) const { return when > o.when; }
  };
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto when = q_.top().when;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto s = q_.top().s;
      q_.pop();
      // end runs callbacks, and one that makes a context with a deadline would lock mu_ again.
      lk.unlock();
      if (auto p = s.lock()) p->end(kDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> q_;
  bool started_ = false;
};

}  // namespace
}  // namespace detail

using detail::ContextState;

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Subscription::reset() {
  // An id_ of 0 means no subscription; an expired state has no callback left to withdraw.
  if (auto s = state_.lock(); s && id_ != 0) s->unsubscribe(id_);
  state_.reset();
  id_ = 0;
}

Context::Context() = default;

bool Context::done() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->done;
}

Error Context::err() const {
  if (!state_) return {};
  std::lock_guard lk(state_->mu);
  return state_->done ? Error(state_->errText) : Error{};
}

std::optional<SteadyTime> Context::deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

bool Context::sleepFor(Duration d) const {
  return sleepUntil(std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

bool Context::sleepUntil(SteadyTime t) const {
  // Without state nothing can end the wait early, so this sleeps out the span and returns false,
  // meaning the time was reached.
  if (!state_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait_until(lk, t, [&] { return state_->done; });
  return state_->done;
}

void Context::wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

Subscription Context::onDone(std::function<void()> fn) const {
  if (!state_) return {};
  {
    std::unique_lock lk(state_->mu);
    if (!state_->done) {
      auto id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return Subscription(state_, id);
    }
  }
  // Already done: fn runs on the caller's thread before onDone returns, with mu released, so a
  // lock that fn takes must not be held by the caller.
  fn();
  return {};
}

void CancelFunc::operator()() const {
  if (state_) state_->end(kContextCanceled);
}

std::pair<Context, CancelFunc> withCancel(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  if (parent.state_) {
    auto& p = *parent.state_;
    // Held over both the check and the insertion; otherwise the parent could end in between and
    // this child would miss it.
    std::unique_lock lk(p.mu);
    s->deadline = p.deadline;
    if (p.done) {
      s->done = true;
      s->errText = p.errText;
    } else {
      // Forget children that are gone or ended before remembering a new one.
      std::erase_if(p.children, [](auto& w) { return w.expired(); });
      p.children.push_back(s);
    }
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> withDeadline(const Context& parent, SteadyTime deadline) {
  auto [ctx, cancel] = withCancel(parent);
  auto& s = ctx.state_;
  bool expired = false;
  {
    std::lock_guard lk(s->mu);
    // The earlier deadline counts: 5 s left in the parent beats 8 s asked here. The parent's end
    // then reaches this child, and the timer's later entry finds it done.
    if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
    expired = std::chrono::steady_clock::now() >= *s->deadline;
  }
  // A deadline already past ends the context at once; a parent's cancellation keeps its own
  // reason.
  if (expired)
    s->end(kDeadlineExceeded);
  else
    detail::DeadlineTimer::get().add(deadline, s);
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration timeout) {
  return withDeadline(parent,
                      std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

}  // namespace velora
