/*
 * Turns the findings of a status run into Prometheus text format, driven by one table.
 * PrometheusText walks the table, not the findings: for each metric it writes the header lines,
 * then asks samples for the lines of every finding whose name matches. samples picks the figure
 * out of the finding's JSON text by member name, checks it against the metric's shape and has
 * sample format each line. A figure that is absent yields an empty string, so it leaves a gap
 * instead of a false zero. Nothing is kept between calls.
 */
#include "tools/prometheus.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "platform/json/json.h"

namespace agentctl {
namespace {

namespace json = platform::json;

// How a metric's samples come from one line's members.
enum class Shape {
  Number,     // the member's number
  Flag,       // true: 1, false: 0
  PerMethod,  // an object of method names and counts: one sample per method
  Refused,    // a list of {uid, user, calls}: one sample per uid
  Info,       // 1, with the line's string members (comma-separated in member) as labels
  Time,       // an RFC 3339 time as seconds since the epoch
  Up,         // 1 when the line is ok
  Failed,     // per line: 1 when it failed
};

struct Metric {
  std::string_view check;   // the line it reads; empty: every line
  std::string_view member;
  std::string_view name;
  std::string_view type;
  std::string_view help;
  Shape shape;
};

// check and member must match, character for character, a finding's name and the keys of its data
// as status.cc writes them. A mismatch raises no error: the metric keeps its HELP and TYPE lines
// and just has no samples.
constexpr Metric kMetrics[] = {
    {"agent", "", "telemetry_agent_up", "gauge", "1 when the agent answers on its RPC port.", Shape::Up},
    {"agent", "calls", "telemetry_agent_calls_total", "counter", "RPC calls begun since the agent started, per method.",
     Shape::PerMethod},
    {"", "", "telemetry_agent_status_failed", "gauge", "1 when the status line of that check fails.", Shape::Failed},
    {"socket diagnostics", "available", "telemetry_agent_socket_diagnostics_available", "gauge",
     "1 when the kernel's socket diagnostics answered at start-up; 0: replies count as delivered on the caller's "
     "kernel's acknowledgement and a callers list refuses every caller.",
     Shape::Flag},
    {"telemetry configuration", "guid,opt_in", "telemetry_agent_configuration_info", "gauge",
     "The stored server GUID and opt-in answer.", Shape::Info},
    {"agent port file", "port,port_from", "telemetry_agent_port_info", "gauge",
     "The agent port registered, and whether from the port file or the default.", Shape::Info},
    {"spool backlog", "waiting_files", "telemetry_agent_spool_waiting_files", "gauge",
     "Files waiting in the spool folder.", Shape::Number},
    {"spool backlog", "waiting_bytes", "telemetry_agent_spool_waiting_bytes", "gauge",
     "Bytes of the files waiting in the spool folder.", Shape::Number},
    {"spool backlog", "claimed_files", "telemetry_agent_spool_claimed_files", "gauge",
     "Files claimed by calls whose replies are being delivered, or left by a stopped agent.", Shape::Number},
    {"spool backlog", "claimed_bytes", "telemetry_agent_spool_claimed_bytes", "gauge",
     "Bytes of the claimed files.", Shape::Number},
    {"spool backlog", "oldest_age_seconds", "telemetry_agent_spool_oldest_age_seconds", "gauge",
     "Age of the oldest file waiting or claimed; no sample without files.", Shape::Number},
    {"last start-up", "outcome", "telemetry_agent_startup_info", "gauge",
     "The outcome of the last start-up in the log: started, stopped, exited, starting or none.", Shape::Info},
    {"last start-up", "time", "telemetry_agent_startup_time_seconds", "gauge",
     "When the last start-up ended (or began, while starting), in seconds since the epoch.", Shape::Time},
    {"last start-up", "exit_status", "telemetry_agent_startup_exit_status", "gauge",
     "The exit status of the last start-up, when it exited.", Shape::Number},
    {"refused callers", "callers_list", "telemetry_agent_callers_list", "gauge",
     "1 when the list of callers exists.", Shape::Flag},
    {"refused callers", "refused", "telemetry_agent_refused_calls_total", "counter",
     "Connections refused since the agent started, per uid (uid \"unknown\": the kernel could not tell).",
     Shape::Refused},
};

// Escapes the characters the text format reserves inside a quoted label value. Each input
// character is looked at once, so a backslash added here is not escaped again.
std::string labelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string labels(const std::vector<std::pair<std::string, std::string>>& pairs) {
  if (pairs.empty()) return "";
  std::string out = "{";
  for (const auto& [k, v] : pairs) {
    // out begins as the lone brace, so a length above 1 means a pair is already in and a comma is
    // due.
    if (out.size() > 1) out += ',';
    out += fmt::format("{}=\"{}\"", k, labelValue(v));
  }
  return out + "}";
}

// Looks the name up in the finding's data, where values are JSON text, and parses what it finds. A
// value that parses is returned whatever its type, so callers test the type; nullopt means the
// name is absent or its text did not parse.
std::optional<json::Value> member(const Finding& f, std::string_view name) {
  for (const auto& [key, value] : f.data) {
    if (key != name) continue;
    auto v = json::Parse(value);
    if (v) return std::move(*v);
  }
  return std::nullopt;
}

// "2026-12-01T10:00:01+01:00" as seconds since the epoch.
std::optional<long long> epochSeconds(const std::string& t) {
  int y, mo, d, h, mi, s, oh, om;
  char sign;
  // sscanf accepts fields shorter than their width and ignores what follows the last one, so the
  // length of 25 is tested too. A time ending in Z has 20 characters and is refused.
  if (t.size() != 25 || std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%2d:%2d", &y, &mo, &d, &h, &mi, &s, &sign, &oh,
                                    &om) != 9 || (sign != '+' && sign != '-')) {
    return std::nullopt;
  }
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0: 2026-12 is stored as 126 and 11.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // The sign covers hours and minutes alike: -03:30 gives -(10800 + 1800) = -12600.
  const long long offset = (oh * 3600LL + om * 60LL) * (sign == '-' ? -1 : 1);
  // timegm reads the fields as UTC, whatever zone the process runs in. 10:00:01+01:00 is first
  // taken as 10:00:01 UTC, and taking off 3600 gives the true 09:00:01 UTC.
  return static_cast<long long>(::timegm(&tm)) - offset;
}

std::string sample(std::string_view name, const std::vector<std::pair<std::string, std::string>>& l,
                   std::string_view value) {
  return fmt::format("{}{} {}\n", name, labels(l), value);
}

std::string samples(const Metric& m, const Finding& f) {
  std::string out;
  // Only Fail gives 1. Warn and Skip give 0, so a file that status may not read does not raise
  // this gauge.
  if (m.shape == Shape::Failed) return sample(m.name, {{"check", f.name}}, f.outcome == Outcome::Fail ? "1" : "0");
  if (m.shape == Shape::Up) return sample(m.name, {}, f.outcome == Outcome::Ok ? "1" : "0");
  if (m.shape == Shape::Info) {
    std::vector<std::pair<std::string, std::string>> l;
    std::string_view names = m.member;
    // Cuts the comma list name by name: "port,port_from" yields port, then port_from, then an
    // empty view that ends the loop. One absent member drops the whole sample, while one that is
    // present but not a string keeps its label with an empty value.
    while (!names.empty()) {
      const size_t comma = names.find(',');
      const std::string name(names.substr(0, comma));
      names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
      auto v = member(f, name);
      if (!v) return "";
      l.emplace_back(name, v->type == json::Type::String ? v->text : std::string());
    }
    return sample(m.name, l, "1");
  }
  auto v = member(f, m.member);
  if (!v) return "";
  switch (m.shape) {
    case Shape::Number:
      return v->type == json::Type::Number ? sample(m.name, {}, v->text) : "";
    case Shape::Flag:
      return v->type == json::Type::Bool ? sample(m.name, {}, v->boolean ? "1" : "0") : "";
    case Shape::Time: {
      auto t = v->type == json::Type::String ? epochSeconds(v->text) : std::nullopt;
      return t ? sample(m.name, {}, std::to_string(*t)) : "";
    }
    case Shape::PerMethod:
      for (const auto& [method, calls] : v->members) {
        if (calls.type == json::Type::Number) out += sample(m.name, {{"method", method}}, calls.text);
      }
      return out;
    case Shape::Refused:
      for (const auto& row : v->items) {
        // uid stays "unknown" when the row's uid is not a number. A row without a numeric calls
        // gives no sample, since there would be no value to print.
        std::string uid = "unknown", user, calls;
        for (const auto& [key, value] : row.members) {
          if (key == "uid" && value.type == json::Type::Number) uid = value.text;
          if (key == "user" && value.type == json::Type::String) user = value.text;
          if (key == "calls" && value.type == json::Type::Number) calls = value.text;
        }
        if (!calls.empty()) out += sample(m.name, {{"uid", uid}, {"user", user}}, calls);
      }
      return out;
    default:
      return "";
  }
}

}  // namespace

std::string PrometheusText(const std::vector<Finding>& findings) {
  std::string out;
  for (const Metric& m : kMetrics) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", m.name, m.help, m.name, m.type);
    bool shown = false;
    for (const Finding& f : findings) {
      if (!m.check.empty() && f.name != m.check) continue;
      out += samples(m, f);
      // Set once a finding matched, even if it gave no sample, so the fallback below cannot add a
      // second telemetry_agent_up line.
      shown = true;
    }
    // The agent's line is always there; without an answer it is down.
    if (!shown && m.shape == Shape::Up) out += sample(m.name, {}, "0");
  }
  return out;
}

}  // namespace agentctl
