#pragma once

// Giving memory back after a burst of work. A speed test, a troubleshooter run or a report
// allocates megabytes for seconds; once they are freed the C library keeps most of them
// in its heap, in fragments it never returns on its own, and the agent stays that much
// larger until it exits.

namespace velora {

// Returns the heap's free pages to the system (malloc_trim; _heapmin on Windows). Takes
// well under a millisecond; call it after a burst, not in a loop.
void giveBackMemory();

// Gives memory back when it goes: declared first in a function, it runs after every
// other local of the function has been freed.
struct GiveBackMemoryAtEnd {
  GiveBackMemoryAtEnd() = default;
  GiveBackMemoryAtEnd(const GiveBackMemoryAtEnd&) = delete;
  GiveBackMemoryAtEnd& operator=(const GiveBackMemoryAtEnd&) = delete;
  ~GiveBackMemoryAtEnd() { giveBackMemory(); }
};

}  // namespace velora
