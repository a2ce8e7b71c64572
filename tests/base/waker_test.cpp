#include "base/waker.h"

#include <gtest/gtest.h>

#include "base/net.h"

namespace velora {
namespace {

// Whether a wait on fd ends within waitMs (a wake on Windows is a datagram in flight).
bool readable(int fd, int waitMs = 1000) {
  pollfd p = net::pollEntry(fd, POLLIN);
  return net::poll(&p, 1, waitMs) == 1 && (p.revents & POLLIN);
}

TEST(Waker, StaysReadableOnceWokenForEveryLaterWait) {
  Waker w;
  w.wake();  // not open yet: nothing happens
  ASSERT_FALSE(w.open());
  ASSERT_TRUE(w.valid());
  EXPECT_FALSE(readable(w.fd(), 0));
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

TEST(Waker, ClearTakesBackEveryWakeSoFar) {
  Waker w;
  w.clear();  // not open yet: nothing happens
  ASSERT_FALSE(w.open());
  w.clear();  // nothing to take back
  EXPECT_FALSE(readable(w.fd(), 0));
  for (int i = 0; i < 3; ++i) w.wake();
  ASSERT_TRUE(readable(w.fd()));
  w.clear();
  EXPECT_FALSE(readable(w.fd(), 100));
  // A wake after the clear is not lost.
  w.wake();
  EXPECT_TRUE(readable(w.fd()));
  w.clear();
  EXPECT_FALSE(readable(w.fd(), 100));
}

}  // namespace
}  // namespace velora
