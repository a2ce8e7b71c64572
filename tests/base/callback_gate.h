#pragma once

// Holds a done-callback on the thread that ends its context until the test lets it go, so
// a test can act (end a subscription, tear down what a later callback points at) while the
// context's callbacks are being called.
//
//   velora::testing::CallbackGate gate;
//   auto hold = ctx.onDone([&] { gate.pass(); });   // registered first, called first
//   std::thread canceller([c = cancel] { c(); });
//   gate.waitEntered();
//   ...                                             // later callbacks have not run yet
//   gate.release();

#include <condition_variable>
#include <mutex>

#include "base/time.h"

namespace velora::testing {

class CallbackGate {
 public:
  // Called by the callback: waits until release() (at most 10 s, so a broken test ends).
  void pass() {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(lk, 10s, [&] { return open_; });
  }
  void waitEntered() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

}  // namespace velora::testing
