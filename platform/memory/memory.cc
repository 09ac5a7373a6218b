#include "platform/memory/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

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

}  // namespace platform::memory
