/*
 * Thin wrappers that steer glibc's malloc process-wide, ignoring its results.
 */
#include "platform/memory/memory.h"

#include <malloc.h>

namespace platform::memory {

void UseOneHeap() { ::mallopt(M_ARENA_MAX, 1); }

void TrimHeap() { ::malloc_trim(0); }

}  // namespace platform::memory
