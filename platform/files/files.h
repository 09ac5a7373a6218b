#pragma once
// Whole-file and directory operations with error texts in the platform's style:
// the operation, the path, ": " and the lower-case reason ("open /x: no such file or directory").

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace platform::files {

// Error kinds of ReadRegularNoFollow.
inline constexpr int kNotRegular = 1001;  // a link, FIFO, directory, device or socket: never read

[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// Reads a file only if it is a regular file reached without following a symbolic link,
// and without blocking on a FIFO. Other kinds fail with kind kNotRegular; open and read
// failures (permission, I/O) fail with kind 0.
[[nodiscard]] Result<std::string> ReadRegularNoFollow(const std::string& path);

// Replaces the file's content atomically: a temporary file in the same directory, flushed,
// renamed over the file, then the directory flushed. An existing file's mode and owner are kept;
// a new file gets new_mode less the umask. A crash at any moment leaves the old or the new content.
[[nodiscard]] Status ReplaceFile(const std::string& path, std::string_view data, mode_t new_mode = 0644);

enum class EntryType { Regular, Directory, Symlink, Other };
struct DirEntry {
  std::string name;
  EntryType type;
};

// Lists a directory in the order the kernel returns it, inspecting entries without following
// links. An entry that vanishes before inspection is skipped; any other inspection or listing
// failure ends the list with what was gathered. Only a failure to open the directory is an error.
[[nodiscard]] Result<std::vector<DirEntry>> ListDir(const std::string& path);

// Names of every entry but "." and "..", sorted in ascending byte order.
[[nodiscard]] Result<std::vector<std::string>> ListNamesSorted(const std::string& path);

// Removes a file or link (never a link's target). Error: "remove PATH: reason".
[[nodiscard]] Status Remove(const std::string& path);

// Calls on_line for each line (line feed removed, one carriage return before it removed too).
// A line longer than max_line bytes stops the reading with "bufio.Scanner: token too long".
// on_line returns false to stop early.
[[nodiscard]] Status ForEachLine(const std::string& path, size_t max_line,
                                 const std::function<bool(std::string_view)>& on_line);

}  // namespace platform::files
