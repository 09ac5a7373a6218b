#include "platform/files/spool.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace platform::files {
namespace {
constexpr size_t kReserveAtOnce = 64 << 20;
constexpr size_t kFrontRoom = 4096;
}  // namespace

Spool::Spool(Spool&& other) noexcept
    : budget_(other.budget_),
      place_(other.place_),
      where_(std::move(other.where_)),
      head_(std::move(other.head_)),
      fd_(std::exchange(other.fd_, -1)),
      file_size_(std::exchange(other.file_size_, 0)),
      tail_(std::move(other.tail_)),
      ended_(other.ended_) {}

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

Status Spool::Append(std::string_view bytes) {
  if (ended_) return fail("spool: append after its end");
  if (fd_ < 0 && head_.size() + bytes.size() <= budget_) {
    // The budget's room at once, with some for a front: growing by doubling would hold the old
    // and the new copy together, and reserved pages cost nothing until written.
    if (head_.capacity() < head_.size() + bytes.size() && budget_ <= kReserveAtOnce) head_.reserve(budget_ + kFrontRoom);
    head_.append(bytes);
    return {};
  }
  return spill(bytes);
}

// A short or failed write is taken back, so the file ends at the last whole Append.
Status Spool::spill(std::string_view bytes) {
  if (fd_ < 0) {
    auto made = place_->MakeUnnamedFile();
    if (!made) return fail(made.error());
    fd_ = *made;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, off_t(file_size_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      if (done > 0 && ::ftruncate(fd_, off_t(file_size_)) != 0) {
        // The bytes past file_size_ are never read, whatever the file's length says.
      }
      return fail(Error::fromErrno("write", where_ + "(spool)", err));
    }
    done += size_t(n);
  }
  file_size_ += bytes.size();
  return {};
}

void Spool::TakeBack(uint64_t size) {
  if (size >= this->size() || ended_) return;
  if (size < head_.size()) {
    head_.resize(size_t(size));
    file_size_ = 0;
  } else {
    file_size_ = size - head_.size();
  }
  // The bytes past file_size_ are never read, whatever the file's length says; shrinking gives
  // their blocks back.
  if (fd_ >= 0 && ::ftruncate(fd_, off_t(file_size_)) != 0) {
  }
}

void Spool::Front(std::string_view front) { head_.insert(0, front); }

void Spool::End(std::string_view tail) {
  tail_.append(tail);
  ended_ = true;
}

Status Spool::ReadAt(uint64_t at, size_t max, std::string& out) const {
  if (at < head_.size()) {
    const size_t n = std::min<uint64_t>(max, head_.size() - at);
    out.append(head_, size_t(at), n);
    return {};
  }
  at -= head_.size();
  if (at < file_size_) {
    const size_t n = std::min<uint64_t>(max, file_size_ - at);
    const size_t old = out.size();
    out.resize(old + n);
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd_, out.data() + old + got, n - got, off_t(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        out.resize(old + got);
        return fail(Error::fromErrno("read", where_ + "(spool)", r < 0 ? errno : EIO));
      }
      got += size_t(r);
    }
    return {};
  }
  at -= file_size_;
  if (at < tail_.size()) out.append(tail_, size_t(at), std::min<uint64_t>(max, tail_.size() - at));
  return {};
}

}  // namespace platform::files
