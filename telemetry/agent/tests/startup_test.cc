/*
 * Drives RunStartup from start to exit code with scripted discovery and registration answers and a
 * sleep hook that only records, while the config, port and log files are real ones in a temporary
 * folder. A test writes the starting files, queues one discovery answer per expected attempt,
 * calls run(), and then compares the exit code, the log text, the stored JSON and what the hooks
 * recorded. The run also fills process-wide values such as serverGUID and agentPort, so these are
 * read only after run() has returned.
 */
#include "telemetry/agent/startup.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "telemetry/agent/globals.h"
#include "telemetry/kesk/errors.h"
#include "tests/support/test_support.h"

namespace telemetry::agent {
namespace {

using testsupport::TempDir;

// Start-up tells a missing attribute from other discovery errors through this kind, not the
// message: kNotFound carries it and kUnreachable does not.
constexpr auto kNotFoundKind = telemetry::kesk::Errc::AttributeNotFound;
const platform::Error kNotFound("Attribute telemetry-server-info not found, ctx O=corp", kNotFoundKind);
const platform::Error kUnreachable("LDAP Result Code 200 \"Network Error\": dial tcp: connection refused");

// Start-up driven with scripted network steps and a recording clock; the local files are real.
struct Harness {
  TempDir dir;
  StartupPaths paths{dir / "agent.log", dir / "telemetry.json", dir / ".configipc.conf"};
  // Taken from the front, one per attempt. The hook calls front() without a check, so a test must
  // queue at least as many answers as the run makes attempts; an empty queue there is undefined
  // behaviour.
  std::deque<platform::Result<std::string>> discoveries;
  // The server's answer to registration, which start-up compares with the stored opt-in value.
  platform::Result<std::string> registration = std::string("yes");
  std::vector<std::chrono::seconds> sleeps;
  std::vector<std::string> registered_ports;
  bool rpc_started = false;
  // The config as it stood when the first pause began, which shows what was stored before waiting
  // rather than only at the end.
  std::string conf_at_first_pause;

  // The hooks capture this, so the harness must stay alive and in place for as long as they are
  // used.
  StartupHooks hooks() {
    return StartupHooks{
        .initClient = [] {},
        .discover =
            [this] {
              auto r = discoveries.front();
              discoveries.pop_front();
              return r;
            },
        .isAttributeNotFound = [](const platform::Error& e) { return e.is(kNotFoundKind); },
        .registerAgent =
            [this](const std::string& addr, const std::string& port) {
              // Checked on every registration, so a test that gets this far must queue exactly
              // this address as its discovery answer.
              EXPECT_EQ(addr, "ts.corp.test:19000");
              registered_ports.push_back(port);
              return registration;
            },
        .startRpc = [this] { rpc_started = true; },
        .sleep =
            [this](std::chrono::seconds s) {
              // Must come before the push: the list is empty only at the first pause, so later
              // pauses leave the snapshot alone.
              if (sleeps.empty()) conf_at_first_pause = dir.read("telemetry.json");
              sleeps.push_back(s);
            },
    };
  }
  int run() {
    int rc = RunStartup(hooks(), paths);
    // The log output is set outside the harness, so it is reset before the harness goes out of
    // scope.
    platform::log::SetOutput(nullptr);
    return rc;
  }
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::istringstream in(dir.read("agent.log"));
    // Drops the 20-character prefix of each line so that tests compare message text alone. A line
    // shorter than that would make substr throw std::out_of_range.
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(20));
    return out;
  }
};

TEST(Startup, FullStartStoresGuidRegistersAndStoresChangedOptIn) {
  Harness h;
  h.dir.write("telemetry.json", R"({"opt-in":"no"})");
  h.dir.write(".configipc.conf", R"({"Asi":{"agtport":"8001"}})");
  h.discoveries = {std::string("ts.corp.test:19000")};
  ASSERT_EQ(h.run(), 0);
  EXPECT_TRUE(h.rpc_started);
  EXPECT_EQ(h.registered_ports, std::vector<std::string>{"8001"});
  EXPECT_EQ(h.log(), std::vector<std::string>{"Opt-in information is set to yes"});
  // The starting file had no guid, so the expected text takes the one the run put in serverGUID.
  EXPECT_EQ(h.dir.read("telemetry.json"), "{\n \"opt-in\": \"yes\",\n \"guid\": \"" + serverGUID + "\"\n}");
  EXPECT_EQ(agentPort.get(), "8001");
}

