#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace velora::store {

// The periods in which the agent loaded the line itself (speed tests). They live for the
// process only: after a restart an earlier test's samples count again.
class SelfLoadWindows {
 public:
  // Opens a window around nowMs; the token names it for end().
  uint64_t begin(int64_t nowMs);
  // Closes the window of the token a little after nowMs; nothing when it is gone already.
  void end(uint64_t token, int64_t nowMs);
  // Forgets windows that ended over an hour ago and returns the condition for the rest.
  Exclusion exclude(std::string_view column, int64_t nowMs);

 private:
  struct Window {
    uint64_t token;
    int64_t from;
    int64_t to;
  };
  std::mutex mu_;
  std::vector<Window> windows_;
  uint64_t next_ = 1;
};

}  // namespace velora::store
