/*
 * Builds the agent's status report from its debug page and from files on disk. RunStatus fetches
 * the page once and hands it to the finding functions that need it; others read the configuration,
 * port file, spool and claim folders and log named in StatusPaths. Each returns a Finding with
 * words for a person and, where figures are known, JSON members for tools. Small parsers do the
 * reading: callCounts for the page's table, readTrail for start-ups in the log, diagnosticsInLog
 * for one logged reason. Text and JSON are printed finding by finding, metrics at the end from all
 * of them.
 */
#include "tools/status.h"

#include <sys/stat.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "platform/files/files.h"
#include "platform/https/client.h"
#include "telemetry/rpc/callers.h"
#include "telemetry/rpc/rpc_service.h"
#include "telemetry/agent/conf.h"
#include "telemetry/agent/startup.h"
#include "telemetry/collect/claims.h"
#include "telemetry/collect/collect.h"
#include "tools/prometheus.h"
#include "tools/report.h"

namespace agentctl {
namespace {

namespace agent = telemetry::agent;
// The time alone is one less, 19 characters, without the space that ends the prefix; readTrail and
// LogTimeRfc3339 both count on that.
constexpr size_t kLogPrefix = 20;  // "YYYY/MM/DD HH:MM:SS "
constexpr std::string_view kDebugPath = "/debug/rpc";
constexpr std::chrono::seconds kDebugPageTimeout{10};

// A log message that ends a start-up. A process's exit status lies between 0 and 255, so the
// negative markers cannot be mistaken for one.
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

// Goes by the words of the error, in lower case. If that wording changed, the callers would treat
// a lack of rights like any other error.
bool unreadable(const platform::Error& e) { return e.text().find("permission denied") != std::string::npos; }

// Skip and not Fail, because lacking the right to look says nothing about the agent. data stays
// empty, so the metrics that read this finding's members get no sample.
Finding notReadable(std::string name, const std::string& path) {
  return Finding(std::move(name), Outcome::Skip, "could not read " + path + ": permission denied",
                 "Run status as root to see it.");
}

std::string jsonNumber(long long n) { return std::to_string(n); }

// A count as the page shows it, or JSON null for anything else.
std::string jsonCount(std::string_view text) {
  // from_chars must succeed and also use up the whole text: "10" gives 10, while "10x" and an
  // empty text give null. Printing the parsed number instead of the text also drops leading zeros,
  // which JSON does not allow.
  long long n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? jsonNumber(n) : "null";
}

std::string jsonTime(std::string_view log_time) {
  auto t = LogTimeRfc3339(log_time);
  return t ? JsonString(*t) : "null";
}

struct CallCount {
  std::string method;  // "Handler.GetTelemetryHandler"
  std::string calls;   // as the page shows it
};

// "Service Handler" headings, then rows of "Method(Arg, Reply) error" and the call count.
std::vector<CallCount> callCounts(std::string_view page) {
  constexpr std::string_view kService = "Service ";
  constexpr std::string_view kMethod = "<td align=left font=fixed>";
  constexpr std::string_view kCalls = "<td align=center>";
  std::vector<CallCount> out;
  std::string service;
  size_t at = 0;
  // Each round takes whichever comes first, the next heading or the next method cell, so a method
  // is joined to the nearest heading above it. The heading "Service Handler" and a cell beginning
  // "GetTelemetryHandler(" give "Handler.GetTelemetryHandler".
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
    // A row that is cut short ends the scan; the rows read before it are kept.
    if (name_end == std::string_view::npos || c == std::string_view::npos) break;
    size_t c_end = page.find('<', c + kCalls.size());
    std::string_view name = page.substr(m + kMethod.size(), name_end - m - kMethod.size());
    std::string_view calls = page.substr(c + kCalls.size(), c_end - c - kCalls.size());
    out.push_back({fmt::format("{}.{}", service, name), std::string(calls)});
    at = c_end;
  }
  return out;
}

// One start-up's end as the log shows it.
struct Ending {
  // endingData indexes its words by these values, so the order here and there must stay the same.
  enum class Kind { None, Started, Stopped, Exited } kind = Kind::None;
  std::string when;  // the line's time, as the log writes it
  int exit_status = 0;
  std::string line;  // an exit's line
};

struct StartupTrail {
  Ending last;
  std::optional<std::string> starting_since;  // lines after an exit or a stop: a start-up under way
};

// Goes through the log once from top to bottom, so the last ending wins. Other lines matter only
// after that ending, where the first of them dates a start-up that may be under way.
StartupTrail readTrail(std::string_view text) {
  StartupTrail trail;
  std::string first_after;  // time of the first line after the last ending
  bool lines_after = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // Too short to hold a time and a message, so it counts neither as an ending nor as a sign of a
    // start-up.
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
    // Starting afresh keeps the status and line of an earlier exit from staying on a later start
    // or stop.
    trail.last = Ending{};
    trail.last.when = std::string(when);
    if (hit->exit_status == -1) {
      trail.last.kind = Ending::Kind::Started;
    } else if (hit->exit_status == -2) {
      trail.last.kind = Ending::Kind::Stopped;
    } else {
      trail.last.kind = Ending::Kind::Exited;
      trail.last.exit_status = hit->exit_status;
      trail.last.line = std::string(msg);
    }
  }
  // After a successful start, further lines are the running agent's own and mean no new start-up.
  // After an exit at 10:00:00, lines at 10:00:05 and 10:00:09 give 10:00:05. In a log with no
  // ending at all, the first line long enough to have a time gives it.
  if (lines_after && trail.last.kind != Ending::Kind::Started) trail.starting_since = first_after;
  return trail;
}

