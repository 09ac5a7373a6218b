// status: the last start-up in an appended log (earlier runs must not count), and the members
// of each JSON line, which fleet tooling reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <set>

#include "platform/netrpc/services.h"
#include "telemetry/rpc/codec.h"
#include "tests/support/test_support.h"
#include "tools/prometheus.h"
#include "tools/status.h"

namespace {

using testsupport::TempDir;

// A row of the agent's debug page, for a page made by the RPC server's own code.
platform::netrpc::Method method(std::string name, const platform::gob::Type& arg, std::string arg_name) {
  // Stores the address of `arg`, so the type passed in must outlive the returned row. The handler
  // would fail if it were called; the tests only render the row and set its call counter.
  return {std::move(name), &arg, std::move(arg_name), &telemetry::agent::RPCRespType(), "*main.RPCResp",
          [](const platform::gob::Value&) -> platform::Result<platform::netrpc::Reply> { return platform::fail("unused"); }};
}

// The logs are put together from fragments, each belonging to one run, so a case can place any
// outcome after any other and check that the later one decides.
TEST(Status, ReadsTheLastStartupOnly) {
  // Two lines of one start-up. The time reported is that of the second line, 10:00:01, when the
  // agent had started, not that of the first.
  const std::string started =
      "2026/12/01 10:00:00 Telemetry server ts.corp.test:19000\n"
      "2026/12/01 10:00:01 Agent started Successfully\n";
  const std::string stopped = "2026/12/02 09:00:00 Shutting down Telemetry agent\n";
  // The first line is a retry and settles nothing; the second ends the run. The expected text
  // therefore has the time 08:04:00, four minutes after the first line, together with exit status
  // 32.
  const std::string gave_up =
      "2026/12/03 08:00:00 Unable to fetch Telemetry configuration, going to sleep for 240 seconds.\n"
      "2026/12/03 08:04:00 Unable to fetch Telemetry configuration, Giving up!!! Shutting down....\n";
  // A run with no outcome yet. It is reported as "starting since" the time of its first line, and
  // the outcome of the run before it is appended so that an earlier failure stays visible.
  const std::string retrying =
      "2026/12/04 07:00:00 Error getting ldap connection  LDAP Result Code 52\n";
  // An error logged after a successful start leaves the outcome at "started". In the last case the
  // dates run backwards, from 3 December to 1 December, which shows that the position in the file
  // decides and not the time stamp.
  struct Case {
    std::string log;
    std::string want;
  } cases[] = {
      {"", ""},
      {started, "started at 2026/12/01 10:00:01"},
      {started + "2026/12/01 11:00:00 Error while reading the spool\n", "started at 2026/12/01 10:00:01"},
      {started + stopped, "stopped at 2026/12/02 09:00:00 (SIGTERM or SIGINT)"},
      // The grep of old runs would say "started"; the last run gave up.
      {started + stopped + gave_up,
       "exited with status 32 at 2026/12/03 08:04:00: Unable to fetch Telemetry configuration, Giving up!!! Shutting "
       "down...."},
      {started + stopped + gave_up + retrying,
       "starting since 2026/12/04 07:00:00; before that exited with status 32 at 2026/12/03 08:04:00: Unable to fetch "
       "Telemetry configuration, Giving up!!! Shutting down...."},
      {"2026/12/05 06:00:00 Error in reading Server GUID from conf file, err : open x: no such file or directory\n",
       "exited with status 1 at 2026/12/05 06:00:00: Error in reading Server GUID from conf file, err : open x: no "
       "such file or directory"},
      {gave_up + started, "started at 2026/12/01 10:00:01"},
  };
  // The whole log is printed on a mismatch, since the cases have no names.
  for (const auto& c : cases) EXPECT_EQ(agentctl::LastStartup(c.log), c.want) << c.log;
}

// Gives each test a fresh temporary directory laid out like the agent's files, and a known time
// zone. Tests may change TZ freely, because TearDown puts back whatever was set before.
class StatusJson : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log times are local; the lines below are written for UTC.
    const char* tz = std::getenv("TZ");
    // Copied into a string before setenv runs, which may invalidate the pointer from getenv. The
    // optional keeps an unset TZ apart from an empty one.
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    // Only the two directories are created. The configuration, port, log and callers files are
    // absent until a case writes them, so absence can be tested as well.
    for (const char* d : {"spool", "claimed"}) std::filesystem::create_directory(dir_ / d);
    // The two directory paths end in "/", as StatusPaths requires; the expected JSON contains
    // spool_dir in just that form.
    paths_ = {.telemetry_conf = dir_ / "telemetry.json",
              .port_file = dir_ / "configipc.conf",
              .spool_dir = dir_ / "spool/",
              .claim_dir = dir_ / "claimed/",
              .log_file = dir_ / "agent.log",
              .callers = dir_ / "callers.conf"};
  }
  void TearDown() override {
    // A variable that was unset has to be removed again, since an empty TZ is a setting of its
    // own. The tzset call afterwards makes the C library take up the restored value.
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A file of `size` bytes whose last change was `age` before now_.
  void spoolFile(const std::string& rel, size_t size, std::chrono::seconds age) {
    // Creates missing parents, which a claimed file needs: it lies one level deeper, as in
    // "claimed/4242.1/c.json".
    std::filesystem::create_directories(std::filesystem::path(dir_ / rel).parent_path());
    // The content is just spaces, because the backlog is judged by size and age.
    dir_.write(rel, std::string(size, ' '));
    // last_write_time takes a time of the file clock, so the age is subtracted from that clock's
    // now and not from the system clock that BacklogFinding is given.
    std::filesystem::last_write_time(dir_ / rel, std::filesystem::file_time_type::clock::now() - age);
  }

  TempDir dir_;
  agentctl::StatusPaths paths_;
  std::optional<std::string> saved_tz_;
};

