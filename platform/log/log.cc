#include "platform/log/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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
  // The line goes out by one write of its own, outside the lock: a file opened for appending
  // takes each write whole, and the reference held keeps the descriptor open even when a
  // concurrent repoint lets go of it. Writing under the lock made every call's thread queue
  // behind the others' writes.
  void write(std::string_view line) {
    const std::shared_ptr<Output> out = output();
    writeAll(out ? out->fd() : STDERR_FILENO, line);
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

Output::Output(int fd, bool owned) : fd_(fd), owned_(owned) {}
Output::Output(int fd, bool owned, FileId file) : fd_(fd), owned_(owned), file_(std::move(file)) {}

Output::~Output() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<Output>> OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error::fromErrno("open", path, errno));
  struct stat st {};
  // Unidentified, the output is simply opened anew by every ReopenIfMoved.
  if (::fstat(fd, &st) != 0) return std::make_shared<Output>(fd, true);
  return std::make_shared<Output>(fd, true, Output::FileId{path, st.st_dev, st.st_ino});
}

bool Output::StillAtPath() const {
  if (!file_) return false;
  // The open descriptor keeps its file's inode from being reused, so an equal pair is that file.
  struct stat st {};
  return ::stat(file_->path.c_str(), &st) == 0 && st.st_dev == file_->dev && st.st_ino == file_->ino;
}

Result<std::shared_ptr<Output>> ReopenIfMoved(const std::string& path) {
  if (auto current = logger().output(); current && current->file() && current->file()->path == path) {
    if (current->StillAtPath()) return current;
  }
  return OpenFile(path);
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

namespace {

// Length of the valid UTF-8 sequence at the start of s and its code point; 0 when invalid.
size_t utf8Sequence(std::string_view s, char32_t& cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = (c & 0x1Fu) << 6 | (b(1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    cp = (c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    // Overlong forms and UTF-16 surrogates are not UTF-8.
    return cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    cp = (c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
    return cp >= 0x10000 && cp <= 0x10FFFF ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string EscapeValue(std::string_view value, size_t max_bytes) {
  const size_t limit = std::min(value.size(), max_bytes);
  std::string out;
  out.reserve(limit);
  size_t i = 0;
  while (i < limit) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != 0x7F) {
        out.push_back(static_cast<char>(c));
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += fmt::format("\\x{:02x}", c);
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = utf8Sequence(value.substr(i), cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (i + n > limit) break;  // the cut falls inside this character
    if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    } else {
      out.append(value.substr(i, n));
    }
    i += n;
  }
  if (i < value.size()) out += fmt::format("...[cut, {} bytes]", value.size());
  return out;
}

void PrintRawToStderr(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  Logger::writeAll(STDERR_FILENO, line);
}

}  // namespace platform::log