std::string describe(const Ending& e) {
  switch (e.kind) {
    case Ending::Kind::None: return "";
    case Ending::Kind::Started: return fmt::format("started at {}", e.when);
    case Ending::Kind::Stopped: return fmt::format("stopped at {} (SIGTERM or SIGINT)", e.when);
    case Ending::Kind::Exited: return fmt::format("exited with status {} at {}: {}", e.exit_status, e.when, e.line);
  }
  return "";
}

// Comes back empty when the log held neither an ending nor other usable lines; StartupFinding then
// puts in words of its own.
std::string describe(const StartupTrail& t) {
  std::string last = describe(t.last);
  if (!t.starting_since) return last;
  return last.empty() ? fmt::format("starting since {}", *t.starting_since)
                      : fmt::format("starting since {}; before that {}", *t.starting_since, last);
}

// The same keys are present for every kind, with null where one does not apply, so tools need not
// test for missing members.
std::vector<std::pair<std::string, std::string>> endingData(const Ending& e) {
  constexpr std::string_view kWords[] = {"none", "started", "stopped", "exited"};
  const bool exited = e.kind == Ending::Kind::Exited;
  return {{"outcome", JsonString(kWords[static_cast<int>(e.kind)])},
          {"time", e.kind == Ending::Kind::None ? "null" : jsonTime(e.when)},
          {"exit_status", exited ? jsonNumber(e.exit_status) : "null"},
          {"line", exited ? JsonString(e.line) : "null"}};
}

}  // namespace

