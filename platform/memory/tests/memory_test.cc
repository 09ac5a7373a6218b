#include "platform/memory/memory.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>

namespace {

using platform::memory::ReleaseIdleMemory;
using platform::memory::ReleaseStackBelow;

// Resident KiB of the mapping that starts at `at`, from the kernel's own account.
size_t residentKib(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  const std::string head = fmt::format("{:x}-", reinterpret_cast<uintptr_t>(at));
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.starts_with(head)) inside = true;
    if (inside && line.starts_with("Rss:")) return std::stoul(line.substr(4));
  }
  return 0;
}

// Resident KiB of the mapping that holds the caller's stack frame.
[[gnu::noinline]] size_t stackResidentKib() {
  const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const uintptr_t start = std::stoul(line, nullptr, 16);
    const uintptr_t end = std::stoul(line.substr(line.find('-') + 1), nullptr, 16);
    if (start <= frame && frame < end) return residentKib(reinterpret_cast<void*>(start));
  }
  return 0;
}

// Runs `kib` KiB deep into the stack, writing every page it passes; the sum depends on them all.
[[gnu::noinline]] size_t runDeep(size_t kib) {
  volatile char frame[16 * 1024];
  for (size_t i = 0; i < sizeof frame; i += 256) frame[i] = char(i / 256 + kib);
  size_t sum = 0;
  for (size_t i = 0; i < sizeof frame; i += 256) sum += size_t(frame[i]);
  if (kib <= 16) return sum;
  const size_t below = runDeep(kib - 16);
  return sum + below + size_t(frame[0]);  // this frame is still in use after the deeper call
}

// A file of `pages` pages, each filled with its own number, mapped private.
class MappedFile {
 public:
  MappedFile(const std::string& suffix, size_t pages) : size_(pages * 4096) {
    path_ = fmt::format("/tmp/ta_memory_test.{}.{}", ::getpid(), suffix);
    std::string bytes;
    for (size_t p = 0; p < pages; ++p) bytes.append(4096, char('a' + p % 26));
    std::ofstream(path_, std::ios::binary) << bytes;
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    data_ = static_cast<char*>(::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
    ::close(fd);
  }
  ~MappedFile() {
    ::munmap(data_, size_);
    ::unlink(path_.c_str());
  }
  char* data() { return data_; }
  size_t size() const { return size_; }
  size_t sum() const { return std::accumulate(data_, data_ + size_, size_t{0}); }

 private:
  std::string path_;
  size_t size_;
  char* data_;
};

TEST(ReleaseIdleMemory, LetsGoOfReadOnlyLibraryPagesAndEverythingStillWorks) {
  static int written = 0;
  written = 42;
  std::ostringstream before;
  before << fmt::format("{:>8.3f}", 3.14159) << std::hex << 255;

  EXPECT_GT(ReleaseIdleMemory({}), 0u);  // the C++ runtime's code at least was resident

  // Code, relocated tables and data of the C++ runtime and of a library come back on use.
  std::ostringstream after;
  after << fmt::format("{:>8.3f}", 3.14159) << std::hex << 255;
  EXPECT_EQ(after.str(), before.str());
  EXPECT_EQ(written, 42);
}

// The real fault: a read-only mapping that holds private copies (as a library's relocated tables
// do after start-up) would fall back to the file's bytes if its pages were dropped.
TEST(ReleaseIdleMemory, NeverDropsPrivateCopiesOfAFileMapping) {
  MappedFile file("relro", 4);
  file.data()[4096] = 'Z';  // the copy now differs from the file
  ASSERT_EQ(::mprotect(file.data(), file.size(), PROT_READ), 0);

  (void)ReleaseIdleMemory({});
  EXPECT_EQ(file.data()[4096], 'Z');
  EXPECT_EQ(file.data()[0], 'a');
}

TEST(ReleaseIdleMemory, KeepsTheMappingsItIsToldToKeep) {
  struct Case {
    const char* name;
    std::array<std::string_view, 1> keep;
    bool resident_after;
  };
  const Case cases[] = {
      {"kept", {"ta_memory_test"}, true},
      {"dropped", {"ta_other"}, false},
  };
  for (const auto& c : cases) {
    MappedFile file(c.name, 8);
    ASSERT_EQ(::mprotect(file.data(), file.size(), PROT_READ), 0);
    const size_t sum = file.sum();  // touches every page
    ASSERT_GT(residentKib(file.data()), 0u) << c.name;

    (void)ReleaseIdleMemory(c.keep);
    EXPECT_EQ(residentKib(file.data()) > 0, c.resident_after) << c.name;
    EXPECT_EQ(file.sum(), sum) << c.name;  // the content reads back from the file
  }
}

// The real fault would be a page of a live frame dropped: its bytes would read back as zeros.
TEST(ReleaseStackBelow, DropsWhatADeepCallTouchedAndKeepsTheLiveFrames) {
  static constexpr size_t kDeepKib = 1024;
  const auto deepThenRelease = [] {
    volatile char live[3000];  // a caller's frame, spanning a page boundary or two
    for (size_t i = 0; i < sizeof live; ++i) live[i] = char('a' + i % 26);
    const size_t sum = runDeep(kDeepKib);
    const size_t before = stackResidentKib();
    ASSERT_GE(before, kDeepKib);

    const size_t released = ReleaseStackBelow();
    EXPECT_GE(released, kDeepKib - 64);
    EXPECT_LE(stackResidentKib() + released, before + 8);  // what it reports is what went
    for (size_t i = 0; i < sizeof live; ++i) ASSERT_EQ(live[i], char('a' + i % 26)) << i;
    EXPECT_EQ(runDeep(kDeepKib), sum);  // the stack below is there again as it is used
  };
  struct Case {
    const char* name;
    bool ownThread;
  };
  for (const Case c : {Case{"main thread", false}, Case{"another thread", true}}) {
    SCOPED_TRACE(c.name);
    if (c.ownThread) {
      std::thread(deepThenRelease).join();
    } else {
      deepThenRelease();
    }
  }
}

}  // namespace

namespace {

// Whether any mapping of this process holds the address.
bool mapped(uintptr_t at) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const uintptr_t start = std::stoul(line, nullptr, 16);
    const uintptr_t end = std::stoul(line.substr(line.find('-') + 1), nullptr, 16);
    if (start <= at && at < end) return true;
  }
  return false;
}

TEST(StartThread, RunsDeepAndItsStackIsGoneOnceReaped) {
  // glibc would keep each ended thread's stack, with what it touched, for its next threads.
  constexpr int kThreads = 8;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  std::vector<uintptr_t> stacks;
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(platform::memory::StartThread([&] {
      volatile char here = 0;
      EXPECT_GT(runDeep(512), 0u);
      std::lock_guard lock(mu);
      stacks.push_back(reinterpret_cast<uintptr_t>(&here));
      ++done;
      cv.notify_all();
    }));
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done == kThreads; });
  }
  ASSERT_EQ(stacks.size(), size_t(kThreads));
  // A thread is reaped once its function has returned, which the last may not have yet.
  const auto anyMapped = [&] { return std::ranges::any_of(stacks, mapped); };
  for (int i = 0; i < 500 && anyMapped(); ++i) {
    platform::memory::ReapThreads();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (uintptr_t at : stacks) EXPECT_FALSE(mapped(at)) << std::hex << at;
}

}  // namespace
