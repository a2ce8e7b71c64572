#include "store/selfload.h"

#include <algorithm>
#include <chrono>

namespace velora::store {
namespace {

using std::chrono::milliseconds;

// The test's first packets go out just after begin; start the window a little earlier.
constexpr int64_t kLeadMs = milliseconds(1s).count();
// A test whose end is never reported (a crash of its task) still stops excluding.
constexpr int64_t kProvisionalMs = milliseconds(6min).count();
// Queues and retransmissions drain for a while after the last byte.
constexpr int64_t kTailMs = milliseconds(15s).count();
constexpr int64_t kKeepMs = milliseconds(1h).count();

}  // namespace

uint64_t SelfLoadWindows::begin(int64_t nowMs) {
  std::lock_guard lk(mu_);
  uint64_t token = next_++;
  windows_.push_back({token, nowMs - kLeadMs, nowMs + kProvisionalMs});
  return token;
}

void SelfLoadWindows::end(uint64_t token, int64_t nowMs) {
  std::lock_guard lk(mu_);
  // Found by token, not position: pruning expired windows shifts the positions.
  auto it = std::find_if(windows_.begin(), windows_.end(),
                         [&](const Window& w) { return w.token == token; });
  if (it != windows_.end()) it->to = nowMs + kTailMs;
}

Exclusion SelfLoadWindows::exclude(std::string_view column, int64_t nowMs) {
  std::lock_guard lk(mu_);
  std::erase_if(windows_, [&](const Window& w) { return w.to < nowMs - kKeepMs; });
  Exclusion ex;
  for (const auto& w : windows_) {
    ex.sql += " AND NOT (";
    ex.sql += column;
    ex.sql += " BETWEEN ? AND ?)";
    ex.args.push_back(w.from);
    ex.args.push_back(w.to);
  }
  return ex;
}

std::function<void()> Store::BeginSelfLoad() {
  uint64_t token = selfLoad_->begin(nowMs());
  return [windows = selfLoad_, clock = clock_, token] { windows->end(token, nowMS(*clock)); };
}

Exclusion Store::exclude(std::string_view column) {
  return selfLoad_->exclude(column, nowMs());
}

}  // namespace velora::store
