#include "tools/report.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "platform/json/json.h"

namespace agentctl {
namespace {

constexpr size_t kLogPrefix = 20;  // "YYYY/MM/DD HH:MM:SS "

const char* word(Outcome o) {
  switch (o) {
    case Outcome::Ok: return "ok";
    case Outcome::Warn: return "WARN";
    case Outcome::Fail: return "FAIL";
    case Outcome::Skip: return "skip";
  }
  return "?";
}

void put(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

}  // namespace

void Report::Add(Finding f) {
  if (f.outcome == Outcome::Fail) failed_ = true;
  std::string out;
  if (json_) {
    out += "{\"check\":";
    platform::json::AppendQuoted(out, f.name);
    out += ",\"status\":";
    std::string status = word(f.outcome);
    for (auto& c : status) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    platform::json::AppendQuoted(out, status);
    out += ",\"found\":";
    platform::json::AppendQuoted(out, f.found);
    if (!f.fix.empty()) {
      out += ",\"fix\":";
      platform::json::AppendQuoted(out, f.fix);
    }
    if (!f.log.empty()) {
      out += ",\"log\":[";
      for (size_t i = 0; i < f.log.size(); ++i) {
        if (i > 0) out += ',';
        platform::json::AppendQuoted(out, f.log[i]);
      }
      out += ']';
    }
    out += "}\n";
  } else {
    std::string w = word(f.outcome);
    out += w + std::string(6 - w.size(), ' ') + f.name + ": " + f.found + "\n";
    if (!f.fix.empty()) out += "      fix: " + f.fix + "\n";
    for (const auto& l : f.log) out += "      | " + l + "\n";
  }
  put(out);
  std::fflush(stdout);
}

LogCapture::LogCapture() : previous_(platform::log::CurrentOutput()) {
  fd_ = ::memfd_create("agentctl-log", MFD_CLOEXEC);
  if (fd_ >= 0) platform::log::SetOutput(std::make_shared<platform::log::Output>(fd_, false));
}

LogCapture::~LogCapture() {
  platform::log::SetOutput(previous_);
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> LogCapture::Take() {
  std::vector<std::string> lines;
  if (fd_ < 0) return lines;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::pread(fd_, buf, sizeof buf, taken_)) > 0) {
    text.append(buf, static_cast<size_t>(n));
    taken_ += n;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    lines.push_back(line.size() >= kLogPrefix ? line.substr(kLogPrefix) : line);
    start = end + 1;
  }
  return lines;
}

}  // namespace agentctl
