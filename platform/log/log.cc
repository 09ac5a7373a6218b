#include "platform/log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace platform::log {
namespace {

class Logger {
 public:
  void setOutput(std::shared_ptr<Output> output) {
    std::lock_guard lock(mu_);
    output_ = std::move(output);
  }
  std::shared_ptr<Output> output() {
    std::lock_guard lock(mu_);
    return output_;
  }
  // One lock over choosing the output and writing, so a line never lands in a descriptor
  // that a concurrent repoint has just released, and lines never interleave.
  void write(std::string_view line) {
    std::lock_guard lock(mu_);
    writeAll(output_ ? output_->fd() : STDERR_FILENO, line);
  }

  static void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere left to report a failing log write
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Output> output_;  // guarded by mu_
};

Logger& logger() {
  static Logger* instance = new Logger();  // never destroyed: threads may log during exit
  return *instance;
}

}  // namespace

Output::~Output() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<Output>> OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::fromErrno("open", path, errno));
  return std::make_shared<Output>(fd, true);
}

void SetOutput(std::shared_ptr<Output> output) { logger().setOutput(std::move(output)); }

std::shared_ptr<Output> CurrentOutput() { return logger().output(); }

std::string Prefix(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void Print(std::string_view message) {
  std::string line = Prefix(std::time(nullptr));
  line.reserve(line.size() + message.size() + 1);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  logger().write(line);
}

void PrintRawToStderr(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  Logger::writeAll(STDERR_FILENO, line);
}

}  // namespace platform::log
