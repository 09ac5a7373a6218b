#pragma once
// What `check` and `status` print: one line per finding, as text for a person or as one JSON
// object per line for fleet tooling.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/log.h"

namespace agentctl {

enum class Outcome { Ok, Warn, Fail, Skip };

struct Finding {
  explicit Finding(std::string n, Outcome o = Outcome::Ok, std::string f = {}, std::string x = {})
      : name(std::move(n)), outcome(o), found(std::move(f)), fix(std::move(x)) {}

  std::string name;   // what was looked at: "credential tool"
  Outcome outcome = Outcome::Ok;
  std::string found;  // what was found, in one line
  std::string fix;    // on failure: the fix, in one sentence
  std::vector<std::string> log;  // the agent's own log lines for this step, without their prefix
  // What tooling reads from the JSON line: member names and their values as JSON text, after
  // `found`. A person reads the same in `found` and `more`.
  std::vector<std::pair<std::string, std::string>> data;
  std::vector<std::string> more;  // lines under the finding in the text form only
};

// JSON text of a string, and of an object of members whose values are JSON text already.
[[nodiscard]] std::string JsonString(std::string_view s);
[[nodiscard]] std::string JsonObject(const std::vector<std::pair<std::string, std::string>>& members);

// A finding as Report prints it: its text lines, or its one JSON line.
[[nodiscard]] std::string Format(const Finding& f, bool json);

class Report {
 public:
  explicit Report(bool json) : json_(json) {}
  // Prints the finding at once, so a slow step shows what came before it.
  void Add(Finding f);
  [[nodiscard]] bool AnyFailed() const { return failed_; }

 private:
  bool json_;
  bool failed_ = false;
};

// Sends the process logger's lines to memory while it lives, so the agent's own code can run
// here and its lines be shown under the step that wrote them.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // The lines written since the last Take, without their date and time prefix.
  [[nodiscard]] std::vector<std::string> Take();

 private:
  int fd_ = -1;
  long long taken_ = 0;
  std::shared_ptr<platform::log::Output> previous_;
};

}  // namespace agentctl
