/*
 * Trims the heap on Windows and glibc; with other C libraries it does nothing.
 */
#include "base/memory.h"

#if defined(_WIN32)
#include <malloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velora {

void giveBackMemory() {
#if defined(_WIN32)
  _heapmin();
#elif defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace velora
