#include "base/waker.h"

#include <gtest/gtest.h>

#include "base/net.h"

namespace velora {
namespace {

bool readable(int fd) {
  pollfd p{};
  p.fd = fd;  // a SOCKET on Windows
  p.events = POLLIN;
  return net::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TEST(Waker, StaysReadableOnceWokenForEveryLaterWait) {
  Waker w;
  w.wake();  // not open yet: nothing happens
  ASSERT_FALSE(w.open());
  ASSERT_TRUE(w.valid());
  EXPECT_FALSE(readable(w.fd()));
  w.wake();
  EXPECT_TRUE(readable(w.fd()));
  EXPECT_TRUE(readable(w.fd()));
  w.wake();
  EXPECT_TRUE(readable(w.fd()));

  Waker moved = std::move(w);
  EXPECT_TRUE(readable(moved.fd()));
  EXPECT_FALSE(w.valid());  // NOLINT(bugprone-use-after-move): a moved-from waker is empty
  w.wake();                 // and waking it is harmless
}

}  // namespace
}  // namespace velora
