#pragma once
// The process's heap policy.

namespace platform::memory {

// Every thread allocates from the one main heap. Workers that come and go with the load would
// each take a heap of their own, and the allocator never gives back the free top of those: a
// burst of callers would stay resident for good. Call first in main, before any thread.
void UseOneHeap();

// Gives the free pages of the heap back to the system. A burst of callers leaves freed memory
// between blocks still in use, which the allocator only returns at the top of the heap.
void TrimHeap();

}  // namespace platform::memory
