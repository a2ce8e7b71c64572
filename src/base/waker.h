#pragma once

#include "base/error.h"
#include "base/fd.h"

namespace velora {

// A wake-up line that a wait on sockets can watch beside them (poll, epoll). Once woken
// it stays readable, so every wait on it, present and future, ends.
class Waker {
 public:
  // The error reads "eventfd: …" (on Windows "socket: …"), with the system's text.
  Error open();
  void wake() const;
  bool valid() const { return fd_.valid(); }
  // The descriptor to watch for reading.
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

}  // namespace velora