// The cases run from top to bottom in one directory, and files written by one are still there for
// the next. "default port" removes what "port" wrote, and "no diagnostics, a list" relies on the
// callers file from "no refusals". Moving or dropping a case can therefore change the result of a
// later one.
TEST_F(StatusJson, EachLineNamesItsMembers) {
  // The agent's real debug page, after some calls.
  platform::netrpc::Services services;
  // The methods are registered under their bare names; the service name and a dot are put in
  // front, and that full name is what Find takes and what the "calls" member shows.
  ASSERT_TRUE(services.Add("Handler", {method("GetTelemetryHandler", telemetry::agent::GetHealthReqType(), "main.GetHealthReq"),
                                       method("TelemetryOptInHandler", telemetry::agent::OptInReqType(), "main.OptInReq")}));
  (*services.Find("Handler.GetTelemetryHandler"))->calls = 3;
  // Rendered once, after the counter was set to 3, since the page is plain text and does not
  // follow later changes. The three extra lines are what RefusedFinding and DiagnosticsFinding
  // look for; cases that need other lines, or none, render a page of their own.
  const std::string page =
      services.DebugPage({"socket diagnostics: available", "refused uid 1102 (bob): 10", "refused unknown user: 2"});
  const std::string started = "2026/12/01 10:00:01 Agent started Successfully\n";
  const std::string gave_up =
      "2026/12/03 08:04:00 Unable to fetch Telemetry configuration, Giving up!!! Shutting down....\n";

  // `arrange` prepares the files and `find` produces the line, both as functions so that they run
  // in the loop and not while the table is built. `want` leaves out the newline that Format adds.
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::function<agentctl::Finding()> find;
    std::string want;
  } cases[] = {
      {"agent", [] {}, [&] { return agentctl::AgentFinding("127.0.0.1:65302", page); },
       R"({"check":"agent","status":"ok","found":"answers on 127.0.0.1:65302","address":"127.0.0.1:65302",)"
       R"("calls":{"Handler.GetTelemetryHandler":3,"Handler.TelemetryOptInHandler":0}})"},
      {"agent down", [] {},
       [&] { return agentctl::AgentFinding("127.0.0.1:65302", platform::fail("connection refused")); },
       R"({"check":"agent","status":"fail","found":"no agent answers on 127.0.0.1:65302: connection refused",)"
       R"("fix":"Start it with `systemctl start telemetry-agent`; `telemetry-agentctl check` says what it lacks."})"},
      {"configuration", [&] { dir_.write("telemetry.json", R"({"opt-in":"yes","guid":"0f8fad5b"})"); },
       [&] { return agentctl::ConfFinding(paths_); },
       R"({"check":"telemetry configuration","status":"ok","found":"GUID 0f8fad5b, opt-in \"yes\"",)"
       R"("guid":"0f8fad5b","opt_in":"yes"})"},
      {"configuration without a GUID yet", [&] { dir_.write("telemetry.json", R"({"opt-in":"","guid":""})"); },
       [&] { return agentctl::ConfFinding(paths_); },
       R"({"check":"telemetry configuration","status":"ok","found":"GUID (none yet), opt-in \"\"","guid":null,)"
       R"("opt_in":""})"},
      {"port", [&] { dir_.write("configipc.conf", R"({"Asi":{"agtport":"8001"}})"); },
       [&] { return agentctl::PortFinding(paths_); },
       R"({"check":"agent port file","status":"ok","found":"port \"8001\"","port":"8001","port_from":"file"})"},
      {"default port", [&] { std::filesystem::remove(paths_.port_file); }, [&] { return agentctl::PortFinding(paths_); },
       R"({"check":"agent port file","status":"ok","found":"open )" + paths_.port_file +
           R"(: no such file or directory; the agent registered the default port 8000","port":"8000",)"
           R"("port_from":"default"})"},
      {"backlog",
       [&] {
         // The two waiting files add up to 100 + 200 = 300 bytes, and the claimed one is counted
         // apart with 50. The oldest age covers both groups: of 30, 10 and 90 seconds the claimed
         // file's 90 wins.
         spoolFile("spool/a.json", 100, std::chrono::seconds(30));
         spoolFile("spool/b.json", 200, std::chrono::seconds(10));
         spoolFile("claimed/4242.1/c.json", 50, std::chrono::seconds(90));
       },
       [&] { return agentctl::BacklogFinding(paths_, std::chrono::system_clock::now()); },
       R"({"check":"spool backlog","status":"ok","found":"2 files, 300 bytes in )" + paths_.spool_dir +
           R"(; 1 files, 50 bytes claimed, being delivered; the oldest is 90 s old","waiting_files":2,)"
           R"("waiting_bytes":300,"claimed_files":1,"claimed_bytes":50,"oldest_age_seconds":90})"},
      {"no backlog",
       [&] {
         // Only the spool directory is created again. A missing claim directory has to count as
         // zero claimed files and not as an error, and with no file at all the oldest age is null,
         // not 0.
         for (const auto& d : {paths_.spool_dir, paths_.claim_dir}) std::filesystem::remove_all(d);
         std::filesystem::create_directory(paths_.spool_dir);
       },
       [&] { return agentctl::BacklogFinding(paths_, std::chrono::system_clock::now()); },
       R"({"check":"spool backlog","status":"ok","found":"0 files, 0 bytes in )" + paths_.spool_dir +
           R"(; 0 files, 0 bytes claimed, being delivered","waiting_files":0,"waiting_bytes":0,"claimed_files":0,)"
           R"("claimed_bytes":0,"oldest_age_seconds":null})"},
      {"started", [&] { dir_.write("agent.log", started); }, [&] { return agentctl::StartupFinding(paths_); },
       R"({"check":"last start-up","status":"ok","found":"started at 2026/12/01 10:00:01","outcome":"started",)"
       R"("time":"2026-12-01T10:00:01+00:00","exit_status":null,"line":null,"before":null})"},
      {"exited", [&] { dir_.write("agent.log", started + gave_up); }, [&] { return agentctl::StartupFinding(paths_); },
       R"({"check":"last start-up","status":"fail","found":"exited with status 32 at 2026/12/03 08:04:00: Unable to )"
       R"(fetch Telemetry configuration, Giving up!!! Shutting down....","outcome":"exited",)"
       R"("time":"2026-12-03T08:04:00+00:00","exit_status":32,"line":"Unable to fetch Telemetry configuration, )"
       R"(Giving up!!! Shutting down....","before":null})"},
      {"starting", [&] { dir_.write("agent.log", started + gave_up + "2026/12/04 07:00:00 Telemetry server x\n"); },
       [&] { return agentctl::StartupFinding(paths_); },
       R"({"check":"last start-up","status":"ok","found":"starting since 2026/12/04 07:00:00; before that exited )"
       R"(with status 32 at 2026/12/03 08:04:00: Unable to fetch Telemetry configuration, Giving up!!! Shutting )"
       R"(down....","outcome":"starting","time":"2026-12-04T07:00:00+00:00","exit_status":null,"line":null,)"
       R"("before":{"outcome":"exited","time":"2026-12-03T08:04:00+00:00","exit_status":32,"line":"Unable to )"
       R"(fetch Telemetry configuration, Giving up!!! Shutting down...."}})"},
      {"no start-up", [&] { dir_.write("agent.log", ""); }, [&] { return agentctl::StartupFinding(paths_); },
       R"({"check":"last start-up","status":"ok","found":"the log shows no start-up","outcome":"none","time":null,)"
       R"("exit_status":null,"line":null,"before":null})"},
      {"refused callers", [] {}, [&] { return agentctl::RefusedFinding(page, paths_); },
       R"({"check":"refused callers","status":"ok","found":"uid 1102 (bob): 10; unknown user: 2 since start",)"
       R"("callers_list":false,"refused":[{"uid":1102,"user":"bob","calls":10},{"uid":null,"user":null,"calls":2}]})"},
      {"no refusals", [&] { dir_.write("callers.conf", "alice\n"); },
       [&] { return agentctl::RefusedFinding(services.DebugPage(), paths_); },
       R"({"check":"refused callers","status":"ok","found":"none since start","callers_list":true,"refused":[]})"},
      {"diagnostics", [] {}, [&] { return agentctl::DiagnosticsFinding(page, paths_); },
       R"({"check":"socket diagnostics","status":"ok","found":"available: a reply counts as delivered once the )"
       R"(caller's process has read it, and callers are told apart by their user","available":true,"reason":null})"},
      {"no diagnostics, a list", [] {},
       [&] {
         // The reason is everything after "unavailable: ", including its own colons. The callers
         // file left by an earlier case is still there, so the text says that the list refuses
         // every caller; the next case removes the file and expects "would refuse".
         return agentctl::DiagnosticsFinding(
             services.DebugPage({"socket diagnostics: unavailable: socket NETLINK_SOCK_DIAG: address family not "
                                 "supported by protocol"}),
             paths_);
       },
       R"({"check":"socket diagnostics","status":"fail","found":"unavailable (socket NETLINK_SOCK_DIAG: address )"
       R"(family not supported by protocol): a reply counts as delivered, and its spool files are removed, once the )"
       R"(caller's kernel has acknowledged it, read or not; the callers list )" + paths_.callers +
           R"( refuses every caller, root included","fix":"Allow AF_NETLINK in the unit's RestrictAddressFamilies )"
           R"((`systemctl cat telemetry-agent` shows what takes it away), then restart the agent.","available":false,)"
           R"("reason":"socket NETLINK_SOCK_DIAG: address family not supported by protocol"})"},
      {"no diagnostics, no list", [&] { std::filesystem::remove(paths_.callers); },
       [&] { return agentctl::DiagnosticsFinding(services.DebugPage({"socket diagnostics: unavailable: a <b> & c"}), paths_); },
       R"({"check":"socket diagnostics","status":"fail","found":"unavailable (a \u003cb\u003e \u0026 c): a reply counts as )"
       R"(delivered, and its spool files are removed, once the caller's kernel has acknowledged it, read or not; a )"
       R"(callers list in )" + paths_.callers +
           R"( would refuse every caller, root included","fix":"Allow AF_NETLINK in the unit's )"
           R"(RestrictAddressFamilies (`systemctl cat telemetry-agent` shows what takes it away), then restart the )"
           R"(agent.","available":false,"reason":"a \u003cb\u003e \u0026 c"})"},
      // Refused the page (no diagnostics, a list: root too), the line its start-up logged.
      {"no diagnostics, from the log",
       [&] {
         // Written again because the case before removed it. With no page to read, the answer has
         // to come from the log, where the two starts give different reasons: the one after the
         // last "Starting RPC server" line counts. That reason contains "): " itself, so cutting
         // at the first such place would yield "socket (probe" instead of "socket (probe): no".
         dir_.write("callers.conf", "alice\n");
         dir_.write("agent.log",
                    "2026/12/01 10:00:00 Starting RPC server in port no 65302\n"
                    "2026/12/01 10:00:00 rpc: the kernel's socket diagnostics do not answer (old (reason)): a reply\n"
                    "2026/12/02 10:00:00 Starting RPC server in port no 65302\n"
                    "2026/12/02 10:00:00 rpc: the kernel's socket diagnostics do not answer (socket (probe): no): "
                    "a reply counts as delivered, and its spool files are removed, once the caller's kernel has "
                    "acknowledged it, read or not; the callers list x refuses every caller\n");
       },
       [&] { return agentctl::DiagnosticsFinding(platform::fail("status 403 for /debug/rpc"), paths_); },
       R"({"check":"socket diagnostics","status":"fail","found":"unavailable (socket (probe): no): a reply counts as )"
       R"(delivered, and its spool files are removed, once the caller's kernel has acknowledged it, read or not; the )"
       R"(callers list )" + paths_.callers +
           R"( refuses every caller, root included","fix":"Allow AF_NETLINK in the unit's RestrictAddressFamilies )"
           R"((`systemctl cat telemetry-agent` shows what takes it away), then restart the agent.","available":false,)"
           R"("reason":"socket (probe): no"})"},
      {"answered at the last start, per the log",
       [&] {
         // The complaint belongs to the first start and the second has none, so the old line must
         // not be reported as current. The result is a skip that gives the reason why the page
         // could not be read.
         dir_.write("agent.log",
                    "2026/12/01 10:00:00 Starting RPC server in port no 65302\n"
                    "2026/12/01 10:00:00 rpc: the kernel's socket diagnostics do not answer (x): a reply counts as "
                    "delivered\n"
                    "2026/12/02 10:00:00 Starting RPC server in port no 65302\n");
       },
       [&] { return agentctl::DiagnosticsFinding(platform::fail("connection refused"), paths_); },
       R"({"check":"socket diagnostics","status":"skip","found":"not shown: connection refused"})"},
      {"an agent that does not say", [] {},
       [&] { return agentctl::DiagnosticsFinding(services.DebugPage(), paths_); },
       R"({"check":"socket diagnostics","status":"skip","found":"not shown: this agent does not say"})"},
  };
  for (const auto& c : cases) {
    // Must run before find, which reads the files that this step writes or removes.
    c.arrange();
    EXPECT_EQ(agentctl::Format(c.find(), true), c.want + "\n") << c.what;
  }
}