std::string ShowAddress(const std::string& host, uint16_t port) {
  // A colon in the host marks an IPv6 address, which needs brackets to keep it apart from the
  // port: ::1 and 80 give [::1]:80. FetchDebugPage puts the same text in its URL.
  return host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

platform::Result<std::string> FetchDebugPage(const std::string& host, uint16_t port) {
  // The request is plain http, so roots and identity stay empty. The timeout bounds the wait for
  // an agent that accepts the connection but does not answer.
  platform::https::Client client(platform::https::ClientOptions{.roots = {}, .identity = {}, .timeout = kDebugPageTimeout});
  auto page = client.Do(
      {.method = "GET", .url = fmt::format("http://{}{}", ShowAddress(host, port), kDebugPath), .headers = {}, .body = {}});
  if (!page) {
    // libcurl's words for a refused (or unroutable) connection.
    bool refused = page.error().text().find("Couldn't connect to server") != std::string::npos;
    // The kind lets a caller tell a failed connection from other errors without reading the text;
    // other errors carry a default kind.
    return platform::fail(page.error().text(), refused ? Errc::NobodyListens : platform::ErrorKind());
  }
  // RunStatus knows this case by the first words of the text, "status 403", so the wording here
  // and the test there must change together.
  if (page->status == 403) {
    return platform::fail(fmt::format("status 403 for {}: the agent serves root and the callers listed in {} alone, "
                                      "and no one when it cannot tell who calls (see socket diagnostics)",
                                      kDebugPath, agent::kCallersPath));
  }
  if (page->status != 200) return platform::fail(fmt::format("status {} for {}", page->status, kDebugPath));
  return std::move(page->body);
}

// Another server on the port may answer with status 200 too, so the page is known by a heading,
// one of those callCounts reads.
bool IsAgentPage(const std::string& page) { return page.find("Service Handler\n") != std::string::npos; }

std::string LastStartup(const std::string& log_text) { return describe(readTrail(log_text)); }

std::optional<std::string> LogTimeRfc3339(std::string_view log_time) {
  std::tm tm{};
  const std::string text(log_time);
  const char* end = ::strptime(text.c_str(), "%Y/%m/%d %H:%M:%S", &tm);
  // strptime accepts one-digit fields, so the length is tested as well: "2026/1/2 03:04:05" is
  // read to its end but has 17 characters, not 19.
  if (end == nullptr || *end != '\0' || text.size() != kLogPrefix - 1) return std::nullopt;
  tm.tm_isdst = -1;  // whatever the zone's rules say for that day
  // The log's time names no zone, so mktime reads it in the zone of this process. The result is
  // right when the agent logged in the same zone.
  const std::time_t t = std::mktime(&tm);
  std::tm local{};
  if (t == -1 || ::localtime_r(&t, &local) == nullptr) return std::nullopt;
  // Minutes east of UTC. The sign is printed apart and the digits come from the absolute value:
  // -12600 s is -210 minutes, shown as -03:30. epochSeconds in prometheus.cc expects just this
  // form of 25 characters.
  const long offset = local.tm_gmtoff / 60;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
                     std::abs(offset) / 60, std::abs(offset) % 60);
}

// The finding functions take these paths as an argument and look up none of them on their own, so
// they work on another set of files as well.
StatusPaths AgentPaths() {
  return {.telemetry_conf = agent::kTelemetryConfPath,
          .port_file = agent::kAgentPortFilePath,
          .spool_dir = agent::kSpoolDir,
          .claim_dir = agent::kClaimDir,
          .log_file = agent::kLogFilePath,
          .callers = agent::kCallersPath};
}

Finding AgentFinding(const std::string& address, const platform::Result<std::string>& page) {
  Finding f("agent");
  // A page without the agent's heading fails like no page at all. data stays empty then, so
  // telemetry_agent_calls_total has no samples while telemetry_agent_up shows 0.
  if (!page || !IsAgentPage(*page)) {
    f.outcome = Outcome::Fail;
    f.found = fmt::format("no agent answers on {}: {}", address,
                          page ? "the debug page is not the agent's" : page.error().text());
    f.fix = "Start it with `systemctl start telemetry-agent`; `telemetry-agentctl check` says what it lacks.";
    return f;
  }
  f.found = "answers on " + address;
  std::vector<std::pair<std::string, std::string>> calls;
  for (const auto& c : callCounts(*page)) {
    f.more.push_back(fmt::format("{}: {} calls", c.method, c.calls));
    // The text form repeats the count as the page has it; the JSON member must be a number, so
    // anything else becomes null.
    calls.emplace_back(c.method, jsonCount(c.calls));
  }
  f.data = {{"address", JsonString(address)}, {"calls", JsonObject(calls)}};
  return f;
}

