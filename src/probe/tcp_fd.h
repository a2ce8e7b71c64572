#pragma once

#include <memory>

#include "base/context.h"

namespace velora::probe {

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A descriptor that becomes readable when a context ends, so that a poll loop waiting on
// sockets also wakes for a cancellation or a passed deadline.
class ContextWaker {
 public:
  explicit ContextWaker(const Context& ctx);
  // -1 when no descriptor could be made; the caller then relies on its own timeout.
  int fd() const { return efd_ ? efd_->get() : -1; }

 private:
  // Shared with the done-callback, which may still be running on another thread after
  // this object has unsubscribed.
  std::shared_ptr<Fd> efd_;
  Subscription sub_;
};

}  // namespace velora::probe
