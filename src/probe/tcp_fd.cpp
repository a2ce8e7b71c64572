/*
 * Wakes a poll loop at context end; a failed open leaves fd() at -1.
 */
#include "probe/tcp_fd.h"

namespace velora::probe {

ContextWaker::ContextWaker(const Context& ctx) {
  auto w = std::make_shared<Waker>();
  if (w->open()) return;
  waker_ = w;
  sub_ = ctx.onDone([w] { w->wake(); });
}

}  // namespace velora::probe
