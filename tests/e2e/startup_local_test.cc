// Start-up of the daemon up to the network phase: log file, configuration file, GUID, signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>

#include "tests/e2e/sandbox.h"

namespace {

using namespace std::chrono_literals;
using e2e::AgentRoot;
using e2e::LogLines;
using e2e::Process;

constexpr const char* kLog = "/var/opt/ostrel/log/telemetry/agent.log";
constexpr const char* kConf = "/etc/opt/ostrel/telemetry/config/telemetry.json";
// Used with regex_match, so the pattern has to cover a whole line; the trailing .* takes in the
// message after the date and time.
const std::regex kStamped(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");

TEST(AgentStartup, MissingLogDirectoryFailsWithOneUnprefixedLine) {
  AgentRoot root;
  std::filesystem::remove_all("/var/opt/ostrel/log/telemetry");
  root.write(kConf, R"({"opt-in":"yes","guid":"g"})");
  Process agent({e2e::AgentBinary()}, root.scratch(), "agent");
  int st = agent.wait(30s);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  std::vector<std::string> unprefixed;
  std::istringstream err(agent.stderrText());
  for (std::string l; std::getline(err, l);) {
    // Stamped lines may appear on standard error as well; they are dropped here, so the comparison
    // below fixes the number and text of the unstamped ones alone.
    if (!std::regex_match(l, kStamped)) unprefixed.push_back(l);
  }
  EXPECT_EQ(unprefixed, std::vector<std::string>{
                            "Failed to open log file. open /var/opt/ostrel/log/telemetry/agent.log: no such file or directory"});
  EXPECT_FALSE(std::filesystem::exists("/var/opt/ostrel/log/telemetry"));
}

TEST(AgentStartup, UnreadableConfigurationEndsWithStatus1) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    // The whole log in order; the test compares for equality, so an extra line fails it as much as
    // a missing one.
    std::vector<std::string> want;
  } cases[] = {
      {"missing", nullptr,
       {"Error in reading the telemetry conf file, err : open /etc/opt/ostrel/telemetry/config/telemetry.json: no such "
        "file or directory",
        "Error in reading Server GUID from conf file, err : open /etc/opt/ostrel/telemetry/config/telemetry.json: no "
        "such file or directory"}},
      {"empty", "",
       {"Error in Unmarshalling the data : {OptIn: GUID:}",
        "Error in reading Server GUID from conf file, err : unexpected end of JSON input"}},
      {"boolean opt-in", R"({"opt-in":true,"guid":"g"})",
       {"Error in Unmarshalling the data : {OptIn: GUID:g}",
        "Error in reading Server GUID from conf file, err : json: cannot unmarshal bool into Go struct field "
        "TelemetryConf.opt-in of type string"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A root per case, because the log is compared whole and lines from an earlier case would
    // break the match.
    AgentRoot root;
    if (c.content) root.write(kConf, c.content);
    Process agent({e2e::AgentBinary()}, root.scratch(), "agent");
    int st = agent.wait(30s);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_EQ(LogLines(root.read(kLog)), c.want);
  }
}

// Without a directory configuration discovery fails at once: the GUID must already be stored
// when the first pause begins, and SIGTERM during the pause ends the process with no more lines.
TEST(AgentStartup, StoresNewGuidBeforeTheNetworkPhaseAndDiesOnSigtermInThePause) {
  // Three ways to have no GUID: the key is absent, its value is empty, or the document is JSON
  // null.
  for (const char* content : {R"({"opt-in":"yes","extra":1})", R"({"opt-in":"yes","guid":""})", "null"}) {
    SCOPED_TRACE(content);
    AgentRoot root;
    root.write(kConf, content);
    Process agent({e2e::AgentBinary()}, root.scratch(), "agent");
    // Waiting for this line fixes the order: the file read below shows what was stored by the time
    // the pause was announced.
    ASSERT_TRUE(e2e::WaitForLogLine(kLog, "Unable to fetch Telemetry configuration, going to sleep for 120 seconds.", 30s))
        << root.read(kLog);
    std::smatch m;
    std::string conf = root.read(kConf);
    // The match covers the whole file: one-space indents, no final newline and no key beyond these
    // two, so "extra" must be gone. An empty opt-in is allowed for the null document, which
    // carries no value.
    ASSERT_TRUE(std::regex_match(conf, m, std::regex("\\{\n \"opt-in\": \"(yes|)\",\n \"guid\": \"([0-9a-f-]{36})\"\n\\}")))
        << conf;
    auto before = LogLines(root.read(kLog));
    agent.signal(SIGTERM);
    int st = agent.wait(10s);
    // The signal itself must end the process; a handler that caught SIGTERM and exited with a
    // status would fail here.
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGTERM);
    EXPECT_EQ(LogLines(root.read(kLog)), before);
  }
}

}  // namespace
