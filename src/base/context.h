#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace velora {

namespace detail {
struct ContextState;
}

// Keeps a done-callback registered; unregisters it when destroyed. Once reset() or the
// destructor has returned, the callback is not running and never will (when it is running
// on another thread at that moment, they wait for it to return), so a callback may use
// whatever outlives its subscription.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<detail::ContextState> s, uint64_t id)
      : state_(std::move(s)), id_(id) {}
  Subscription(Subscription&& o) noexcept
      : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }
  void reset();

 private:
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

// A cancellation context: ends when cancelled, when its deadline passes or when its
// parent ends, whichever comes first. Copies share the same state.
class Context {
 public:
  // The background context: never ends.
  Context();

  static Context background() { return Context(); }

  bool done() const;
  // No error while the context runs; "context canceled" or "context deadline exceeded"
  // once it has ended.
  Error err() const;
  std::optional<SteadyTime> deadline() const;

  // Block until the time has come or the context ends; true when the context ended.
  bool sleepFor(Duration d) const;
  bool sleepUntil(SteadyTime t) const;
  // Block until the context ends.
  void wait() const;

  // Calls fn once when the context ends, from the thread that ends it (at once, on this
  // thread, when it has already ended), unless its subscription has ended first. fn must
  // not block, nor take a lock that is held where its subscription ends.
  [[nodiscard]] Subscription onDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> withDeadline(const Context&, SteadyTime);
  friend std::pair<Context, class CancelFunc> withCancel(const Context&);
  std::shared_ptr<detail::ContextState> state_;
};

// Ends the context it was made with (and its children). Safe to call many times.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  explicit CancelFunc(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  friend std::pair<Context, CancelFunc> withDeadline(const Context&, SteadyTime);
  friend std::pair<Context, CancelFunc> withCancel(const Context&);
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> withCancel(const Context& parent);
std::pair<Context, CancelFunc> withDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> withTimeout(const Context& parent, Duration timeout);

inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

}  // namespace velora
