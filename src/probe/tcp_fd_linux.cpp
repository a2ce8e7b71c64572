/*
 * Signals a context's end through an eventfd.
 */
#include "probe/tcp_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace velora::probe {

ContextWaker::ContextWaker(const Context& ctx) {
  int e = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (e < 0) return;
  efd_ = std::make_shared<Fd>(e);
  // The captured copy keeps the descriptor open for the write, whatever happens to this object.
  sub_ = ctx.onDone([efd = efd_] {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(efd->get(), &one, sizeof one);
  });
}

}  // namespace velora::probe
