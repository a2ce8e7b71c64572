#include <exception>

#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"

namespace velora {
namespace {

// A what() that quotes a header or a file can be long and hold any bytes.
constexpr size_t kMaxFaultText = 512;

// Static initialisation runs on the process's first thread.
const std::thread::id mainThread = std::this_thread::get_id();

}  // namespace

namespace detail {
std::string& threadNameSlot() {
  thread_local std::string name;
  return name;
}
}  // namespace detail

std::string threadName() {
  const auto& name = detail::threadNameSlot();
  if (!name.empty()) return name;
  return std::this_thread::get_id() == mainThread ? "main" : "unnamed";
}

std::string currentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return validUtf8(e.what(), kMaxFaultText);
  } catch (...) {
    return "unknown exception";
  }
}

bool runGuarded(std::string_view name, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (...) {
    try {
      logf("{}: stopped by an unexpected fault: {}", name, currentExceptionText());
    } catch (...) {
      // Nothing to report with: the log itself failed.
    }
    return false;
  }
}

bool FaultStreak::run(const std::function<void()>& fn) {
  try {
    fn();
    failing_ = false;
    return true;
  } catch (...) {
    try {
      std::string what = currentExceptionText();
      if (!failing_ || what != last_)
        logf("{}: failed: {} — carrying on with the next run", name_, what);
      failing_ = true;
      last_ = std::move(what);
    } catch (...) {
    }
    return false;
  }
}

}  // namespace velora
