#pragma once
// Runs an external program: no shell, no search of PATH, standard input fed from memory while
// standard output is captured, standard error to /dev/null unless told otherwise, no other
// descriptor inherited, environment and working directory inherited, signal dispositions and
// mask at their defaults in the child. The child leads a
// process group of its own, so a time-out or an output flood ends everything it started.
//
// Error texts follow the platform's style: "fork/exec /path: no such file or directory",
// "exit status 3", "signal: killed".

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/process/errors.h"

namespace platform::process {

inline constexpr std::chrono::milliseconds kDefaultRunLimit = std::chrono::seconds(60);
inline constexpr size_t kNoOutputLimit = 0;

struct RunOptions {
  std::string_view stdin_data;
  // The child's process group is killed once this has passed, and the run fails with
  // RunTimedOutText.
  std::chrono::milliseconds time_limit = kDefaultRunLimit;
  // More output than this kills the group and fails the run with OutputTooLargeText; the bytes
  // read so far are wiped, never returned. kNoOutputLimit: no limit.
  size_t max_output = kNoOutputLimit;
  // The child's standard error: this descriptor (the parent keeps its own), or /dev/null when -1.
  int stderr_fd = -1;
};

// Runs path with argv[0] = path followed by args, waits for it to end and returns everything it
// wrote to standard output. Any exit other than status 0 is an error. Buffers that held the
// output on its way are wiped before they are freed, as the output may be a secret.
[[nodiscard]] Result<std::string> Run(const std::string& path, const std::vector<std::string>& args,
                                      const RunOptions& options = {});

// Error texts, named once so tests can point at them.
[[nodiscard]] std::string StartFailedText(std::string_view path, int err);  // fork/exec PATH: reason
[[nodiscard]] std::string ExitStatusText(int status);                       // exit status N
[[nodiscard]] std::string SignalText(int signo);                            // signal: killed
[[nodiscard]] std::string RunTimedOutText(std::string_view path, std::chrono::milliseconds limit);
[[nodiscard]] std::string OutputTooLargeText(std::string_view path, size_t limit);

// A program that root runs must be changeable by root alone: it and every folder above it owned
// by root, and none of them writable by group or others (a folder with the sticky bit, such as
// /tmp, may be). Symbolic links are followed as exec follows them. The error says which path
// fails and why, as one line. A program that does not exist fails with kind Errc::NoSuchProgram.
[[nodiscard]] Status CheckOnlyRootCanChange(const std::string& path);
// True when the process runs with root's effective user id.
[[nodiscard]] bool RunningAsRoot();

}  // namespace platform::process
