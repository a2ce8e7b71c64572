#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/waker.h"

namespace velora {

Error Waker::open() {
  Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return Error(std::string("eventfd: ") + std::strerror(errno));
  fd_ = std::move(fd);
  return {};
}

void Waker::wake() const {
  if (!fd_) return;
  uint64_t one = 1;
  // Nobody reads the counter back: it stays readable for every later wait.
  (void)!::write(fd_.get(), &one, sizeof one);
}

void Waker::clear() const {
  if (!fd_) return;
  uint64_t count = 0;
  (void)!::read(fd_.get(), &count, sizeof count);  // resets the counter to zero
}

}  // namespace velora
