#pragma once
// Bytes written once, in order, and then read back: held in memory up to a budget and past it in
// an unnamed temporary file, so that output whose length must come before its bytes is made once
// and never made again from inputs that may have changed meanwhile.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/files/files.h"

namespace platform::files {

class Spool {
 public:
  // place: the folder the file is made in (unnamed, so nothing is left there by a crash); it is
  // used only once the budget is spent, and must outlive the first Append past it.
  Spool(size_t memory_budget, const Dir& place) : budget_(memory_budget), place_(&place), where_(place.path()) {}
  Spool(Spool&& other) noexcept;
  Spool& operator=(Spool&&) = delete;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;
  ~Spool();

  // Adds bytes after those before them: an Append is whole or nothing, so a failed one (the
  // file cannot be made, the disk is full) leaves the spool as it was, to be ended with End.
  [[nodiscard]] Status Append(std::string_view bytes);
  // Takes back everything past the first `size` bytes (a part appended in several steps that
  // turned out not to be wanted). Before End.
  void TakeBack(uint64_t size);
  // Bytes before all others, kept in memory: for a head known only once the rest is laid out.
  void Front(std::string_view front);
  // Bytes after everything else, kept in memory so that a spool whose file can take no more can
  // still be ended. Once ended, Append fails.
  void End(std::string_view tail);

  [[nodiscard]] uint64_t size() const { return head_.size() + file_size_ + tail_.size(); }
  // In order: head(), then fileSize() bytes of fd() from offset 0, then tail().
  [[nodiscard]] std::string_view head() const { return head_; }
  [[nodiscard]] int fd() const { return fd_; }  // -1 while nothing went past the budget
  [[nodiscard]] uint64_t fileSize() const { return file_size_; }
  [[nodiscard]] std::string_view tail() const { return tail_; }
  // Copies up to max bytes from position `at` on into out (appended); what is left to read there
  // may be less. Safe from any thread once the spool is ended.
  [[nodiscard]] Status ReadAt(uint64_t at, size_t max, std::string& out) const;

 private:
  [[nodiscard]] Status spill(std::string_view bytes);

  size_t budget_;
  const Dir* place_;
  std::string where_;  // for error texts
  std::string head_;
  int fd_ = -1;
  uint64_t file_size_ = 0;
  std::string tail_;
  bool ended_ = false;
};

}  // namespace platform::files
