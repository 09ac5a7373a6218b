/*
 * Reads, replaces, lists, moves and removes files and folders through Linux system calls. The free
 * functions take paths, while Dir holds an open folder, looks names up from its descriptor and
 * uses path_ to label errors. Whole-file reads meet in readInto, which enforces the size limit.
 * Entries found by stat calls pass through entryOf, and the FileVersion it fills in lets
 * Dir::RemoveIfSame check later that a name still holds the same file. Listings through a Dir
 * share its descriptor's read position, which listed_ and listing_ guard.
 */
#include "platform/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

namespace platform::files {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Room for a few hundred entries per read of a folder, small enough for any thread's stack.
constexpr size_t kDirBuffer = 8 * 1024;
// A streaming reader's few blocks, on the heap.
constexpr size_t kReaderBuffer = 32 * 1024;
constexpr size_t kHugePage = 2 * 1024 * 1024;
constexpr size_t kHugeAdviceMin = 4 * kHugePage;  // below this the advice buys nothing
constexpr const char* kTokenTooLong = "bufio.Scanner: token too long";
// ReplaceFile's temporary files: the file's name, this infix, and mkostemp's six letters or digits.
constexpr std::string_view kTempInfix = ".tmp";
constexpr std::string_view kTempRandom = "XXXXXX";

// Sole owner of a descriptor, with -1 for none. It cannot be copied, because two owners would
// close the same number twice, and by the second time the number may belong to another file.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool ok() const { return fd_ >= 0; }
  // Closes now and reports the result, for writes whose close can fail.
  int close() {
    int rc = ::close(fd_);
    // Cleared even when close fails: Linux has released the number by then, and a second close in
    // the destructor could hit a file another thread has just opened.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Reads to end of file into buf without zero-filling it first. For a regular file of known size a
// short read is its end, which saves the final read that would return 0.
Status readInto(int fd, const std::string& path, off_t size_hint, std::string& buf, size_t max_size = SIZE_MAX) {
  buf.clear();
  // Files that report size 0, as many under /proc do, are read until read returns 0.
  const bool sized = size_hint > 0;
  // The extra byte lets an unchanged file end in a short read: size 5000 reserves at least 5001
  // bytes, read returns 5000, and no second call is needed. A failed reservation can be ignored,
  // as the loop reserves again when it runs out of room.
  if (sized) (void)ReserveBulk(buf, std::min(static_cast<size_t>(size_hint), max_size) + 1);
  size_t len = 0;
  for (;;) {
    if (len > max_size) {
      buf.clear();
      return fail(Error("read " + path + ": file too large", Errc::TooLarge));
    }
    // Without a hint the buffer grows once less than 16 KiB is free, which keeps reads large. With
    // one it grows only when full, as when the file has become longer than its hint. If doubling
    // fails, a smaller step is tried, and that one may throw.
    if (buf.capacity() == len || (!sized && buf.capacity() - len < kReadChunk / 4)) {
      if (!ReserveBulk(buf, std::max(buf.capacity() * 2, len + kReadChunk))) buf.reserve(len + kReadChunk);
    }
    // One byte past the limit is enough to learn the file is too large.
    const size_t room = std::min(buf.capacity() - len, max_size == SIZE_MAX ? SIZE_MAX : max_size + 1 - len);
    ssize_t n = 0;
    // A failed read counts as 0 bytes here, so the string goes back to the len bytes already read
    // and a retry after EINTR loses nothing.
    buf.resize_and_overwrite(len + room, [&](char* p, size_t) {
      n = ::read(fd, p + len, room);
      return len + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      buf.clear();
      return fail(Error::fromErrno("read", path, err));
    }
    len += static_cast<size_t>(n);
    if (len > max_size) continue;
    if (n == 0 || (sized && static_cast<size_t>(n) < room)) return {};
  }
}

// Reads name (relative to dirfd) only if it is a regular file reached without a link; path is
// what error texts name.
Status readRegularAt(int dirfd, const std::string& name, const std::string& path, std::string& buf, size_t max_size) {
  // Cleared first so that each failure return leaves buf empty instead of holding an earlier
  // file's contents.
  buf.clear();
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one; the type check below then turns both away. O_NOFOLLOW
  // concerns only the last component of name.
  Fd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) {
    int err = errno;
    // O_NOFOLLOW on a link fails with ELOOP: not a regular file, not an I/O problem.
    return fail(Error(Error::fromErrno("open", path, err).text(), err == ELOOP ? Errc::NotRegular : ErrorKind()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::fromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error("open " + path + ": not a regular file", Errc::NotRegular));
  // Refuses by size before anything is read. readInto applies the limit again, since the file can
  // grow after the fstat.
  if (static_cast<uint64_t>(st.st_size) > max_size) {
    return fail(Error("read " + path + ": file too large", Errc::TooLarge));
  }
  // O_NONBLOCK stays set: it has no effect on regular files, and clearing it costs two system
  // calls per file.
  return readInto(fd.get(), path, st.st_size, buf, max_size);
}

// write may take only part of the data, so the loop drops what was taken and goes on with the
// rest. After a failure, part of the data may already be written.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// "conf" gives ".", "/conf" gives "/" and "/etc/conf" gives "/etc".
std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates a new file beside path under a name no one else holds. The kernel applies the umask
// to mode itself: reading the umask means setting it, which would briefly loosen the mode of
// files other threads create meanwhile.
Result<std::pair<int, std::string>> createTemporary(const std::string& path, mode_t mode) {
  // IsReplaceLeftover knows these names by their length and by isalnum, so a character here that
  // is neither letter nor digit would produce leftovers it does not find.
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[kTempRandom.size()];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("open", path, errno));
    }
    std::string name = path + std::string(kTempInfix);
    for (unsigned char r : random) name.push_back(kAlphabet[r % (sizeof kAlphabet - 1)]);
    // O_EXCL makes the kernel refuse a name that exists, so a clash only costs another attempt,
    // while other errors end the loop. On success the caller owns both the descriptor and the
    // file.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) return std::pair{fd, std::move(name)};
    if (errno != EEXIST) return fail(Error::fromErrno("open", path, errno));
  }
  return fail(Error::fromErrno("open", path, EEXIST));
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return fail(Error::fromErrno("open", path, errno));
  struct stat st {};
  // Pipes, devices and a failed fstat get hint 0, which makes readInto go on to end of file.
  off_t hint = (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) ? st.st_size : 0;
  std::string data;
  if (auto read = readInto(fd.get(), path, hint, data); !read) return fail(read.error());
  return data;
}

// The hint is 0 because standard input may be a pipe or a file already partly read. Input longer
// than max_size fails with Errc::TooLarge.
Result<std::string> ReadStandardInput(size_t max_size) {
  std::string data;
  if (auto read = readInto(STDIN_FILENO, "standard input", 0, data, max_size); !read) return fail(read.error());
  return data;
}

Status WriteStandardOutput(std::string_view data) { return writeAll(STDOUT_FILENO, data, "standard output"); }

Result<std::string> ReadRegularNoFollow(const std::string& path) {
  std::string data;
  if (auto st = ReadRegularNoFollow(path, data); !st) return fail(st.error());
  return data;
}

Status ReadRegularNoFollow(const std::string& path, std::string& buf) {
  return ReadRegularNoFollow(path, buf, SIZE_MAX);
}

Status ReadRegularNoFollow(const std::string& path, std::string& buf, size_t max_size) {
  return readRegularAt(AT_FDCWD, path, path, buf, max_size);
}

// Returns false, with s unchanged, when the memory cannot be had, so the caller can settle for
// less. Reservations of 8 MiB and more also ask the kernel for huge pages.
bool ReserveBulk(std::string& s, size_t n) {
  if (s.capacity() >= n) return true;
  try {
    s.reserve(n);
  } catch (const std::exception&) {  // bad_alloc or length_error: the caller decides
    return false;
  }
  if (n < kHugeAdviceMin) return true;
  const auto begin = reinterpret_cast<uintptr_t>(s.data());
  // Rounds the start up and the end down to whole 2 MiB pages. A buffer from 3 MiB to 12.5 MiB
  // yields 4 MiB to 12 MiB, so the advice never reaches memory outside the string.
  const uintptr_t from = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t to = (begin + s.capacity()) & ~(kHugePage - 1);
  // Advice only: where huge pages are off or refused, the buffer works the same.
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  return true;
}

// Writes a new file beside path and renames it over path, so whoever opens path gets either the
// old contents or all of the new. An existing file's permission bits and owner are carried over; a
// new file gets new_mode less the umask. A failure up to and including the rename removes the
// temporary and leaves path as it was.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t new_mode) {
  const std::string dir = dirOf(path);
  struct stat old {};
  const bool exists = ::stat(path.c_str(), &old) == 0;