// What a writer killed mid-replace left goes before the first write; nothing else in the folder.
TEST(Startup, RemovesTheWritersLeftoverAndNothingElse) {
  Harness h;
  h.dir.write("telemetry.json", R"({"opt-in":"yes"})");
  h.dir.write("telemetry.json.tmpQ7xZ2k", R"({"opt-in":"half)");
  // Shares the "telemetry.json." beginning with the leftover, so a removal that matched too
  // broadly would take it as well.
  h.dir.write("telemetry.json.orig", "kept");
  h.dir.write(".configipc.conf", R"({"Asi":{"agtport":"8001"}})");
  h.discoveries = {std::string("ts.corp.test:19000")};
  ASSERT_EQ(h.run(), 0);
  // Stored and answered opt-in are both "yes", so no opt-in line joins the removal line.
  EXPECT_EQ(h.log(), std::vector<std::string>{"Removed leftover temporary file " + (h.dir / "telemetry.json.tmpQ7xZ2k")});
  EXPECT_FALSE(std::filesystem::exists(h.dir / "telemetry.json.tmpQ7xZ2k"));
  EXPECT_EQ(h.dir.read("telemetry.json.orig"), "kept");
  EXPECT_EQ(h.dir.read("telemetry.json"), "{\n \"opt-in\": \"yes\",\n \"guid\": \"" + serverGUID + "\"\n}");
}

