#pragma once

#include <utility>

namespace velora {

// Closes a descriptor (a socket, on Windows).
void closeFd(int fd);

// Owns one file descriptor (socket, netlink, eventfd, TUN …; on Windows a socket) and
// closes it when it goes, whichever way the scope is left.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Hands the descriptor over; this object no longer closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes fd instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) closeFd(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace velora