// A person reads the call counts under the agent's line; tooling reads them from "calls" alone.
TEST_F(StatusJson, CallCountsAreLinesForAPerson) {
  // The counter is left at its initial value, so the test also shows that a method nobody has
  // called still gets a line, with 0 calls.
  platform::netrpc::Services services;
  ASSERT_TRUE(services.Add("Handler", {method("GetTelemetryHandler", telemetry::agent::GetHealthReqType(), "main.GetHealthReq")}));
  auto f = agentctl::AgentFinding("[::1]:65302", services.DebugPage());
  // `false` selects the form for a person. The address is printed as it was passed in, brackets
  // included, and each method follows on an indented line of its own after a bar.
  EXPECT_EQ(agentctl::Format(f, false),
            "ok    agent: answers on [::1]:65302\n      | Handler.GetTelemetryHandler: 0 calls\n");
}

// The metrics carry the JSON lines' figures: each line's members, as node_exporter's textfile
// collector reads them; null figures have no sample, and the agent down shows as up 0.
TEST(StatusPrometheus, SameFiguresAsTheJsonLines) {
  using agentctl::Finding;
  using agentctl::Outcome;
  // Builds a finding by hand with only a name, an outcome and data, so the samples can come from
  // nothing else. The data values are raw JSON: a string carries its own quotes, and a missing
  // figure is the word null.
  auto line = [](std::string name, Outcome o, std::vector<std::pair<std::string, std::string>> data) {
    Finding f(std::move(name), o);
    f.data = std::move(data);
    return f;
  };
  const Finding agent = line("agent", Outcome::Ok,
                             {{"address", R"("127.0.0.1:65302")"},
                              {"calls", R"({"Handler.GetTelemetryHandler":3,"Handler.TelemetryOptInHandler":0})"}});
  // A failed agent line without data must still give telemetry_agent_up 0, and no call counters.
  const Finding down = line("agent", Outcome::Fail, {});
  // The GUID holds an escaped quote on purpose. It is decoded from JSON and has to be escaped
  // again as a label value, or the quote would end the label early.
  const Finding conf = line("telemetry configuration", Outcome::Ok, {{"guid", R"("0f8f\"ad")"}, {"opt_in", R"("yes")"}});
  // A null GUID becomes an empty label and the sample stays, unlike a null figure, which drops its
  // sample.
  const Finding no_guid = line("telemetry configuration", Outcome::Ok, {{"guid", "null"}, {"opt_in", R"("")"}});
  const Finding backlog = line("spool backlog", Outcome::Ok,
                               {{"waiting_files", "2"}, {"waiting_bytes", "300"}, {"claimed_files", "1"},
                                {"claimed_bytes", "50"}, {"oldest_age_seconds", "90"}});
  // Sets zero against null in one line: waiting_files 0 must appear as a sample with value 0,
  // while claimed_files null must not appear.
  const Finding empty = line("spool backlog", Outcome::Ok,
                             {{"waiting_files", "0"}, {"waiting_bytes", "0"}, {"claimed_files", "null"},
                              {"claimed_bytes", "null"}, {"oldest_age_seconds", "null"}});
  // The time has an offset that must be applied: 08:04:00+01:00 is 07:04:00 UTC, which is
  // 1796281440 seconds since the epoch. Ignoring the offset would give a value 3600 higher.
  const Finding exited = line("last start-up", Outcome::Fail,
                              {{"outcome", R"("exited")"}, {"time", R"("2026-12-03T08:04:00+01:00")"},
                               {"exit_status", "32"}, {"line", R"("Unable")"}, {"before", "null"}});
  // The second entry has neither uid nor user. It is expected as uid="unknown" with an empty user,
  // so its 2 calls are still counted.
  const Finding refused = line("refused callers", Outcome::Ok,
                               {{"callers_list", "true"},
                                {"refused", R"([{"uid":1102,"user":"bob","calls":10},{"uid":null,"user":null,"calls":2}])"}});
  // False becomes the sample value 0, which differs from the first case below, where no
  // diagnostics line is given and the metric must be missing.
  const Finding no_diag = line("socket diagnostics", Outcome::Fail, {{"available", "false"}, {"reason", R"("x")"}});
  // The findings are passed by hand in various combinations, including none at all, which must
  // still yield telemetry_agent_up 0 so that an alert on that metric has something to read.
  struct Case {
    const char* what;
    std::vector<Finding> lines;
    std::vector<std::string> want;      // samples that must be there
    std::vector<std::string> not_want;  // prefixes of samples that must not
  } cases[] = {
      {"an agent serving",
       {agent, conf, backlog, refused},
       {"telemetry_agent_up 1", R"(telemetry_agent_calls_total{method="Handler.GetTelemetryHandler"} 3)",
        R"(telemetry_agent_calls_total{method="Handler.TelemetryOptInHandler"} 0)",
        R"(telemetry_agent_status_failed{check="agent"} 0)",
        R"(telemetry_agent_configuration_info{guid="0f8f\"ad",opt_in="yes"} 1)",
        "telemetry_agent_spool_waiting_files 2", "telemetry_agent_spool_waiting_bytes 300",
        "telemetry_agent_spool_claimed_files 1", "telemetry_agent_spool_claimed_bytes 50",
        "telemetry_agent_spool_oldest_age_seconds 90", "telemetry_agent_callers_list 1",
        R"(telemetry_agent_refused_calls_total{uid="1102",user="bob"} 10)",
        R"(telemetry_agent_refused_calls_total{uid="unknown",user=""} 2)"},
       {"telemetry_agent_socket_diagnostics_available "}},
      {"the agent down, nothing waiting",
       {down, no_guid, empty},
       {"telemetry_agent_up 0", R"(telemetry_agent_status_failed{check="agent"} 1)",
        R"(telemetry_agent_configuration_info{guid="",opt_in=""} 1)", "telemetry_agent_spool_waiting_files 0"},
       {"telemetry_agent_calls_total{", "telemetry_agent_spool_claimed_files ", "telemetry_agent_spool_oldest_age_seconds ",
        "telemetry_agent_refused_calls_total{"}},
      {"no line from the agent at all", {}, {"telemetry_agent_up 0"}, {}},
      {"a downgraded agent that exited once",
       {agent, exited, no_diag},
       {"telemetry_agent_socket_diagnostics_available 0", R"(telemetry_agent_status_failed{check="socket diagnostics"} 1)",
        R"(telemetry_agent_startup_info{outcome="exited"} 1)", "telemetry_agent_startup_time_seconds 1796281440",
        "telemetry_agent_startup_exit_status 32", R"(telemetry_agent_status_failed{check="last start-up"} 1)"},
       {}},
  };
  for (const auto& c : cases) {
    // Adds the case's name to each failure inside the loop body, whose checks mostly print single
    // lines.
    SCOPED_TRACE(c.what);
    const std::string text = agentctl::PrometheusText(c.lines);
    std::vector<std::string> lines;
    // Splits the text into lines without their newlines. Each step looks for the next newline from
    // `at` and continues just behind it.
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      // Has to stop the test and not merely record a failure: with npos, end + 1 wraps round to 0
      // and the loop would start over for ever.
      ASSERT_NE(end, std::string::npos) << "the text ends with a newline";
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    // Compares whole lines, so an expected "telemetry_agent_up 1" is not satisfied by a longer
    // line that merely contains it.
    for (const auto& w : c.want) EXPECT_NE(std::find(lines.begin(), lines.end(), w), lines.end()) << w << "\n" << text;
    // The prefixes end in a space or a brace, so they match that one metric and not another whose
    // name only begins the same way. The "#" lines cannot match, because these mention the metric
    // further in.
    for (const auto& n : c.not_want) {
      for (const auto& l : lines) EXPECT_FALSE(l.starts_with(n)) << l;
    }
    // Every sample's metric has its HELP and TYPE before it, once.
    std::set<std::string> typed;
    // The set fills up as the lines are read in order, so a sample standing before its TYPE line
    // finds its name missing and fails.
    for (const auto& l : lines) {
      if (l.starts_with("# TYPE ")) {
        // 7 is the length of "# TYPE ". In "# TYPE telemetry_agent_up gauge" the next space is at
        // index 25, so the name is the 18 characters from index 7.
        const std::string name = l.substr(7, l.find(' ', 7) - 7);
        // insert reports false for a name already present, which catches a metric declared twice,
        // for example once per label set.
        EXPECT_TRUE(typed.insert(name).second) << l;
        EXPECT_TRUE(l.ends_with(" gauge") || l.ends_with(" counter")) << l;
        continue;
      }
      if (l.starts_with("# HELP ")) continue;
      // The name ends at the brace when there are labels and at the space when there are none,
      // whichever comes first.
      const std::string name = l.substr(0, l.find_first_of("{ "));
      EXPECT_TRUE(name.starts_with("telemetry_agent_")) << l;
      // Ties the sample to a TYPE line read earlier; a misspelt name in either place fails here.
      EXPECT_TRUE(typed.contains(name)) << l;
    }
  }
}