  // When replacing, the temporary starts as 0600, so other users cannot open it before the old
  // mode is set.
  auto created = createTemporary(path, exists ? 0600 : new_mode);
  if (!created) return fail(created.error());
  Fd fd(created->first);
  const std::string tmpl = std::move(created->second);
  // The Error passed in was built from errno before this runs, so unlink cannot change the
  // reported reason.
  auto discard = [&tmpl](Error e) -> Status {
    ::unlink(tmpl.c_str());
    return fail(std::move(e));
  };
  // fchmod ignores the umask, so an old mode of 0664 comes back as 0664 even under umask 022.
  if (exists && ::fchmod(fd.get(), old.st_mode & 07777) != 0) return discard(Error::fromErrno("chmod", path, errno));
  // Giving a file to another owner usually takes privilege, so this is skipped when the old file
  // has the process's own user and group. Where it is refused, the replacement is abandoned and
  // the owner does not silently change.
  if (exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) return discard(Error::fromErrno("chown", path, errno));
  }
  if (auto w = writeAll(fd.get(), data, path); !w) return discard(w.error());
  // The data must be on disk before the rename; otherwise a crash could leave path naming an empty
  // or partial file.
  if (::fsync(fd.get()) != 0) return discard(Error::fromErrno("sync", path, errno));
  if (fd.close() != 0) return discard(Error::fromErrno("close", path, errno));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return discard(Error::fromErrno("rename", path, errno));
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.ok()) ::fsync(dfd.get());  // the rename is done; a failed directory flush loses nothing readable
  return {};
}

