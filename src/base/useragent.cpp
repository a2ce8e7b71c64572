/*
 * One process-wide text guarded by a mutex; readers get their own copy, which a later set cannot
 * change.
 */
#include "base/useragent.h"

#include <mutex>

namespace velora {
namespace {
std::mutex mu;
std::string value = "VeloraMonitor";
}  // namespace

std::string userAgent() {
  std::lock_guard lk(mu);
  return value;
}

void setUserAgent(std::string ua) {
  std::lock_guard lk(mu);
  value = std::move(ua);
}

}  // namespace velora