// Uses the fixture for its handling of TZ: the loop sets a zone for each case, and TearDown
// restores the earlier one even if a check fails.
TEST_F(StatusJson, LogTimesBecomeRfc3339InTheLocalZone) {
  // POSIX zone rules, which need no zone database.
  constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
  // In these rules the sign is reversed: hours west of Greenwich are positive, so EST5 is UTC-5
  // and is expected as -05:00, while "IST-5:30" is expected as +05:30.
  constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
  // The two Berlin times differ only in the month and must get different offsets, +01:00 in
  // December and +02:00 in July, so the offset has to be that of the logged date and not today's.
  // The half-hour zone checks that minutes are kept.
  struct Case {
    const char* tz;
    std::string log_time;
    // nullopt is expected for a text that is no complete time. One such case lacks the seconds;
    // the other has 19 characters, exactly as many as a valid time, so checking the length alone
    // would not reject it.
    std::optional<std::string> want;
  } cases[] = {
      {kBerlin, "2026/12/01 10:00:01", "2026-12-01T10:00:01+01:00"},
      {kBerlin, "2026/07/01 10:00:01", "2026-07-01T10:00:01+02:00"},
      {kNewYork, "2026/12/01 10:00:01", "2026-12-01T10:00:01-05:00"},
      {"IST-5:30", "2026/12/01 10:00:01", "2026-12-01T10:00:01+05:30"},
      {kBerlin, "2026/07/01 10:00", std::nullopt},
      {kBerlin, "not a time at all!!", std::nullopt},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // The zone is printed with the time, since the same kind of log time gives a different result
    // in each zone.
    EXPECT_EQ(agentctl::LogTimeRfc3339(c.log_time), c.want) << c.tz << " " << c.log_time;
  }
}

}  // namespace