namespace {

std::atomic<uint64_t> g_listings{0};
std::atomic<bool> g_refuse_noreplace{false};

// Kinds callers act on: a shortage that passes, a place that cannot take the entry.
ErrorKind kindOf(int err) {
  switch (err) {
    case ELOOP: return Errc::NotRegular;
    case ENOENT: return Errc::NotFound;
    case EEXIST:
    case ENOTEMPTY: return Errc::Exists;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EINTR: return Errc::Passing;
    case EXDEV:
    case EROFS:
    case ENOSPC:
    case EDQUOT: return Errc::Place;
    // Other errors have no kind, and callers get only their text.
    default: return {};
  }
}

int64_t mtimeOf(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

EntryType typeOf(mode_t mode) {
  return S_ISREG(mode) ? EntryType::Regular : S_ISDIR(mode) ? EntryType::Directory : S_ISLNK(mode) ? EntryType::Symlink
                                                                                                     : EntryType::Other;
}

// For an entry found by name, st must come from a call that does not follow links, or a link would
// be reported as its target.
DirEntry entryOf(std::string name, const struct stat& st) {
  return {std::move(name), typeOf(st.st_mode), FileVersion{st.st_dev, st.st_ino, st.st_size, mtimeOf(st)}, st.st_uid};
}

// Every entry but . and .., read from fd's current position and inspected without following
// links; path names the folder in errors. An entry gone meanwhile is skipped. Raw reads rather
// than a directory stream: a stream costs two more system calls to set up and a descriptor of
// its own.
Result<std::vector<DirEntry>> readEntries(int fd, const std::string& path) {
  g_listings.fetch_add(1, std::memory_order_relaxed);
  std::vector<DirEntry> entries;
  alignas(struct dirent64) char buf[kDirBuffer];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("readdirent", path, errno));
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* de = reinterpret_cast<const struct dirent64*>(buf + at);
      // Records differ in length, so d_reclen leads to the next one. It is added before the skips
      // below, which would otherwise meet the same record again.
      at += de->d_reclen;
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        // path must already end in a slash, as withSlash ensures, because the name is appended
        // directly. One such failure drops the whole listing.
        return fail(Error::fromErrno("lstat", path + std::string(name), errno));
      }
      entries.push_back(entryOf(std::string(name), st));
    }
  }
  return entries;
}