Finding ConfFinding(const StatusPaths& paths) {
  Finding f("telemetry configuration");
  agent::TelemetryConf conf;
  platform::Status st;
  {
    LogCapture quiet;  // the reader's own lines; the finding says the same
    st = agent::readTelemetryConf(conf, paths.telemetry_conf);
  }
  // Sorted out first, because a lack of rights is a Skip, while any other error from the reader is
  // a Fail.
  if (!st && unreadable(st.error())) return notReadable(f.name, paths.telemetry_conf);
  if (!st) {
    f.outcome = Outcome::Fail;
    f.found = st.error().text();
    return f;
  }
  f.found = fmt::format("GUID {}, opt-in \"{}\"", conf.GUID.empty() ? "(none yet)" : conf.GUID, conf.OptIn);
  // A GUID not yet given is null and not an empty string, so tools can tell the two apart. In the
  // metric's labels it turns into an empty value.
  f.data = {{"guid", conf.GUID.empty() ? "null" : JsonString(conf.GUID)}, {"opt_in", JsonString(conf.OptIn)}};
  return f;
}

Finding PortFinding(const StatusPaths& paths) {
  Finding f("agent port file");
  platform::Result<std::string> port;
  {
    LogCapture quiet;
    port = agent::readConfigFile(paths.port_file);
  }
  if (!port && unreadable(port.error())) return notReadable(f.name, paths.port_file);
  if (port) {
    f.found = fmt::format("port \"{}\"", *port);
    f.data = {{"port", JsonString(*port)}, {"port_from", JsonString("file")}};
  } else {
    // The outcome stays Ok, since an unusable port file means the default port and not a failure.
    // port_from tells tools which of the two they see.
    f.found = fmt::format("{}; the agent registered the default port {}", port.error().text(), agent::kDefaultAgentPort);
    f.data = {{"port", JsonString(agent::kDefaultAgentPort)}, {"port_from", JsonString("default")}};
  }
  return f;
}

// Files waiting in the spool folder, and apart from them those claimed by collections whose
// replies are being read (or left by an agent that stopped): all are still to be delivered.
Finding BacklogFinding(const StatusPaths& paths, std::chrono::system_clock::time_point now) {
  Finding f("spool backlog");
  const std::string& dir = paths.spool_dir;
  auto entries = platform::files::ListDir(dir);
  if (!entries && unreadable(entries.error())) return notReadable(f.name, dir);
  if (!entries) {
    f.outcome = Outcome::Fail;
    f.found = entries.error().text();
    return f;
  }
  struct Count {
    long long files = 0;
    long long bytes = 0;
    std::optional<int64_t> oldest_ns;
    // Folders and other entries that are not regular files are left out of both the counts and the
    // age. The smallest modification time marks the oldest file.
    void add(const platform::files::DirEntry& e) {
      if (e.type != platform::files::EntryType::Regular) return;
      ++files;
      bytes += e.version.size;
      if (!oldest_ns || e.version.mtime_ns < *oldest_ns) oldest_ns = e.version.mtime_ns;
    }
  } waiting, claimed;
  for (const auto& e : *entries) waiting.add(e);
  std::string claims_unread;
  if (auto folders = platform::files::ListDir(paths.claim_dir); folders) {
    for (const auto& folder : *folders) {
      if (folder.type != platform::files::EntryType::Directory) continue;
      // The folder's name is joined on directly, so claim_dir must end in a slash.
      auto held = platform::files::ListDir(paths.claim_dir + folder.name);
      if (!held) continue;
      for (const auto& e : *held) claimed.add(e);
    }
  } else if (folders.error().text().find("no such file") == std::string::npos) {
    // A claim folder that does not exist means no claims, and the counts stay 0. After any other
    // error they are unknown: the text gives the reason and the members become null, so no one
    // reads a false 0.
    claims_unread = "; claimed files unknown: " + folders.error().text();
  }
  f.found = fmt::format("{} files, {} bytes in {}", waiting.files, waiting.bytes, dir);
  std::optional<int64_t> oldest = waiting.oldest_ns;
  // The older of the two groups sets the age. With a waiting file from second 100, a claimed one
  // from second 40 and the clock at 160, the age is 120 s. Claimed files are left out when their
  // folder could not be listed.
  if (claims_unread.empty() && claimed.oldest_ns && (!oldest || *claimed.oldest_ns < *oldest)) {
    oldest = claimed.oldest_ns;
  }
  if (claims_unread.empty()) {
    f.found += fmt::format("; {} files, {} bytes claimed, being delivered", claimed.files, claimed.bytes);
  } else {
    f.found += claims_unread;
  }
  std::optional<long long> age;
  if (oldest) {
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // A file time ahead of this clock would give a negative age, so it is held at 0. The division
    // drops the fraction: 2.9 s is shown as 2.
    age = std::max<long long>(0, (now_ns - *oldest) / 1000000000);
    f.found += fmt::format("; the oldest is {} s old", *age);
  }
  const bool claims_known = claims_unread.empty();
  f.data = {{"waiting_files", jsonNumber(waiting.files)},
            {"waiting_bytes", jsonNumber(waiting.bytes)},
            {"claimed_files", claims_known ? jsonNumber(claimed.files) : "null"},
            {"claimed_bytes", claims_known ? jsonNumber(claimed.bytes) : "null"},
            {"oldest_age_seconds", age ? jsonNumber(*age) : "null"}};
  return f;
}

