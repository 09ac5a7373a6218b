#include "platform/memory/memory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform::memory {
namespace {

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

struct Mapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  bool candidate = false;  // private, read-only, backed by a file not kept
  size_t rssKib = 0;
  size_t anonKib = 0;
};

bool keeps(std::string_view path, std::span<const std::string_view> keep) {
  const std::string_view name = path.substr(path.rfind('/') + 1);
  for (std::string_view k : keep) {
    if (name.starts_with(k)) return true;
  }
  return false;
}

// "start-end perms offset dev inode   path"
Mapping parseHead(const std::string& line, std::span<const std::string_view> keep) {
  Mapping m;
  char* rest = nullptr;
  m.start = std::strtoull(line.c_str(), &rest, 16);
  m.end = std::strtoull(rest + 1, &rest, 16);
  const std::string_view perms(rest + 1, 4);
  const size_t slash = line.find('/');
  const std::string_view path = slash == std::string::npos ? std::string_view() : std::string_view(line).substr(slash);
  m.candidate = perms[0] == 'r' && perms[1] == '-' && perms[3] == 'p' && !path.empty() && !keeps(path, keep);
  return m;
}

size_t kib(const std::string& line) { return std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10); }

size_t letGo(const Mapping& m) {
  if (!m.candidate || m.anonKib != 0 || m.rssKib == 0) return 0;
  return ::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED) == 0 ? m.rssKib : 0;
}

// The bounds of the mapping that holds `at`, or an empty range.
std::pair<uintptr_t, uintptr_t> mappingOf(uintptr_t at) {
  std::unique_ptr<std::FILE, FileClose> maps(std::fopen("/proc/self/maps", "re"));
  if (!maps) return {0, 0};
  unsigned long start = 0;
  unsigned long end = 0;
  char line[512];
  while (std::fgets(line, sizeof line, maps.get()) != nullptr) {
    if (std::sscanf(line, "%lx-%lx", &start, &end) == 2 && start <= at && at < end) return {start, end};
  }
  return {0, 0};
}

// The calling thread's own stack, as the threads library knows it: a stack a caller supplied
// may share its mapping with other data, which must not be touched.
std::pair<uintptr_t, uintptr_t> threadStack() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return {0, 0};
  void* addr = nullptr;
  size_t size = 0;
  const bool ok = ::pthread_attr_getstack(&attr, &addr, &size) == 0;
  ::pthread_attr_destroy(&attr);
  if (!ok) return {0, 0};
  return {reinterpret_cast<uintptr_t>(addr), reinterpret_cast<uintptr_t>(addr) + size};
}

size_t residentKib(uintptr_t start, uintptr_t end, size_t page) {
  std::vector<unsigned char> in((end - start) / page);
  if (::mincore(reinterpret_cast<void*>(start), end - start, in.data()) != 0) return 0;
  return size_t(std::count_if(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; })) * (page / 1024);
}

}  // namespace

size_t ReleaseIdleMemory(std::span<const std::string_view> keep) {
  // Free pages in every arena, not only at the top of the heap, where a chunk still in use
  // keeps the automatic trim from reaching them.
  ::malloc_trim(0);
  size_t released = 0;

  std::unique_ptr<std::FILE, FileClose> smaps(std::fopen("/proc/self/smaps", "re"));
  if (!smaps) return released;
  Mapping current;
  char* buf = nullptr;
  size_t cap = 0;
  for (ssize_t n; (n = ::getline(&buf, &cap, smaps.get())) > 0;) {
    std::string line(buf, size_t(n));
    if (line.ends_with('\n')) line.pop_back();
    if (line.starts_with("Rss:")) {
      current.rssKib = kib(line);
    } else if (line.starts_with("Anonymous:")) {
      current.anonKib = kib(line);
    } else if (line.find('-') < line.find(' ') && line.find(':') > line.find(' ')) {
      // A mapping's head line: the previous mapping is complete.
      released += letGo(current);
      current = parseHead(line, keep);
    }
  }
  released += letGo(current);
  std::free(buf);
  return released;
}

void UseOneHeap() { ::mallopt(M_ARENA_MAX, 1); }

// Out of line, so that the frame measured from is this one and not that of a caller it was
// inlined into. The frame address is the real stack even where a sanitizer keeps locals elsewhere.
[[gnu::noinline]] size_t ReleaseStackBelow() {
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const auto [mapStart, mapEnd] = mappingOf(frame);
  const auto [stackStart, stackEnd] = threadStack();
  if (frame < stackStart || frame >= stackEnd || mapEnd == 0) return 0;
  // What lies below this frame belongs to calls that have returned: by the time madvise runs,
  // the only live bytes down there are its return address and this frame's own locals, which one
  // page below the frame's page covers. A signal taken later simply finds fresh zero pages.
  const uintptr_t low = std::max(mapStart, stackStart);
  const uintptr_t high = (frame & ~(uintptr_t(page) - 1)) - page;
  if (high <= low) return 0;
  const size_t resident = residentKib(low, high, page);
  if (resident == 0) return 0;
  return ::madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED) == 0 ? resident : 0;
}

namespace {

// Room for deep calls; only the pages a thread touches take memory. The lowest page is the guard.
constexpr size_t kThreadStack = 8 << 20;

struct Started {
  pthread_t thread{};
  void* stack = nullptr;
  std::function<void()> run;
};

std::mutex& endedMu() {
  static auto* mu = new std::mutex();  // never destroyed: threads may end during exit
  return *mu;
}
std::vector<Started*>& ended() {  // guarded by endedMu()
  static auto* list = new std::vector<Started*>();
  return *list;
}

void* runStarted(void* arg) {
  auto* s = static_cast<Started*>(arg);
  s->run();
  s->run = nullptr;
  std::lock_guard lock(endedMu());
  ended().push_back(s);
  return nullptr;
}

}  // namespace

bool StartThread(std::function<void()> f) {
  ReapThreads();
  void* stack = ::mmap(nullptr, kThreadStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                       -1, 0);
  if (stack == MAP_FAILED) return false;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  auto* s = new Started{{}, stack, std::move(f)};
  pthread_attr_t attr;
  bool ok = ::mprotect(stack, page, PROT_NONE) == 0 && ::pthread_attr_init(&attr) == 0;
  if (ok) {
    ok = ::pthread_attr_setstack(&attr, stack, kThreadStack) == 0 &&
         ::pthread_create(&s->thread, &attr, runStarted, s) == 0;
    ::pthread_attr_destroy(&attr);
  }
  if (!ok) {
    ::munmap(stack, kThreadStack);
    delete s;
  }
  return ok;
}

void ReapThreads() {
  std::vector<Started*> done;
  {
    std::lock_guard lock(endedMu());
    done.swap(ended());
  }
  for (Started* s : done) {
    // Joined, the thread is gone (the kernel has let go of its stack too).
    ::pthread_join(s->thread, nullptr);
    ::munmap(s->stack, kThreadStack);
    delete s;
  }
}

}  // namespace platform::memory