std::string withSlash(const std::string& path) { return path.ends_with('/') ? path : path + "/"; }

}  // namespace

// Counts calls of readEntries and Dir::Entries, including those that fail later; ListNamesSorted
// and Dir::Empty do not count. Relaxed order is enough, because no other data is published through
// the counter.
uint64_t ListingsStarted() { return g_listings.load(std::memory_order_relaxed); }

// While set, MoveNoReplace in every thread goes straight to its link-and-unlink path, even where
// renameat2 would work.
void RefuseRenameNoReplaceForTesting(bool refuse) { g_refuse_noreplace = refuse; }

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return fail(Error::fromErrno("open", path, errno));
  return readEntries(fd.get(), withSlash(path));
}

// Returns names in byte order without inspecting the entries, so it cannot tell files from
// folders.
Result<std::vector<std::string>> ListNamesSorted(const std::string& path) {
  DirPtr dir(::opendir(path.c_str()));
  if (!dir) return fail(Error::fromErrno("open", path, errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it
    // must be 0 before each call.
    errno = 0;
    struct dirent* de = ::readdir(dir.get());
    if (de == nullptr) {
      if (errno != 0) return fail(Error::fromErrno("readdirent", path, errno));
      break;
    }
    std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// For "a.conf", "a.conf.tmpQ7x2Lm" matches; "a.conf.tmp" and "a.conf.tmpQ7x2L" do not, since
// exactly six letters or digits must follow the infix.
bool IsReplaceLeftover(std::string_view file_name, std::string_view entry_name) {
  if (!entry_name.starts_with(file_name)) return false;
  entry_name.remove_prefix(file_name.size());
  if (!entry_name.starts_with(kTempInfix)) return false;
  entry_name.remove_prefix(kTempInfix.size());
  return entry_name.size() == kTempRandom.size() &&
         std::all_of(entry_name.begin(), entry_name.end(), [](unsigned char c) { return std::isalnum(c); });
}

// Must not run while a ReplaceFile on the same path is in progress, because its temporary matches
// as well. The first failed removal ends the run, and files removed before it stay removed.
Result<std::vector<std::string>> RemoveReplaceLeftovers(const std::string& path) {
  const std::string dir = dirOf(path);
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto entries = ListDir(dir);
  if (!entries) return fail(entries.error());
  std::vector<std::string> removed;
  for (const DirEntry& e : *entries) {
    // A folder or link is left in place even if its name matches, since ReplaceFile creates only
    // regular files.
    if (e.type != EntryType::Regular || !IsReplaceLeftover(name, e.name)) continue;
    const std::string leftover = dir + "/" + e.name;
    // A file that vanished after the listing still goes into the result, as it is gone either way.
    if (::unlink(leftover.c_str()) != 0 && errno != ENOENT) return fail(Error::fromErrno("remove", leftover, errno));
    removed.push_back(leftover);
  }
  return removed;
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  // Saved because rmdir overwrites errno; a folder that still has entries is reported with
  // unlink's reason.
  int err = errno;
  // A directory cannot be unlinked; an empty one can still be removed, as the platform does.
  if ((err == EISDIR || err == EPERM) && ::rmdir(path.c_str()) == 0) return {};
  return fail(Error::fromErrno("remove", path, err));
}

// Follows a link at path, unlike the methods that open names inside the folder. The descriptor
// stays with this folder even if path is renamed or replaced later.
Result<Dir> Dir::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return fail(Error(Error::fromErrno("open", path, err).text(), kindOf(err)));
  }
  return Dir(fd, withSlash(path));
}

// The listing_ flag is not carried over, so no listing may be running on other during the move.
// other is left with fd_ -1 and closes nothing.
Dir::Dir(Dir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), listed_(other.listed_) {}

Dir& Dir::operator=(Dir&& other) noexcept {
  // Without this check, self-assignment would close fd_ and then keep the closed number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    listed_ = other.listed_;
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

// Opens the folder name for this user alone, creating it if needed. An existing folder is accepted
// if the effective user owns it. A link, another kind of file or another user's folder fails with
// Errc::Exists.
Result<Dir> Dir::OpenPrivate(std::string_view name) const {
  const std::string n(name);
  const std::string path = path_ + n;
  if (::mkdirat(fd_, n.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::fromErrno("mkdir", path, errno));
  const int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOTDIR || err == ELOOP) return fail(Error("open " + path + ": not a directory", Errc::Exists));
    return fail(Error(Error::fromErrno("open", path, err).text(), kindOf(err)));
  }
  // Owns fd before the checks, so their early returns close it. The checks ask the descriptor and
  // not the name, so they concern the folder that was really opened.
  Dir dir(fd, path + "/");
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno("stat", path, errno));
  if (st.st_uid != ::geteuid()) return fail(Error("open " + path + ": owned by another user", Errc::Exists));
  // Mode 0755 & 077 is 055, so the folder is set to 0700; 0700 and 0500 give 0 and stay as they
  // are.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) return fail(Error::fromErrno("chmod", path, errno));
  return dir;
}

