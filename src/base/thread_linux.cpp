/*
 * Keeps the full name for threadName() and gives the system only the first 15 bytes, because
 * pthread_setname_np refuses longer names.
 */
#include <pthread.h>

#include "base/thread.h"

namespace velora {

void nameThisThread(const std::string& name) {
  detail::threadNameSlot() = name;
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace velora
