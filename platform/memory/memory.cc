#include "platform/memory/memory.h"

#include <malloc.h>

namespace platform::memory {

void UseOneHeap() { ::mallopt(M_ARENA_MAX, 1); }

}  // namespace platform::memory
