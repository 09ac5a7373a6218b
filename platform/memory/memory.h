#pragma once
// The process's own memory once it goes idle: what start-up used and will not use again soon is
// given back, so a daemon that waits for hours holds only what its next request needs.

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

namespace platform::memory {

// Returns the allocator's free pages, and lets go of the resident pages of read-only file
// mappings (code and constants of the program and its libraries) except those of files whose
// name begins with one of `keep`: the pages stay in the page cache, and a later use maps them
// again with a minor fault. A mapping
// holding private copies (relocated tables) is never touched, so no data can be lost. Gives the
// size of the mapped pages let go, in KiB.
size_t ReleaseIdleMemory(std::span<const std::string_view> keep);

// Every thread allocates from the one main heap. Threads that come and go with the load would
// each take a heap of their own, and the allocator never gives back the free top of those: a
// burst of connections would stay resident for good. Call first in main, before any thread.
void UseOneHeap();

// Lets go of the calling thread's stack pages below its current frame (the main thread's as
// well as any other). A thread that once ran deep (a TLS handshake, say) keeps every page it
// touched resident for as long as it lives, and glibc keeps an ended thread's stack for the next
// thread; nothing below the frame of the caller is live, so those pages read back as zeros when
// next used. Call it where the thread is about to wait or to end. Gives the KiB let go.
size_t ReleaseStackBelow();

// Runs f on a new thread whose stack is mapped by this process rather than taken from glibc's
// cache of ended threads' stacks, which keeps every page those threads touched resident. Once the
// thread has ended, ReapThreads unmaps its stack. False when no thread could be started (f is
// then not run).
[[nodiscard]] bool StartThread(std::function<void()> f);
// Waits for the threads StartThread started that have run their function to be gone, and unmaps
// their stacks. Each StartThread reaps too; call it where a burst of threads is known to be over.
void ReapThreads();

}  // namespace platform::memory