// listing_ works as a lock that is tried but not waited for. The thread that gets it reads fd_
// itself, and one that comes meanwhile opens "." to have a position of its own.
Result<std::vector<DirEntry>> Dir::List() const {
  if (listing_.test_and_set(std::memory_order_acquire)) {
    // Another thread is reading this descriptor's entries: this listing opens one of its own.
    Fd own(::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own.ok()) return fail(Error::fromErrno("open", path_, errno));
    return readEntries(own.get(), path_);
  }
  // Only listings read the descriptor's position, so each starts by rewinding it; a fresh one is
  // already at the start.
  Result<std::vector<DirEntry>> entries;
  if (listed_ && ::lseek(fd_, 0, SEEK_SET) != 0) {
    entries = fail(Error::fromErrno("seek", path_, errno));
  } else {
    entries = readEntries(fd_, path_);
  }
  // Set after a failure too, since the position may have moved. It must come before the release
  // below, so that the next thread to take listing_ sees it.
  listed_ = true;
  listing_.clear(std::memory_order_release);
  return entries;
}

// owned says who closes fd: the reader for a duplicate, the Dir for its own descriptor. In the
// second case the Dir must stay open as long as the reader is in use.
DirReader::DirReader(int fd, std::string path, bool owned)
    : fd_(fd), owned_(owned), path_(std::move(path)), buf_(std::make_unique<char[]>(kReaderBuffer)) {}

