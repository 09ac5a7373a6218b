#include "platform/process/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

extern char** environ;

namespace platform::process {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
 public:
  Fd() = default;
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool open() const { return fd_ >= 0; }
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A pipe end must not land on 0, 1 or 2 (possible when the caller closed them), or the child's
// dup2 of one end onto a standard descriptor could clobber the other.
[[nodiscard]] int aboveStandardFds(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

struct Pipe {
  Fd read;
  Fd write;
};

// Returns 0 or the errno of the failure.
[[nodiscard]] int makePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  int r = aboveStandardFds(fds[0]);
  int err = errno;
  int w = aboveStandardFds(fds[1]);
  if (w < 0) err = errno;
  if (r < 0 || w < 0) {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    return err;
  }
  p.read.adopt(r);
  p.write.adopt(w);
  return 0;
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Writing to a pipe whose reader has gone raises SIGPIPE; the caller may not ignore it, so the
// signal is held back in this thread for the write and a signal raised by it is discarded.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHeld() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        ::sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

void wipe(std::string& s) {
  s.resize(s.capacity());
  ::explicit_bzero(s.data(), s.size());
  s.clear();
}

// Grows out without leaving a copy of earlier bytes in freed memory.
void appendWiping(std::string& out, const char* data, size_t n) {
  if (out.size() + n > out.capacity()) {
    std::string bigger;
    bigger.reserve(std::max({out.capacity() * 2, out.size() + n, size_t{256}}));
    bigger.append(out);
    wipe(out);
    out.swap(bigger);
  }
  out.append(data, n);
}

[[nodiscard]] int pollTimeoutMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// The child leads its own group (pgid == pid), and the group outlives the child while a
// grandchild is in it, so the group is killed before the child is reaped.
void killAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

[[nodiscard]] Status exitResult(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return fail(ExitStatusText(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = SignalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return fail(std::move(text));
  }
  return fail(fmt::format("unexpected wait status {}", status));
}

}  // namespace

std::string StartFailedText(std::string_view path, int err) {
  return fmt::format("fork/exec {}: {}", path, Error::errnoText(err));
}

std::string ExitStatusText(int status) { return fmt::format("exit status {}", status); }

std::string SignalText(int signo) {
  const char* descr = ::sigdescr_np(signo);
  if (descr == nullptr) return fmt::format("signal: signal {}", signo);
  std::string text = descr;
  // "Killed" reads "killed", while "I/O possible" and "CPU time limit exceeded" keep their capitals.
  if (text.size() > 1 && std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "signal: " + text;
}

std::string OutputTooLargeText(std::string_view path, size_t limit) {
  return fmt::format("{}: more than {} bytes of output, killed", path, limit);
}

std::string RunTimedOutText(std::string_view path, std::chrono::milliseconds limit) {
  auto ms = limit.count();
  if (ms % 1000 == 0) return fmt::format("{}: no exit within {}s, killed", path, ms / 1000);
  return fmt::format("{}: no exit within {}ms, killed", path, ms);
}

Result<std::string> Run(const std::string& path, const std::vector<std::string>& args,
                        const RunOptions& options) {
  Pipe in;
  Pipe out;
  if (int err = makePipe(in); err != 0) return fail(StartFailedText(path, err));
  if (int err = makePipe(out); err != 0) return fail(StartFailedText(path, err));

  FileActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
  if (options.stderr_fd >= 0) {
    ::posix_spawn_file_actions_adddup2(actions.get(), options.stderr_fd, STDERR_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // A busy daemon holds sockets opened without close-on-exec by libraries; a tool that kept
  // copies would hold their connections open after the daemon closed them.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  // The parent may ignore SIGPIPE or hold signals blocked for a waiting thread; the tool must
  // start with every disposition at its default and nothing blocked.
  SpawnAttr attr;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(attr.get(), &all);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  ::posix_spawnattr_setpgroup(attr.get(), 0);
  ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(), environ);
  in.read.reset();
  out.write.reset();
  if (rc != 0) return fail(StartFailedText(path, rc));

  const auto deadline = Clock::now() + options.time_limit;
  ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(out.read.get(), F_SETFL, O_NONBLOCK);

  std::string_view pending = options.stdin_data;
  if (pending.empty()) in.write.reset();
  std::string captured;
  char chunk[4096];

  while (in.write.open() || out.read.open()) {
    if (Clock::now() >= deadline) {
      killAndReap(pid);
      wipe(captured);
      ::explicit_bzero(chunk, sizeof chunk);
      return fail(RunTimedOutText(path, options.time_limit));
    }
    pollfd fds[2];
    nfds_t n = 0;
    int in_slot = -1;
    int out_slot = -1;
    if (in.write.open()) {
      in_slot = static_cast<int>(n);
      fds[n++] = pollfd{in.write.get(), POLLOUT, 0};
    }
    if (out.read.open()) {
      out_slot = static_cast<int>(n);
      fds[n++] = pollfd{out.read.get(), POLLIN, 0};
    }
    int ready = ::poll(fds, n, pollTimeoutMs(deadline));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;

    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      SigpipeHeld held;
      ssize_t w = ::write(in.write.get(), pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
      // A tool that ends without reading all its input is no failure of the run.
      if (pending.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) in.write.reset();
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) {
      ssize_t r = ::read(out.read.get(), chunk, sizeof chunk);
      if (r > 0) {
        if (options.max_output != kNoOutputLimit && captured.size() + static_cast<size_t>(r) > options.max_output) {
          killAndReap(pid);
          wipe(captured);
          ::explicit_bzero(chunk, sizeof chunk);
          return fail(OutputTooLargeText(path, options.max_output));
        }
        appendWiping(captured, chunk, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        out.read.reset();
      }
    }
  }
  ::explicit_bzero(chunk, sizeof chunk);
  in.write.reset();
  out.read.reset();

  // Standard output is closed; the tool may still be running, so the wait keeps the deadline.
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      wipe(captured);
      return fail(Error::fromErrno("wait", path, errno));
    }
    if (Clock::now() >= deadline) {
      killAndReap(pid);
      wipe(captured);
      return fail(RunTimedOutText(path, options.time_limit));
    }
    ::poll(nullptr, 0, std::min(10, pollTimeoutMs(deadline)));
  }
  if (auto s = exitResult(status); !s) {
    wipe(captured);
    return fail(s.error());
  }
  return captured;
}

namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// Why root alone may not change the file or folder at path; empty when it is fine. A link is
// judged by its folder here and by its target through the resolved path.
std::string whoElseCanChange(const std::string& path, bool is_dir) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::fromErrno("lstat", path, errno).text();
  if (S_ISLNK(st.st_mode)) return {};
  if (st.st_uid != 0) return fmt::format("{} is owned by uid {}, not root", path, st.st_uid);
  bool sticky_dir = is_dir && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_dir)
    return fmt::format("{} is writable by {} (mode {:04o})", path, (st.st_mode & S_IWOTH) ? "others" : "its group",
                       st.st_mode & 07777);
  return {};
}

std::string checkChain(const std::string& path) {
  if (auto why = whoElseCanChange(path, false); !why.empty()) return why;
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
    if (auto why = whoElseCanChange(path.substr(0, slash), true); !why.empty()) return why;
  }
  if (path.starts_with('/')) return whoElseCanChange("/", true);
  return {};
}

}  // namespace

Status CheckOnlyRootCanChange(const std::string& path) {
  if (struct stat st {}; ::stat(path.c_str(), &st) != 0 && errno == ENOENT)
    return fail(Error::fromErrno("stat", path, ENOENT).text(), Errc::NoSuchProgram);
  if (auto why = checkChain(path); !why.empty()) return fail(std::move(why));
  // Through a symbolic link the target and its folders count as well.
  std::unique_ptr<char, FreeDeleter> real(::realpath(path.c_str(), nullptr));
  if (!real) return fail(Error::fromErrno("realpath", path, errno));
  if (real.get() != path) {
    if (auto why = checkChain(real.get()); !why.empty()) return fail(std::move(why));
  }
  return {};
}

bool RunningAsRoot() { return ::geteuid() == 0; }

}  // namespace platform::process
