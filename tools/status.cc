#include "tools/status.h"

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "platform/files/files.h"
#include "platform/https/client.h"
#include "telemetry/rpc/callers.h"
#include "telemetry/agent/conf.h"
#include "telemetry/agent/startup.h"
#include "telemetry/collect/claims.h"
#include "telemetry/collect/collect.h"
#include "tools/report.h"

namespace agentctl {
namespace {

namespace agent = telemetry::agent;
constexpr size_t kLogPrefix = 20;  // "YYYY/MM/DD HH:MM:SS "
constexpr std::string_view kDebugPath = "/debug/rpc";
constexpr std::chrono::seconds kDebugPageTimeout{10};

struct EndLine {
  std::string_view text;
  bool prefix;   // the line only begins with text
  int exit_status;  // -1: started, -2: stopped
};
constexpr std::array<EndLine, 6> kEndLines = {{
    {agent::kStartedLine, false, -1},
    {agent::kShutdownLine, false, -2},
    {agent::kConfReadFailedPrefix, true, agent::kExitLocalFailure},
    {agent::kGuidFailedLine, false, agent::kExitLocalFailure},
    {agent::kGiveUpLine, false, agent::kExitNetworkFailure},
    {agent::kRegisterFailedLine, false, agent::kExitNetworkFailure},
}};

bool unreadable(const platform::Error& e) { return e.text().find("permission denied") != std::string::npos; }

Finding notReadable(std::string name, const std::string& path) {
  return Finding(std::move(name), Outcome::Skip, "could not read " + path + ": permission denied",
                 "Run status as root to see it.");
}

// "Service Handler" headings, then rows of "Method(Arg, Reply) error" and the call count.
std::vector<std::string> callCounts(std::string_view page) {
  constexpr std::string_view kService = "Service ";
  constexpr std::string_view kMethod = "<td align=left font=fixed>";
  constexpr std::string_view kCalls = "<td align=center>";
  std::vector<std::string> out;
  std::string service;
  size_t at = 0;
  for (;;) {
    size_t s = page.find(kService, at);
    size_t m = page.find(kMethod, at);
    if (m == std::string_view::npos) break;
    if (s != std::string_view::npos && s < m) {
      size_t end = page.find('\n', s);
      service = std::string(page.substr(s + kService.size(), end - s - kService.size()));
      at = end;
      continue;
    }
    size_t name_end = page.find('(', m);
    size_t c = page.find(kCalls, m);
    if (name_end == std::string_view::npos || c == std::string_view::npos) break;
    size_t c_end = page.find('<', c + kCalls.size());
    std::string_view name = page.substr(m + kMethod.size(), name_end - m - kMethod.size());
    std::string_view calls = page.substr(c + kCalls.size(), c_end - c - kCalls.size());
    out.push_back(fmt::format("{}.{}: {} calls", service, name, calls));
    at = c_end;
  }
  return out;
}

Finding agentAnswers(const std::string& host, uint16_t port, bool& up) {
  Finding f("agent");
  auto page = FetchDebugPage(host, port);
  if (!page || !IsAgentPage(*page)) {
    f.outcome = Outcome::Fail;
    f.found = fmt::format("no agent answers on {}: {}", ShowAddress(host, port),
                          page ? "the debug page is not the agent's" : page.error().text());
    f.fix = "Start it with `systemctl start telemetry-agent`; `telemetry-agentctl check` says what it lacks.";
    return f;
  }
  up = true;
  f.found = "answers on " + ShowAddress(host, port);
  f.log = callCounts(*page);
  return f;
}

Finding storedConf(LogCapture& log) {
  Finding f("telemetry configuration");
  agent::TelemetryConf conf;
  auto st = agent::readTelemetryConf(conf, agent::kTelemetryConfPath);
  (void)log.Take();
  if (!st && unreadable(st.error())) return notReadable(f.name, agent::kTelemetryConfPath);
  if (!st) {
    f.outcome = Outcome::Fail;
    f.found = st.error().text();
    return f;
  }
  f.found = fmt::format("GUID {}, opt-in \"{}\"", conf.GUID.empty() ? "(none yet)" : conf.GUID, conf.OptIn);
  return f;
}

Finding agentPortFile() {
  Finding f("agent port file");
  auto port = agent::readConfigFile(agent::kAgentPortFilePath);
  if (!port && unreadable(port.error())) return notReadable(f.name, agent::kAgentPortFilePath);
  f.found = port ? fmt::format("port \"{}\"", *port)
                 : fmt::format("{}; the agent registered the default port {}", port.error().text(), agent::kDefaultAgentPort);
  return f;
}

// Files waiting in the spool folder, and apart from them those claimed by collections whose
// replies are being read (or left by an agent that stopped): all are still to be delivered.
Finding spool() {
  Finding f("spool backlog");
  const std::string dir = agent::kSpoolDir;
  auto entries = platform::files::ListDir(dir);
  if (!entries && unreadable(entries.error())) return notReadable(f.name, dir);
  if (!entries) {
    f.outcome = Outcome::Fail;
    f.found = entries.error().text();
    return f;
  }
  struct Count {
    size_t files = 0;
    long long bytes = 0;
    std::optional<int64_t> oldest_ns;
    void add(const platform::files::DirEntry& e) {
      if (e.type != platform::files::EntryType::Regular) return;
      ++files;
      bytes += e.version.size;
      if (!oldest_ns || e.version.mtime_ns < *oldest_ns) oldest_ns = e.version.mtime_ns;
    }
  } waiting, claimed;
  for (const auto& e : *entries) waiting.add(e);
  std::string claims_unread;
  if (auto folders = platform::files::ListDir(agent::kClaimDir); folders) {
    for (const auto& folder : *folders) {
      if (folder.type != platform::files::EntryType::Directory) continue;
      auto held = platform::files::ListDir(std::string(agent::kClaimDir) + folder.name);
      if (!held) continue;
      for (const auto& e : *held) claimed.add(e);
    }
  } else if (folders.error().text().find("no such file") == std::string::npos) {
    claims_unread = "; claimed files unknown: " + folders.error().text();
  }
  f.found = fmt::format("{} files, {} bytes in {}", waiting.files, waiting.bytes, dir);
  std::optional<int64_t> oldest = waiting.oldest_ns;
  if (claimed.oldest_ns && (!oldest || *claimed.oldest_ns < *oldest)) oldest = claimed.oldest_ns;
  if (claims_unread.empty()) {
    f.found += fmt::format("; {} files, {} bytes claimed, being delivered", claimed.files, claimed.bytes);
  } else {
    f.found += claims_unread;
  }
  if (oldest) {
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    const long long age = (now - *oldest) / 1000000000;
    f.found += fmt::format("; the oldest is {} s old", age < 0 ? 0 : age);
  }
  return f;
}

Finding lastStartup() {
  Finding f("last start-up");
  auto text = platform::files::ReadFile(agent::kLogFilePath);
  if (!text && unreadable(text.error())) return notReadable(f.name, agent::kLogFilePath);
  if (!text) {
    f.outcome = Outcome::Fail;
    f.found = text.error().text();
    return f;
  }
  f.found = LastStartup(*text);
  if (f.found.empty()) f.found = "the log shows no start-up";
  if (f.found.starts_with("exited")) f.outcome = Outcome::Fail;
  return f;
}

// The agent's refusals since start, from its debug page; whether there is a list, from the file.
Finding refusedCallers(const std::string& host, uint16_t port) {
  Finding f("refused callers");
  auto page = FetchDebugPage(host, port);
  if (!page) return Finding(f.name, Outcome::Skip, "not shown: " + page.error().text());
  size_t at = 0;
  std::vector<std::string> refused;
  while ((at = page->find(agent::kRefusedNote, at)) != std::string::npos) {
    const size_t end = page->find('\n', at);
    const size_t from = at + agent::kRefusedNote.size();
    refused.push_back(page->substr(from, end == std::string::npos ? std::string::npos : end - from));
    at = end;
  }
  for (auto& r : refused) {  // the page escapes what it shows
    for (auto [esc, c] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
      for (size_t p = 0; (p = r.find(esc, p)) != std::string::npos; p += 1) r.replace(p, std::strlen(esc), c);
    }
  }
  auto list = platform::files::StateOf(agent::kCallersPath);
  const bool listed = !list || list->exists;
  if (refused.empty()) {
    f.found = listed ? "none since start" : fmt::format("none: without {} every local user is served", agent::kCallersPath);
    return f;
  }
  f.found = fmt::format("{} since start", fmt::join(refused, "; "));
  return f;
}

}  // namespace

std::string ShowAddress(const std::string& host, uint16_t port) {
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

platform::Result<std::string> FetchDebugPage(const std::string& host, uint16_t port) {
  platform::https::Client client(platform::https::ClientOptions{.roots = {}, .identity = {}, .timeout = kDebugPageTimeout});
  auto page = client.Do(
      {.method = "GET", .url = fmt::format("http://{}{}", ShowAddress(host, port), kDebugPath), .headers = {}, .body = {}});
  if (!page) {
    // libcurl's words for a refused (or unroutable) connection.
    bool refused = page.error().text().find("Couldn't connect to server") != std::string::npos;
    return platform::fail(page.error().text(), refused ? Errc::NobodyListens : platform::ErrorKind());
  }
  if (page->status == 403) {
    return platform::fail(fmt::format("status 403 for {}: the agent serves root and the callers listed in {} alone",
                                      kDebugPath, agent::kCallersPath));
  }
  if (page->status != 200) return platform::fail(fmt::format("status {} for {}", page->status, kDebugPath));
  return std::move(page->body);
}

bool IsAgentPage(const std::string& page) { return page.find("Service Handler\n") != std::string::npos; }

std::string LastStartup(const std::string& log_text) {
  std::string_view text = log_text;
  std::string outcome;
  std::string first_after;  // time of the first line after the last outcome
  bool lines_after = false;
  bool last_was_start = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() < kLogPrefix) continue;
    std::string_view when = line.substr(0, kLogPrefix - 1);
    std::string_view msg = line.substr(kLogPrefix);
    const EndLine* hit = nullptr;
    for (const auto& e : kEndLines) {
      if (e.prefix ? msg.starts_with(e.text) : msg == e.text) hit = &e;
    }
    if (hit == nullptr) {
      if (!lines_after) first_after = std::string(when);
      lines_after = true;
      continue;
    }
    lines_after = false;
    last_was_start = hit->exit_status == -1;
    if (hit->exit_status == -1) {
      outcome = fmt::format("started at {}", when);
    } else if (hit->exit_status == -2) {
      outcome = fmt::format("stopped at {} (SIGTERM or SIGINT)", when);
    } else {
      outcome = fmt::format("exited with status {} at {}: {}", hit->exit_status, when, msg);
    }
  }
  // After an exit or a stop, later lines belong to a start-up still under way.
  if (lines_after && !last_was_start) {
    return outcome.empty() ? fmt::format("starting since {}", first_after)
                           : fmt::format("starting since {}; before that {}", first_after, outcome);
  }
  return outcome;
}

int RunStatus(const std::string& host, uint16_t port) {
  Report report(false);
  (void)platform::https::GlobalInit();
  LogCapture log;
  bool up = false;
  report.Add(agentAnswers(host, port, up));
  report.Add(storedConf(log));
  report.Add(agentPortFile());
  report.Add(spool());
  report.Add(lastStartup());
  if (up) report.Add(refusedCallers(host, port));
  return up ? 0 : 3;
}

}  // namespace agentctl