Finding StartupFinding(const StatusPaths& paths) {
  Finding f("last start-up");
  auto text = platform::files::ReadFile(paths.log_file);
  if (!text && unreadable(text.error())) return notReadable(f.name, paths.log_file);
  if (!text) {
    f.outcome = Outcome::Fail;
    f.found = text.error().text();
    return f;
  }
  const StartupTrail trail = readTrail(*text);
  f.found = describe(trail);
  if (f.found.empty()) f.found = "the log shows no start-up";
  if (trail.starting_since) {
    // A start-up under way is not judged yet: the outcome stays Ok even when the one before it
    // exited, and that earlier ending moves to "before".
    f.data = {{"outcome", JsonString("starting")},
              {"time", jsonTime(*trail.starting_since)},
              {"exit_status", "null"},
              {"line", "null"},
              {"before", trail.last.kind == Ending::Kind::None ? "null" : JsonObject(endingData(trail.last))}};
    return f;
  }
  // Only an exit fails here. A stop by signal, a start, and a log without any start-up stay Ok.
  if (trail.last.kind == Ending::Kind::Exited) f.outcome = Outcome::Fail;
  f.data = endingData(trail.last);
  f.data.emplace_back("before", "null");
  return f;
}

// The agent's refusals since start, from its debug page; whether there is a list, from the file.
Finding RefusedFinding(const platform::Result<std::string>& page, const StatusPaths& paths) {
  Finding f("refused callers");
  if (!page) return Finding(f.name, Outcome::Skip, "not shown: " + page.error().text());
  size_t at = 0;
  std::vector<std::string> refused;
  while ((at = page->find(agent::kRefusedNote, at)) != std::string::npos) {
    const size_t end = page->find('\n', at);
    const size_t from = at + agent::kRefusedNote.size();
    // The refusal is the rest of the line behind the note. On a last line without a newline, at
    // becomes npos and the next search ends the loop.
    refused.push_back(page->substr(from, end == std::string::npos ? std::string::npos : end - from));
    at = end;
  }
  std::vector<std::string> rows;
  for (auto& r : refused) {
    // &amp; comes last, so "&amp;lt;" turns into the "&lt;" it stands for and not into "<".
    // Stepping past each replacement keeps a "&" just written from being read as the start of
    // another escape.
    for (auto [esc, c] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
      for (size_t p = 0; (p = r.find(esc, p)) != std::string::npos; p += 1) r.replace(p, std::strlen(esc), c);
    }
    // "uid 1102 (bob): 10" or "unknown user: 3"
    const size_t colon = r.rfind(": ");
    // The split is at the last ": ", so the same characters inside a user name do not cut the
    // count short.
    const std::string count = colon == std::string::npos ? std::string() : r.substr(colon + 2);
    std::string uid = "null", user = "null";
    if (r.starts_with("uid ") && colon != std::string::npos) {
      // In "uid 1102 (bob): 10" open is 8 and colon 14: the 4 characters from 4 on are the uid,
      // and the 3 from 10 on are the user. "unknown user: 3" skips this block and keeps null for
      // both, which the metrics show as uid "unknown".
      const size_t open = r.find(" (");
      uid = jsonCount(std::string_view(r).substr(4, open == std::string::npos ? 0 : open - 4));
      if (open != std::string::npos && colon > open + 2 && r[colon - 1] == ')') {
        user = JsonString(std::string_view(r).substr(open + 2, colon - 1 - open - 2));
      }
    }
    rows.push_back(JsonObject({{"uid", uid}, {"user", user}, {"calls", jsonCount(count)}}));
  }
  auto list = platform::files::StateOf(paths.callers);
  // When the file's state cannot be read, the list counts as present, so the text claims that
  // every local user is served only when the file is known to be absent.
  const bool listed = !list || list->exists;
  f.data = {{"callers_list", listed ? "true" : "false"}, {"refused", "[" + fmt::format("{}", fmt::join(rows, ",")) + "]"}};
  if (refused.empty()) {
    f.found = listed ? "none since start" : fmt::format("none: without {} every local user is served", paths.callers);
    return f;
  }
  f.found = fmt::format("{} since start", fmt::join(refused, "; "));
  return f;
}