TEST(Startup, PortAndOptInEdgeCases) {
  struct Case {
    const char* name;
    std::string port_file;  // empty: no file
    std::string stored_opt_in;
    std::string answer;
    std::string want_port;
    std::vector<std::string> want_log;
  } cases[] = {
      {"missing port file falls back to 8000", "", "yes", "yes", "8000",
       {"Error while reading conf file err :open {dir}/.configipc.conf: no such file or directory, proceeding with "
        "default port"}},
      {"decoded but empty port is sent as is", R"({"Asi":{}})", "yes", "yes", "", {}},
      {"empty answer replaces stored opt-in", R"({"Asi":{"agtport":"1"}})", "yes", "", "1",
       {"Opt-in information is set to "}},
      {"letter case counts", R"({"Asi":{"agtport":"1"}})", "yes", "Yes", "1", {"Opt-in information is set to Yes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Already in the exact layout the agent writes and with a guid, so an unchanged config can be
    // compared byte for byte below.
    const std::string conf = "{\n \"opt-in\": \"" + c.stored_opt_in + "\",\n \"guid\": \"fixed-guid\"\n}";
    h.dir.write("telemetry.json", conf);
    if (!c.port_file.empty()) h.dir.write(".configipc.conf", c.port_file);
    h.discoveries = {std::string("ts.corp.test:19000")};
    h.registration = c.answer;
    ASSERT_EQ(h.run(), 0);
    EXPECT_EQ(h.registered_ports, std::vector<std::string>{c.want_port});
    std::vector<std::string> want;
    for (auto line : c.want_log) {
      // The folder's path is known only at run time, so the table holds a five-character mark that
      // is replaced here in a copy of the line.
      if (auto at = line.find("{dir}"); at != std::string::npos) line.replace(at, 5, h.dir.path());
      want.push_back(line);
    }
    EXPECT_EQ(h.log(), want);
    // Holds for the first two cases, both "yes". The answers "" and "Yes" differ from the stored
    // "yes" and are checked through the log line.
    if (c.answer == c.stored_opt_in) {
      EXPECT_EQ(h.dir.read("telemetry.json"), conf);
    }
  }
}

TEST(Startup, NoMarkTwiceStoresNoOnceThenGivesUpAfterBothPauses) {
  Harness h;
  h.dir.write("telemetry.json", R"({"opt-in":"yes","guid":"g1"})");
  h.discoveries = {platform::fail(kNotFound), platform::fail(kNotFound)};
  EXPECT_EQ(h.run(), kExitNetworkFailure);
  EXPECT_FALSE(h.rpc_started);
  EXPECT_TRUE(h.registered_ports.empty());
  // The second pause comes after the last attempt: try, 120 seconds, try, 240 seconds, then give
  // up.
  EXPECT_EQ(h.sleeps, (std::vector<std::chrono::seconds>{std::chrono::seconds(120), std::chrono::seconds(240)}));
  // The "no" is on disk before the first pause and the guid is kept. The second not-found logs no
  // further opt-in line, as the value is "no" by then.
  EXPECT_EQ(h.conf_at_first_pause, "{\n \"opt-in\": \"no\",\n \"guid\": \"g1\"\n}");
  EXPECT_EQ(h.log(), (std::vector<std::string>{
                         "Attribute telemetry-server-info not found, setting opt-in information to \"no\"",
                         "Unable to fetch Telemetry configuration, going to sleep for 120 seconds.",
                         "Unable to fetch Telemetry configuration, going to sleep for 240 seconds.",
                         "Unable to fetch Telemetry configuration, Giving up!!! Shutting down....",
                     }));
}

TEST(Startup, OtherDiscoveryErrorsLeaveOptInAndSecondAttemptCanSucceed) {
  Harness h;
  h.dir.write("telemetry.json", R"({"opt-in":"yes","guid":"g1"})");
  h.discoveries = {platform::fail(kUnreachable), std::string("ts.corp.test:19000")};
  ASSERT_EQ(h.run(), 0);
  EXPECT_TRUE(h.rpc_started);
  EXPECT_EQ(h.sleeps, std::vector<std::chrono::seconds>{std::chrono::seconds(120)});
  // The pause line comes first, so nothing about the opt-in was logged for this error.
  EXPECT_EQ(h.log().front(), "Unable to fetch Telemetry configuration, going to sleep for 120 seconds.");
}

TEST(Startup, NoMarkThenFoundComparesAnswerWithNo) {
  Harness h;
  h.dir.write("telemetry.json", R"({"opt-in":"yes","guid":"g1"})");
  h.discoveries = {platform::fail(kNotFound), std::string("ts.corp.test:19000")};
  // Equals the "no" stored after the first attempt. A comparison with the "yes" read at the start
  // would log a fourth line.
  h.registration = std::string("no");
  ASSERT_EQ(h.run(), 0);
  auto log = h.log();
  ASSERT_EQ(log.size(), 3u);  // opt-in line, pause line, and the default-port line; no second opt-in line
  EXPECT_EQ(log[0], "Attribute telemetry-server-info not found, setting opt-in information to \"no\"");
}

TEST(Startup, RegistrationFailureEndsWith32) {
  Harness h;
  h.dir.write("telemetry.json", R"({"opt-in":"yes","guid":"g1"})");
  h.discoveries = {std::string("ts.corp.test:19000")};
  h.registration = platform::fail("status 404");
  EXPECT_EQ(h.run(), kExitNetworkFailure);
  // Only the last line is compared, since the absent port file also puts its default-port line in
  // the log.
  EXPECT_EQ(h.log().back(), "Cannot register to telemetry server. Exiting.");
}

// No discovery answers are queued here, so these runs must end before the discover hook is called.
TEST(Startup, LocalFailuresEndWith1BeforeAnyNetworkStep) {
  struct Case {
    const char* name;
    std::string conf;  // "-" means no file
    std::vector<std::string> want_tail;
  } cases[] = {
      {"missing conf", "-", {"Error in reading Server GUID from conf file, err : open {dir}/telemetry.json: no such file or directory"}},
      {"empty conf", "", {"Error in Unmarshalling the data : {OptIn: GUID:}", "Error in reading Server GUID from conf file, err : unexpected end of JSON input"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.conf != "-") h.dir.write("telemetry.json", c.conf);
    EXPECT_EQ(h.run(), kExitLocalFailure);
    EXPECT_FALSE(h.rpc_started);
    std::vector<std::string> want;
    for (auto line : c.want_tail) {
      if (auto at = line.find("{dir}"); at != std::string::npos) line.replace(at, 5, h.dir.path());
      want.push_back(line);
    }
    auto log = h.log();
    // Keeps the iterator arithmetic below in range: with two wanted lines and a log of one,
    // log.end() - 2 would point before the beginning.
    ASSERT_GE(log.size(), want.size());
    // Only the tail is compared, so earlier lines in the log do not matter.
    EXPECT_EQ(std::vector<std::string>(log.end() - static_cast<long>(want.size()), log.end()), want);
  }
}

}  // namespace
}  // namespace telemetry::agent
