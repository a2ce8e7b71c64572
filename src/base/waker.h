#pragma once

#include "base/error.h"
#include "base/fd.h"

namespace velora {

// A wake-up line that a wait on sockets can watch beside them (poll, epoll). Once woken
// it stays readable, so every wait on it, present and future, ends, until clear().
class Waker {
 public:
  // The error reads "eventfd: …" (on Windows "socket: …"), with the system's text.
  Error open();
  void wake() const;
  // Takes back every wake so far: the line is quiet until the next one. For a loop that
  // is woken for work again and again (a wake after the clear is never lost).
  void clear() const;
  bool valid() const { return fd_.valid(); }
  // The descriptor to watch for reading.
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

}  // namespace velora