// The buffer itself stays in place on the heap, so at_ and len_ still fit it. The source has fd_
// -1 and closes nothing.
DirReader::DirReader(DirReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      owned_(other.owned_),
      path_(std::move(other.path_)),
      buf_(std::move(other.buf_)),
      len_(other.len_),
      at_(other.at_),
      end_(other.end_) {}

DirReader::~DirReader() {
  if (fd_ >= 0 && owned_) ::close(fd_);
}

// Hands out one entry per call and refills buf_ when its records are used up. An empty optional
// means the end. An error also sets end_, so the call after it reports the end and does not read
// on.
Result<std::optional<DirEntry>> DirReader::Next() {
  for (;;) {
    if (at_ >= len_) {
      if (end_) return std::nullopt;
      const ssize_t n = ::getdents64(fd_, buf_.get(), kReaderBuffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        end_ = true;
        len_ = at_ = 0;
        if (n < 0) return fail(Error::fromErrno("readdirent", path_, errno));
        return std::nullopt;
      }
      len_ = size_t(n);
      at_ = 0;
    }
    const auto* de = reinterpret_cast<const struct dirent64*>(buf_.get() + at_);
    at_ += de->d_reclen;
    const std::string_view name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd_, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      end_ = true;
      len_ = at_ = 0;
      return fail(Error::fromErrno("lstat", path_ + std::string(name), errno));
    }
    return entryOf(std::string(name), st);
  }
}

// The reader shares the folder's read position, whether it borrows fd_ or holds a duplicate. A
// List or Entries started meanwhile can move that position, so finish with one reader before
// starting the next listing.
Result<DirReader> Dir::Entries() const {
  g_listings.fetch_add(1, std::memory_order_relaxed);
  // A folder never listed is at its start: the reader reads its descriptor as it is.
  if (!listed_) {
    listed_ = true;
    return DirReader(fd_, path_, false);
  }
  // Else a duplicate, rewound; not the folder opened again, which needs the right to search it,
  // which a listing does not. It shares the position, which only listings read.
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    const int err = errno;
    return fail(Error(Error::fromErrno("open", path_, err).text(), kindOf(err)));
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(Error::fromErrno("seek", path_, err));
  }
  return DirReader(fd, path_, true);
}

// Opens "." anew so that the position of fd_ is left to the listings. One entry other than . and
// .. settles the answer, which is why a small buffer will do.
Result<bool> Dir::Empty() const {
  Fd fd(::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return fail(Error::fromErrno("open", path_, errno));
  alignas(struct dirent64) char buf[1024];
  for (;;) {
    const ssize_t n = ::getdents64(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("readdirent", path_, errno));
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* de = reinterpret_cast<const struct dirent64*>(buf + at);
      at += de->d_reclen;
      const std::string_view name = de->d_name;
      if (name != "." && name != "..") return false;
    }
  }
}

Result<Mount> Dir::MountOf() const {
  struct statx stx {};
  // The empty name with AT_EMPTY_PATH asks about fd_ itself, so the answer holds even if the
  // folder's path has changed.
  if (::statx(fd_, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0) return fail(Error::fromErrno("stat", path_, errno));
  struct statvfs vfs {};
  if (::fstatvfs(fd_, &vfs) != 0) return fail(Error::fromErrno("statfs", path_, errno));
  // Without a mount id (kernels before 5.8) the device stands for it, which misses bind mounts.
  const uint64_t id = (stx.stx_mask & STATX_MNT_ID) != 0 ? stx.stx_mnt_id : makedev(stx.stx_dev_major, stx.stx_dev_minor);
  return Mount{id, (vfs.f_flag & ST_RDONLY) != 0};
}

// Describes a link itself and not its target. A missing name gives Errc::NotFound; other failures
// have no kind.
Result<DirEntry> Dir::Stat(std::string_view name) const {
  const std::string n(name);
  struct stat st {};
  if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    return fail(Error(Error::fromErrno("lstat", path_ + n, err).text(), err == ENOENT ? Errc::NotFound : ErrorKind()));
  }
  return entryOf(n, st);
}

// Asks the descriptor, so it describes this folder even after a rename.
Result<FileVersion> Dir::Self() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail(Error::fromErrno("stat", path_, errno));
  return entryOf("", st).version;
}

// Unlike OpenPrivate, this treats a name already taken as a failure, with Errc::Exists.
Result<Dir> Dir::MakeFolder(std::string_view name) const {
  const std::string n(name);
  const std::string path = path_ + n;
  if (::mkdirat(fd_, n.c_str(), 0700) != 0) {
    const int err = errno;
    return fail(Error(Error::fromErrno("mkdir", path, err).text(), kindOf(err)));
  }
  const int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno("open", path, errno));
  return Dir(fd, path + "/");
}

