#pragma once

#include <memory>

#include "base/context.h"
#include "base/fd.h"
#include "base/waker.h"

namespace velora::probe {

using Fd = velora::Fd;

// A descriptor that becomes readable when a context ends, so that a poll loop waiting on
// sockets also wakes for a cancellation or a passed deadline.
class ContextWaker {
 public:
  explicit ContextWaker(const Context& ctx);
  // -1 when no descriptor could be made; the caller then relies on its own timeout.
  int fd() const { return waker_ ? waker_->fd() : -1; }

 private:
  // Declared before the subscription, so the subscription ends first: ending it waits for
  // a callback running on another thread, and the line outlives every wake on it.
  std::shared_ptr<Waker> waker_;
  Subscription sub_;
};

}  // namespace velora::probe
