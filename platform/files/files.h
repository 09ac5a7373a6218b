#pragma once
// Whole-file and directory operations with error texts in the platform's style:
// the operation, the path, ": " and the lower-case reason ("open /x: no such file or directory").

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace platform::files {

// Error kinds.
enum class Errc {
  NotRegular,  // a link, FIFO, directory, device or socket: never read
  TooLarge,    // a file past the size the caller can take: not read
  Exists,      // the target name is taken
  NotFound,    // the source name is gone
  Changed,     // the name now holds another file, or the file was rewritten
  Passing,     // a passing shortage (descriptors, memory) or an interruption: the same later may work
  Place,       // the target folder cannot take it: another mount, read-only, or full
};
inline constexpr std::string_view kErrcNames[] = {"NotRegular", "TooLarge", "Exists", "NotFound", "Changed",
                                                  "Passing", "Place"};
inline constexpr ErrorDomain kErrorDomain{"files", kErrcNames};
constexpr const ErrorDomain& ErrorDomainOf(Errc) { return kErrorDomain; }

[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Standard input to its end, at most max_size bytes (more fails with kind Errc::TooLarge), and
// standard output written whole: for a program whose input and output are another's.
[[nodiscard]] Result<std::string> ReadStandardInput(size_t max_size);
[[nodiscard]] Status WriteStandardOutput(std::string_view data);

// Reads a file only if it is a regular file reached without following a symbolic link,
// and without blocking on a FIFO. Other kinds fail with kind Errc::NotRegular; open and read
// failures (permission, I/O) fail with kind 0.
[[nodiscard]] Result<std::string> ReadRegularNoFollow(const std::string& path);
// The same into a buffer the caller reuses from file to file, so reading many files allocates
// (and first touches) memory once. buf holds the content on success and is cleared on failure.
[[nodiscard]] Status ReadRegularNoFollow(const std::string& path, std::string& buf);
// The same, reading at most max_size bytes: a larger file (or one that grows past it while read)
// fails with Errc::TooLarge, judged by its size before any byte is read where it can be, so a huge
// sparse file costs nothing.
[[nodiscard]] Status ReadRegularNoFollow(const std::string& path, std::string& buf, size_t max_size);

// Reserves room for at least n bytes in s without touching it, and for large buffers asks the
// kernel for huge pages: filling hundreds of MiB otherwise costs one page fault per 4 KiB.
// Reserved but unwritten pages take no memory. False, with s unchanged, when the room cannot be had.
bool ReserveBulk(std::string& s, size_t n);

// Replaces the file's content atomically: a temporary file in the same directory, flushed,
// renamed over the file, then the directory flushed. An existing file's mode and owner are kept;
// a new file gets new_mode less the umask. A crash at any moment leaves the old or the new content.
[[nodiscard]] Status ReplaceFile(const std::string& path, std::string_view data, mode_t new_mode = 0644);

// Whether entry_name is one of ReplaceFile's temporary files for a file named file_name: that name,
// ".tmp" and six letters or digits.
[[nodiscard]] bool IsReplaceLeftover(std::string_view file_name, std::string_view entry_name);
// Removes the temporary files that ReplaceFile(path) leaves when its writer is killed before the
// rename: regular files in path's directory that IsReplaceLeftover names, nothing else. Returns
// the paths removed. Run it only while nothing can be replacing path.
[[nodiscard]] Result<std::vector<std::string>> RemoveReplaceLeftovers(const std::string& path);

enum class EntryType { Regular, Directory, Symlink, Other };

// One version of one file: a rename keeps it, a rewrite in place changes its size or time.
struct FileVersion {
  dev_t dev = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
  [[nodiscard]] bool sameFile(const FileVersion& o) const { return dev == o.dev && inode == o.inode; }
};

struct DirEntry {
  std::string name;
  EntryType type;
  FileVersion version;  // at listing time
  uid_t owner = 0;
};

// Lists a directory in the order the kernel returns it, inspecting entries without following
// links. An entry that vanishes before inspection is skipped. Any other failure, to open, read
// or inspect, is an error: a listing is whole or none.
[[nodiscard]] Result<std::vector<DirEntry>> ListDir(const std::string& path);

// How many listings this process has started (ListDir and Dir::List): a seam for tests that a
// piece of work lists a folder only once.
[[nodiscard]] uint64_t ListingsStarted();

// A regular file held open for reading.
class File {
 public:
  File(File&& other) noexcept;
  File& operator=(File&&) = delete;
  File(const File&) = delete;
  ~File();
  [[nodiscard]] const FileVersion& version() const { return version_; }
  [[nodiscard]] nlink_t links() const { return links_; }
  // The whole content into buf, at most max_size bytes (more fails with Errc::TooLarge).
  [[nodiscard]] Status Read(std::string& buf, size_t max_size) const;

 private:
  friend class Dir;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
  FileVersion version_;
  nlink_t links_ = 0;
};

class Dir;

// A folder's entries read as they are used, a few blocks at a time, so that memory does not grow
// with the folder; each is inspected without following links, and one gone meanwhile is skipped.
// It reads through a descriptor of its own. Entries added or removed while it reads may or may
// not be met; none is met twice. One reader of a Dir at a time (it shares the Dir's position).
class DirReader {
 public:
  DirReader(DirReader&& other) noexcept;
  DirReader& operator=(DirReader&&) = delete;
  DirReader(const DirReader&) = delete;
  ~DirReader();
  // The next entry, or nullopt at the end. After an error (to read or inspect) it stops.
  [[nodiscard]] Result<std::optional<DirEntry>> Next();

 private:
  friend class Dir;
  DirReader(int fd, std::string path, bool owned);
  int fd_ = -1;
  bool owned_ = true;  // a descriptor of its own, closed with it
  std::string path_;
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
  size_t at_ = 0;
  bool end_ = false;
};

// Where a folder lives: its mount (a bind mount of the same file system is another), and
// whether that mount takes writes.
struct Mount {
  uint64_t id = 0;
  bool read_only = false;
};

// Names of every entry but "." and "..", sorted in ascending byte order.
[[nodiscard]] Result<std::vector<std::string>> ListNamesSorted(const std::string& path);

// Removes a file or link (never a link's target). Error: "remove PATH: reason".
[[nodiscard]] Status Remove(const std::string& path);

// A directory held open: operations on names inside it act on this directory even if someone
// moves it or swaps a link in under its path. Error texts name the path and the entry.
class Dir {
 public:
  // Opens a directory (its path as given, a final slash allowed).
  [[nodiscard]] static Result<Dir> Open(const std::string& path);
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  // The path it was opened by, with a final slash: the prefix of its entries' paths.
  [[nodiscard]] const std::string& path() const { return path_; }

  // Creates the subfolder `name` only its owner can enter (0700), or opens the one already there:
  // it must be a real folder (not a link) owned by this process's user, and a wider mode is
  // narrowed to 0700. Anything else fails with Errc::Exists.
  [[nodiscard]] Result<Dir> OpenPrivate(std::string_view name) const;
  // Creates a new subfolder `name` (0700) and opens it; Errc::Exists when the name is taken.
  [[nodiscard]] Result<Dir> MakeFolder(std::string_view name) const;
  // This folder's own device and inode.
  [[nodiscard]] Result<FileVersion> Self() const;
  // As ListDir. Lists through this Dir's own descriptor (another thread listing meanwhile gets
  // one of its own); nothing else reads its position.
  [[nodiscard]] Result<std::vector<DirEntry>> List() const;
  // Its entries as they are used (ListingsStarted counts it as a listing). Not beside another
  // reader or List of the same Dir, and not past the Dir's life (its first reads its descriptor).
  [[nodiscard]] Result<DirReader> Entries() const;
  // Whether it has no entry but "." and "..".
  [[nodiscard]] Result<bool> Empty() const;
  [[nodiscard]] Result<Mount> MountOf() const;
  // The entry itself (a link, not its target); Errc::NotFound when it is gone.
  [[nodiscard]] Result<DirEntry> Stat(std::string_view name) const;
  // Opens an entry for reading only if it is a regular file reached without a link, without
  // blocking on a FIFO: other kinds fail with Errc::NotRegular, a vanished one with Errc::NotFound.
  [[nodiscard]] Result<File> OpenRegular(std::string_view name) const;
  // As ReadRegularNoFollow, for an entry of this folder.
  [[nodiscard]] Status ReadRegular(std::string_view name, std::string& buf, size_t max_size) const;
  // Removes the entry only while it is still `version` (Errc::Changed otherwise). Between the look
  // and the removal a producer may still swap the name; only claims close that gap.
  [[nodiscard]] Status RemoveIfSame(std::string_view name, const FileVersion& version) const;
  // As Remove, for an entry of this folder.
  [[nodiscard]] Status Remove(std::string_view name) const;
  // Removes the subfolder `name` only when it is empty: one that holds anything fails with
  // Errc::Exists, and a link or file of that name fails too, untouched.
  [[nodiscard]] Status RemoveEmptyFolder(std::string_view name) const;
  // Moves the entry (a link itself, never its target) into `to` under the same name, in one step,
  // never replacing what is there: Errc::Exists then, Errc::NotFound when it is gone. Both folders must be
  // on the same file system. Where the file system cannot refuse to replace in the rename itself,
  // a hard link and an unlink do it; when the unlink fails the link is taken back, so the entry
  // is never left under both names (a crash between the two steps still can: the copies are then
  // one file, with a link count above one).
  [[nodiscard]] Status MoveNoReplace(std::string_view name, const Dir& to) const;
  // Makes a file with no name in this folder, open for reading and writing, that goes when its
  // descriptor is closed (O_TMPFILE; where the file system lacks it, a new name removed at once).
  // The caller owns the descriptor.
  [[nodiscard]] Result<int> MakeUnnamedFile() const;

 private:
  Dir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
  mutable std::atomic_flag listing_;  // held while a listing reads fd_
  mutable bool listed_ = false;       // fd_ was read, so a listing rewinds it; guarded by listing_
};

// For tests: MoveNoReplace acts as on a file system that refuses RENAME_NOREPLACE.
void RefuseRenameNoReplaceForTesting(bool refuse);
// What tells one state of a file from the next without reading it: a stat's identity, times,
// owner and mode.
struct FileState {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;  // changes with the owner and mode too
  uid_t owner = 0;
  mode_t mode = 0;       // type and permission bits
  bool operator==(const FileState&) const = default;
};
// stat(path), following links. A missing file (or folder on the way) is no error: exists false.
[[nodiscard]] Result<FileState> StateOf(const std::string& path);

// Calls on_line for each line (line feed removed, one carriage return before it removed too).
// A line longer than max_line bytes stops the reading with "bufio.Scanner: token too long".
// on_line returns false to stop early.
[[nodiscard]] Status ForEachLine(const std::string& path, size_t max_line,
                                 const std::function<bool(std::string_view)>& on_line);

}  // namespace platform::files