Result<File> Dir::OpenRegular(std::string_view name) const {
  const std::string n(name);
  const std::string path = path_ + n;
  const int fd = ::openat(fd_, n.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    // O_NOFOLLOW on a link fails with ELOOP: not a regular file, not an I/O problem.
    return fail(Error(Error::fromErrno("open", path, err).text(), kindOf(err)));
  }
  // file owns fd from here on, so the failure returns below close it.
  File file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error::fromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Error("open " + path + ": not a regular file", Errc::NotRegular));
  // Version and link count come from the same fstat as the type check, so they describe the open
  // file whatever its name points to later.
  file.version_ = entryOf("", st).version;
  file.links_ = st.st_nlink;
  return file;
}

// Fails with Errc::Changed if name now has a version other than the one given, and with
// Errc::NotFound if it is already gone.
Status Dir::RemoveIfSame(std::string_view name, const FileVersion& version) const {
  auto now = Stat(name);
  if (!now) return fail(now.error());
  if (!(now->version == version)) return fail(Error("remove " + path_ + std::string(name) + ": the file changed", Errc::Changed));
  return Remove(name);
}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), version_(other.version_), links_(other.links_) {}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// Checks the size seen at opening first, then lets readInto catch growth since then. Read does not
// rewind, so a second call goes on where the first stopped.
Status File::Read(std::string& buf, size_t max_size) const {
  if (static_cast<uint64_t>(version_.size) > max_size) {
    buf.clear();
    return fail(Error("read " + path_ + ": file too large", Errc::TooLarge));
  }
  return readInto(fd_, path_, version_.size, buf, max_size);
}

Status Dir::ReadRegular(std::string_view name, std::string& buf, size_t max_size) const {
  return readRegularAt(fd_, std::string(name), path_ + std::string(name), buf, max_size);
}

// Works as the free Remove does, but from fd_: unlink first, then removal as a folder, with
// unlink's reason reported if both fail.
Status Dir::Remove(std::string_view name) const {
  const std::string n(name);
  if (::unlinkat(fd_, n.c_str(), 0) == 0) return {};
  const int err = errno;
  if ((err == EISDIR || err == EPERM) && ::unlinkat(fd_, n.c_str(), AT_REMOVEDIR) == 0) return {};
  return fail(Error::fromErrno("remove", path_ + n, err));
}

Status Dir::RemoveEmptyFolder(std::string_view name) const {
  const std::string n(name);
  if (::unlinkat(fd_, n.c_str(), AT_REMOVEDIR) == 0) return {};
  const int err = errno;
  // POSIX allows either code for a folder that still has entries.
  const ErrorKind kind = err == ENOTEMPTY || err == EEXIST ? Errc::Exists : ErrorKind();
  return fail(Error(Error::fromErrno("remove", path_ + n, err).text(), kind));
}

// Returns a read-write descriptor, which the caller must close, to a file without a name; its
// space is freed once the last descriptor to it is closed. Where O_TMPFILE does not work, a file
// is created under a random name and unlinked at once.
Result<int> Dir::MakeUnnamedFile() const {
  const int fd = ::openat(fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // These three codes can mean that O_TMPFILE is not supported here, so they lead to the named
  // file below. Other errors, such as a full disk, are returned.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(Error::fromErrno("open", path_ + "(unnamed)", errno));
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[12];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) continue;
    std::string name = ".unnamed-";
    for (unsigned char r : random) name.push_back(kAlphabet[r % (sizeof kAlphabet - 1)]);
    const int named = ::openat(fd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (named < 0) {
      if (errno == EEXIST) continue;
      return fail(Error::fromErrno("open", path_ + name, errno));
    }
    if (::unlinkat(fd_, name.c_str(), 0) != 0) {
      const int err = errno;
      ::close(named);
      return fail(Error::fromErrno("remove", path_ + name, err));
    }
    return named;
  }
  return fail(Error::fromErrno("open", path_ + "(unnamed)", EEXIST));
}

