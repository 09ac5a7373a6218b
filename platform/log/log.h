#pragma once
// The process-wide logger: no levels, a "YYYY/MM/DD HH:MM:SS " local-time prefix, a line feed
// added when missing, each line handed to the kernel whole by one write.
//
// The logger owns its output through shared ownership: whoever repoints it may drop its own
// reference at once, and the descriptor is closed only after the last line using it is written.

#include <fmt/format.h>

#include <sys/types.h>

#include <atomic>
#include <ctime>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace platform::log {

// One open descriptor the logger can write to. Closed when the last reference goes.
class Output {
 public:
  // Which file a path named when it was opened.
  struct FileId {
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
  };

  Output(int fd, bool owned);
  Output(int fd, bool owned, FileId file);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  [[nodiscard]] int fd() const { return fd_; }
  // Set for a file opened by path.
  [[nodiscard]] const std::optional<FileId>& file() const { return file_; }
  // Whether the file's path still names this file: one stat of the path.
  [[nodiscard]] bool StillAtPath() const;

 private:
  int fd_;
  bool owned_;
  std::optional<FileId> file_;
};

// Opens (creating with 0666 less the umask) a file for reading and appending, close-on-exec.
// Opening anew by path also follows a file that was rotated away.
[[nodiscard]] Result<std::shared_ptr<Output>> OpenFile(const std::string& path);

// The output for whatever file is at path now: the logger's current output when OpenFile(path)
// made it and path still names that same file (so a new open would append to it too), else
// OpenFile(path). One stat when nothing moved.
[[nodiscard]] Result<std::shared_ptr<Output>> ReopenIfMoved(const std::string& path);

// Repoints the logger; nullptr means standard error, the initial output.
void SetOutput(std::shared_ptr<Output> output);
[[nodiscard]] std::shared_ptr<Output> CurrentOutput();

// Writes one line with the prefix.
void Print(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Values longer than this are cut in log lines.
inline constexpr size_t kMaxValueBytes = 1024;

// A value that someone else supplied, made fit to sit inside one log line: control characters
// (C0, DEL, C1, U+2028 and U+2029) written as escapes such as \n, \r, \t, \x1b and \u0085,
// bytes that are not UTF-8 as \xNN, and the value cut after max_bytes of it, never inside a
// character, with "...[cut, N bytes]" naming its full length. Anything else, backslashes
// included, is kept as it is, so ordinary values read the same as before.
[[nodiscard]] std::string EscapeValue(std::string_view value, size_t max_bytes = kMaxValueBytes);

// Writes text and a line feed straight to standard error, without the prefix.
void PrintRawToStderr(std::string_view message);

// The prefix for a given moment, for tests.
[[nodiscard]] std::string Prefix(std::time_t when);

}  // namespace platform::log
