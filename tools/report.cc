/*
 * Renders findings as text or JSON lines, and collects log lines written while the tool runs the
 * agent's code. Format builds the output for one finding; Report::Add prints it and remembers a
 * failure. LogCapture points the process-wide logger at a memory file while it lives, and Take
 * hands back what arrived since the last call.
 */
#include "tools/report.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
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

std::string JsonString(std::string_view s) {
  std::string out;
  platform::json::AppendQuoted(out, s);
  return out;
}

// Only the keys are quoted here. Values go in as they are, so each must already be valid JSON
// text, such as JsonString returns.
std::string JsonObject(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ',';
    platform::json::AppendQuoted(out, key);
    out += ':';
    out += value;
  }
  return out + "}";
}

std::string Format(const Finding& f, bool json) {
  std::string out;
  if (json) {
    std::string status = word(f.outcome);
    for (auto& c : status) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::pair<std::string, std::string>> members = {
        {"check", JsonString(f.name)}, {"status", JsonString(status)}, {"found", JsonString(f.found)}};
    if (!f.fix.empty()) members.emplace_back("fix", JsonString(f.fix));
    members.insert(members.end(), f.data.begin(), f.data.end());
    if (!f.log.empty()) {
      std::string log = "[";
      for (size_t i = 0; i < f.log.size(); ++i) {
        if (i > 0) log += ',';
        platform::json::AppendQuoted(log, f.log[i]);
      }
      members.emplace_back("log", log + "]");
    }
    return JsonObject(members) + "\n";
  }
  std::string w = word(f.outcome);
  // Pads the word to 6 columns, the indent of the lines below: "ok" gets 4 spaces, "WARN" 2. A
  // word longer than 6 would wrap the unsigned subtraction.
  out += w + std::string(6 - w.size(), ' ') + f.name + ": " + f.found + "\n";
  if (!f.fix.empty()) out += "      fix: " + f.fix + "\n";
  for (const auto& l : f.more) out += "      | " + l + "\n";
  for (const auto& l : f.log) out += "      | " + l + "\n";
  return out;
}

void Report::Add(Finding f) {
  if (f.outcome == Outcome::Fail) failed_ = true;
  put(Format(f, json_));
  std::fflush(stdout);
}

LogCapture::LogCapture() : previous_(platform::log::CurrentOutput()) {
  fd_ = ::memfd_create("agentctl-log", MFD_CLOEXEC);
  // Without a memory file the logger keeps its output and Take returns nothing.
  if (fd_ >= 0) platform::log::SetOutput(std::make_shared<platform::log::Output>(fd_, false));
}

LogCapture::~LogCapture() {
  // The logger goes back to its old output before the descriptor closes, so it is not left with a
  // closed one.
  platform::log::SetOutput(previous_);
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> LogCapture::Take() {
  std::vector<std::string> lines;
  if (fd_ < 0) return lines;
  std::string text;
  char buf[4096];
  ssize_t n;
  // pread reads from taken_ on and leaves the descriptor's own offset, which the logger's output
  // shares, where it was.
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