// The page's line on the kernel's socket diagnostics, as the agent found them when it began
// listening. Without them delivery and the callers list cannot keep their promises: a line that
// fails, so fleets see a downgraded agent.
namespace {

// Why the diagnostics did not answer at the last start, from its line in the log; an empty
// text when they answered; nullopt when the log shows no start of the RPC service.
std::optional<std::string> diagnosticsInLog(const std::string& log) {
  // The words to search for are cut from the agent's own log formats at their "{}" places, so they
  // follow when those formats are reworded. kNoDiagnosticsLog must hold at least one "{}", and the
  // reason stands in the first.
  const std::string_view starting(agent::kStartingLog);
  const std::string_view start = starting.substr(0, starting.find("{}"));
  const std::string_view line(agent::kNoDiagnosticsLog);
  const std::string_view head = line.substr(0, line.find("{}"));
  const std::string_view rest = line.substr(line.find("{}") + 2);
  const std::string_view tail = rest.substr(0, rest.find("{}"));
  // Only what follows the last start counts; a reason logged by an earlier one says nothing about
  // the latest.
  const size_t last = log.rfind(start);
  if (last == std::string::npos) return std::nullopt;
  const size_t at = log.find(head, last);
  if (at == std::string::npos) return std::string();
  const size_t from = at + head.size();
  const size_t end = log.find(tail, from);
  const size_t eol = log.find('\n', from);
  // If the closing words are missing, or first turn up on a later line, the reason runs to the end
  // of its own line.
  if (end == std::string::npos || (eol != std::string::npos && end > eol)) return log.substr(from, eol - from);
  return log.substr(from, end - from);
}

Finding unavailableFinding(const std::string& why, const StatusPaths& paths) {
  Finding f("socket diagnostics", Outcome::Fail);
  auto list = platform::files::StateOf(paths.callers);
  // As in RefusedFinding, a state that cannot be read counts as a list. It only chooses the
  // wording here; the finding fails either way.
  const bool listed = !list || list->exists;
  f.found = fmt::format(
      "unavailable ({}): a reply counts as delivered, and its spool files are removed, once the caller's kernel has "
      "acknowledged it, read or not; {}",
      why,
      listed ? fmt::format("the callers list {} refuses every caller, root included", paths.callers)
             : fmt::format("a callers list in {} would refuse every caller, root included", paths.callers));
  f.fix = "Allow AF_NETLINK in the unit's RestrictAddressFamilies (`systemctl cat telemetry-agent` shows what takes "
          "it away), then restart the agent.";
  // false and not null, so telemetry_agent_socket_diagnostics_available shows 0 and an alert can
  // fire on it.
  f.data = {{"available", "false"}, {"reason", JsonString(why)}};
  return f;
}

}  // namespace