// Moves name into the folder to, keeping the name, and fails with Errc::Exists if it is taken
// there. renameat2 does this in one step; linking and then unlinking stands in for it.
Status Dir::MoveNoReplace(std::string_view name, const Dir& to) const {
  const std::string n(name);
  auto failed = [&](int err) -> Status {
    // Linking across mounts fails with EXDEV as the rename does.
    return fail(Error(Error::fromErrno("rename", path_ + n, err).text(), kindOf(err)));
  };
  if (!g_refuse_noreplace.load(std::memory_order_relaxed)) {
    if (::renameat2(fd_, n.c_str(), to.fd_, n.c_str(), RENAME_NOREPLACE) == 0) return {};
    // EINVAL and ENOSYS are what a file system or kernel without RENAME_NOREPLACE returns, so only
    // they go on to the link.
    if (errno != EINVAL && errno != ENOSYS) return failed(errno);
  }
  // The link fails when the name is taken, so nothing is replaced.
  if (::linkat(fd_, n.c_str(), to.fd_, n.c_str(), 0) != 0) return failed(errno);
  // The old name goes last: between the two calls the file has both names, and at no point has it
  // none.
  if (::unlinkat(fd_, n.c_str(), 0) != 0) {
    const int err = errno;
    // Left under both names, the file would be taken from each in turn.
    (void)::unlinkat(to.fd_, n.c_str(), 0);
    return failed(err);
  }
  return {};
}

// Calls on_line for each line without its line ending, reading in chunks of 64 KiB. The view
// points into buf and is valid only during the call. When on_line returns false, reading stops and
// the result is still success.
Status ForEachLine(const std::string& path, size_t max_line, const std::function<bool(std::string_view)>& on_line) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return fail(Error::fromErrno("open", path, errno));
  std::string buf;
  size_t scan_from = 0;
  char chunk[kReadChunk];
  bool eof = false;
  for (;;) {
    // Deliver every complete line in the buffer.
    size_t start = 0;
    for (;;) {
      // scan_from skips bytes already searched. After "ab\ncd" the line "ab" is delivered, "cd"
      // stays with scan_from 2, and the next search begins behind it.
      size_t nl = buf.find('\n', scan_from);
      if (nl == std::string::npos) break;
      std::string_view line(buf.data() + start, nl - start);
      // The limit includes a carriage return, which is removed only afterwards: with max_line 3,
      // "abc\r" is too long.
      if (line.size() > max_line) return fail(kTokenTooLong);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!on_line(line)) return {};
      start = nl + 1;
      scan_from = start;
    }
    buf.erase(0, start);
    scan_from = buf.size();
    // Checks the unfinished line before more is read, so buf holds at most max_line bytes plus one
    // chunk even if no newline ever comes.
    if (buf.size() > max_line) return fail(kTokenTooLong);
    if (eof) break;
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read", path, errno));
    }
    if (n == 0) {
      eof = true;
      continue;
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  // A last line without a newline is delivered too. A file that ends in a newline leaves buf empty
  // here and gives no extra line.
  if (!buf.empty()) {
    std::string_view line(buf);
    if (line.back() == '\r') line.remove_suffix(1);
    on_line(line);
  }
  return {};
}

// Follows links, so the state is that of the target.
Result<FileState> StateOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing path is an answer and not an error: exists stays false. ENOTDIR means that
    // something on the way to path is not a folder, so nothing can exist there.
    if (errno == ENOENT || errno == ENOTDIR) return FileState{};
    return fail(Error::fromErrno("stat", path, errno));
  }
  FileState v;
  v.exists = true;
  v.device = st.st_dev;
  v.inode = st.st_ino;
  v.size = st.st_size;
  v.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // ctime also moves on a chmod, or when mtime is set back after a rewrite, changes that size and
  // mtime_ns may not show.
  v.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  v.owner = st.st_uid;
  v.mode = st.st_mode;
  return v;
}

}  // namespace platform::files