// The page's line on the kernel's socket diagnostics, as the agent found them when it began
// listening; without the page (the agent refuses even root when it cannot tell who calls), the
// line its start-up logged. Without them delivery and the callers list cannot keep their
// promises: a line that fails, so fleets see a downgraded agent.
Finding DiagnosticsFinding(const platform::Result<std::string>& page, const StatusPaths& paths) {
  Finding f("socket diagnostics");
  const size_t at = page ? page->find(agent::kDiagnosticsNote) : std::string::npos;
  // Reached without a page and also with a page that lacks the note; in both cases the log is the
  // remaining source.
  if (at == std::string::npos) {
    auto log = platform::files::ReadFile(paths.log_file);
    auto why = log ? diagnosticsInLog(*log) : std::nullopt;
    // Only a logged reason settles the matter. An empty one means the last start logged no
    // trouble, but the page has not confirmed it, so the finding becomes a Skip and not an Ok.
    if (why && !why->empty()) return unavailableFinding(*why, paths);
    if (!page) return Finding(f.name, Outcome::Skip, "not shown: " + page.error().text());
    return Finding(f.name, Outcome::Skip, "not shown: this agent does not say");
  }
  const size_t from = at + agent::kDiagnosticsNote.size();
  const size_t end = page->find('\n', from);
  std::string note = page->substr(from, end == std::string::npos ? std::string::npos : end - from);
  // The same unescaping as in RefusedFinding, with &amp; last for the same reason. It must come
  // before the comparisons, which use plain text.
  for (auto [esc, c] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&#34;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
    for (size_t p = 0; (p = note.find(esc, p)) != std::string::npos; p += 1) note.replace(p, std::strlen(esc), c);
  }
  if (note == agent::kDiagnosticsAvailable) {
    f.found = "available: a reply counts as delivered once the caller's process has read it, and callers are told "
              "apart by their user";
    f.data = {{"available", "true"}, {"reason", "null"}};
    return f;
  }
  // Wording other than the available note counts as unavailable. A note with the known beginning
  // loses it, and an unfamiliar one is given whole as the reason.
  return unavailableFinding(
      note.starts_with(agent::kDiagnosticsUnavailable) ? note.substr(agent::kDiagnosticsUnavailable.size()) : note,
      paths);
}

int RunStatus(const std::string& host, uint16_t port, StatusFormat format) {
  (void)platform::https::GlobalInit();
  const StatusPaths paths = AgentPaths();
  // One page for the calls, the refusals and the diagnostics, so they agree.
  auto page = FetchDebugPage(host, port);
  // Something else answering on the port does not count as up, which also decides the exit status
  // at the end.
  const bool up = page && IsAgentPage(*page);
  // Lines for a person or for JSON go out as they come; metrics once all are known.
  Report report(format == StatusFormat::Json);
  std::vector<Finding> findings;
  // Report gets a copy because the finding is kept as well; only the metrics read the kept ones.
  auto add = [&](Finding f) {
    if (format != StatusFormat::Prometheus) report.Add(f);
    findings.push_back(std::move(f));
  };
  add(AgentFinding(ShowAddress(host, port), page));
  add(ConfFinding(paths));
  add(PortFinding(paths));
  add(BacklogFinding(paths, std::chrono::system_clock::now()));
  add(StartupFinding(paths));
  // Only the agent's own page can list refusals, so the finding is left out and not shown as
  // skipped when the agent is down.
  if (up) add(RefusedFinding(page, paths));
  // A 403 proves that something answers, and the log may say why root was refused. When nothing
  // answers, the diagnostics are left out, since the log would only describe an agent no longer
  // reached.
  const bool refused = !page && page.error().text().starts_with("status 403");
  if (up || refused) add(DiagnosticsFinding(page, paths));
  if (format == StatusFormat::Prometheus) {
    const std::string text = PrometheusText(findings);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  // The status tells only whether the agent answered with its page. Other failed findings show in
  // the output but leave it at 0.
  return up ? 0 : 3;
}

}  // namespace agentctl
