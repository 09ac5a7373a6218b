// The whole daemon against a real directory (slapd, StartTLS), a real telemetry server (HTTPS
// with client-certificate checks) and real Go RPC callers, inside private namespaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "tests/e2e/world.h"

namespace {

using namespace std::chrono_literals;
using e2e::AgentRoot;
using e2e::LogLines;
using e2e::Process;
namespace https = tafixture::https;

constexpr const char* kLog = e2e::kLogFile;
constexpr const char* kConf = e2e::kConfFile;
constexpr const char* kSpool = e2e::kSpoolDir;
constexpr const char* kGuid = e2e::kGuid;
constexpr const char* kRpcLine = "Starting RPC server in port no 65302";
constexpr const char* kStarted = "Agent started Successfully";
using e2e::ConfBytes;

class AgentWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = "/tmp/ta_e2e_pki." + std::to_string(::getpid());
    ASSERT_EQ(e2e::MakePki(pki_), "");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(pki_); }

  void SetUp() override { world_ = std::make_unique<e2e::World>(pki_); }
  void TearDown() override { world_.reset(); }

  void startPeers(bool with_mark, const std::vector<https::Step>& script) {
    ASSERT_EQ(world_->StartPeers(with_mark, script), "");
  }
  void startAgent() { world_->StartAgent(); }
  void waitStarted() {
    ASSERT_TRUE(e2e::WaitForLogLine(kLog, kStarted, 60s)) << root().read(kLog) << agent().stderrText();
    ASSERT_TRUE(e2e::WaitForLogLine(kLog, kRpcLine, 30s));
  }
  AgentRoot& root() { return world_->root(); }
  Process& agent() { return world_->agent(); }
  https::HttpsTestServer& server() { return world_->server(); }
  std::vector<std::string> log() const { return world_->Log(); }

  e2e::World::CallResult call(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TA_GOCLIENT, "127.0.0.1:65302"};
    argv.insert(argv.end(), args.begin(), args.end());
    return world_->Run(argv, "goclient");
  }

  static std::string pki_;
  std::unique_ptr<e2e::World> world_;
};
std::string AgentWorld::pki_;

std::vector<std::string> without(std::vector<std::string> lines, const std::string& drop) {
  std::erase(lines, drop);
  return lines;
}

TEST_F(AgentWorld, FullStartRegistersAndStoresTheChangedOptIn) {
  ASSERT_NO_FATAL_FAILURE(startPeers(true, {https::Step::Respond(200, R"({"opt-in":"yes"})")}));
  startAgent();
  ASSERT_NO_FATAL_FAILURE(waitStarted());

  const std::string record = std::string("{Name:SRV1 Host:srv1.corp.test:8000 GUID:") + kGuid + "}";
  EXPECT_EQ(without(log(), kRpcLine), (std::vector<std::string>{
                                          "ldap admin bind succeeded",
                                          "Attribute telemetry-server-info not found, ctx CN=SRV1,OU=sales,O=corp",
                                          "Telemetry server cn=TS1,ou=sales,o=corp",
                                          "Telemetry server ts.corp.test",
                                          "Telemetry server ts.corp.test:19000",
                                          "Registered agent with telemetry server : " + record,
                                          "Opt-in information is set to yes",
                                          kStarted,
                                      }));
  EXPECT_EQ(LogLines(agent().stderrText()),
            (std::vector<std::string>{std::string("telemetry-agent ") + TA_VERSION + " starting",
                                      "Adding file /etc/opt/ostrel/certs/ca.pem to caCertPool in agent client ",
                                      "yavServerDNS srv1.corp.test",
                                      "yav server dns name from cert is srv1.corp.test"}));
  auto requests = server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v1/telemetry/register");
  EXPECT_EQ(requests[0].proto, "HTTP/1.1");
  EXPECT_EQ(requests[0].client_cert_cn, "srv1.corp.test");
  EXPECT_EQ(requests[0].header("Content-Type"), std::vector<std::string>{"application/json"});
  const std::string body = std::string(R"({"name":"SRV1","host":"srv1.corp.test:8000","guid":")") + kGuid + "\"}";
  EXPECT_EQ(requests[0].body(), body);
  EXPECT_EQ(requests[0].header("Content-Length"), std::vector<std::string>{std::to_string(body.size())});
  EXPECT_EQ(root().read(kConf), ConfBytes("yes"));

  agent().signal(SIGTERM);
  int st = agent().wait(10s);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(log().back(), "Shutting down Telemetry agent");
}

TEST_F(AgentWorld, EqualOptInAnswerLeavesTheFileUntouched) {
  const std::string stored = std::string(R"({"OPT-IN":"yes","guid":")") + kGuid + R"(","other":1})";
  root().write(kConf, stored);
  struct stat before {};
  ::stat(kConf, &before);
  ASSERT_NO_FATAL_FAILURE(startPeers(true, {https::Step::Respond(200, R"({"opt-in":"yes"})")}));
  startAgent();
  ASSERT_NO_FATAL_FAILURE(waitStarted());
  EXPECT_EQ(root().read(kConf), stored);
  struct stat after {};
  ::stat(kConf, &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  for (const auto& line : log()) EXPECT_EQ(line.find("Opt-in information"), std::string::npos) << line;
  agent().signal(SIGINT);
  int st = agent().wait(10s);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(AgentWorld, GoCallerCollectsTelemetryAndReportsANewPort) {
  ASSERT_NO_FATAL_FAILURE(startPeers(true, {https::Step::Respond(200, R"({"opt-in":"no"})")}));
  startAgent();
  ASSERT_NO_FATAL_FAILURE(waitStarted());

  root().write(std::string(kSpool) + "a.json", "{\n  \"YAVService\": \"svc\",\n  \"timestamp\": 1,\n  \"note\": \"<b>\"\n}");
  root().write(std::string(kSpool) + "bad.json", "[1]");
  auto got = call({"get"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(got.out, m, std::regex(R"re("JsonBytes":"(.*)"\})re"))) << got.out;
  EXPECT_NE(got.out.find(R"("Err":false,"HttpErrorCode":"","HttpOrigErrNil":true,"HttpErrorMessage":"","HttpRespCode":200)"),
            std::string::npos)
      << got.out;
  // The document, as the Go caller received it (JSON-escaped once more by the client's printing).
  const std::string doc = m[1];
  EXPECT_TRUE(std::regex_match(
      doc, std::regex(std::string(R"re(\{\\n    \\"ServerGUID\\": \\")re") + kGuid +
                      R"re(\\",\\n    \\"Timestamp\\": \\"[^"]+ m=\+[0-9.]+\\",\\n    \\"Telemetry\\": \[\\n        \{\\n            \\"ServiceTelemetryInfo\\": \{\\n                \\"YAVService\\": \\"svc\\",\\n                \\"timestamp\\": 1,\\n                \\"note\\": \\"\\\\u003cb\\\\u003e\\"\\n            \}\\n        \}\\n    \]\\n\})re")))
      << doc;
  EXPECT_TRUE(std::filesystem::is_empty(kSpool));

  auto empty = call({"get"});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_NE(empty.out.find(R"("HttpRespCode":200,"JsonBytes":"")"), std::string::npos) << empty.out;

  auto port = call({"port", "8001"});
  ASSERT_EQ(port.exit_code, 0) << port.err;
  EXPECT_EQ(port.out,
            R"({"Err":false,"HttpErrorCode":"","HttpOrigErrNil":true,"HttpErrorMessage":"","HttpRespCode":0,"JsonBytes":""})"
            "\n");
  auto again = call({"port", "8001"});
  ASSERT_EQ(again.exit_code, 0);
  auto requests = server().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body(), std::string(R"({"name":"SRV1","host":"srv1.corp.test:8001","guid":")") + kGuid + "\"}");
  auto lines = log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "agent config - {Asi:{AgtPort:8001}}"), 2);
}

TEST_F(AgentWorld, OptInCallsOverlappingStartupsOwnWriteNeverTearTheFile) {
  // Three 503s keep start-up in registration for about three seconds while callers are served.
  ASSERT_NO_FATAL_FAILURE(startPeers(true, {https::Step::Respond(503), https::Step::Respond(503), https::Step::Respond(503),
                    https::Step::Respond(200, R"({"opt-in":"server"})")}));
  startAgent();
  ASSERT_TRUE(e2e::WaitForLogLine(kLog, kRpcLine, 60s)) << root().read(kLog);
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    std::regex whole("\\{\n \"opt-in\": \"[a-z0-9-]*\",\n \"guid\": \"" + std::string(kGuid) + "\"\n\\}");
    while (!done) {
      if (!std::regex_match(root().read(kConf), whole)) ++bad_reads;
    }
  });
  auto started = [this] {
    auto lines = log();
    return std::find(lines.begin(), lines.end(), kStarted) != lines.end();
  };
  int bursts = 0;
  while (!started() && bursts < 100) {
    auto r = call({"optin-burst", "20", "rpc-"});
    ASSERT_EQ(r.out, "{\"failures\":0}\n") << r.err;
    ++bursts;
  }
  ASSERT_TRUE(e2e::WaitForLogLine(kLog, kStarted, 60s));
  auto last = call({"optin", "final"});
  ASSERT_EQ(last.exit_code, 0) << last.err;
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_GT(bursts, 0);
  EXPECT_EQ(root().read(kConf), ConfBytes("final"));
  auto lines = log();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Opt-in information is set to server"), lines.end());
}

TEST_F(AgentWorld, NoMarkStoresOptInNoBeforeThePauseAndSigtermEndsThePause) {
  root().write(kConf, ConfBytes("yes"));
  ASSERT_NO_FATAL_FAILURE(startPeers(false, {https::Step::Respond(200, R"({"opt-in":"yes"})")}));
  startAgent();
  ASSERT_TRUE(e2e::WaitForLogLine(kLog, "Unable to fetch Telemetry configuration, going to sleep for 120 seconds.", 60s))
      << root().read(kLog);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "ldap admin bind succeeded",
                       "Attribute telemetry-server-info not found, ctx CN=SRV1,OU=sales,O=corp",
                       "Attribute telemetry-server-info not found, ctx OU=sales,O=corp",
                       "Attribute telemetry-server-info not found, ctx O=corp",
                       "Attribute telemetry-server-info not found, setting opt-in information to \"no\"",
                       "Unable to fetch Telemetry configuration, going to sleep for 120 seconds.",
                   }));
  EXPECT_EQ(root().read(kConf), ConfBytes("no"));
  auto before = log();
  agent().signal(SIGTERM);
  int st = agent().wait(10s);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
  EXPECT_EQ(log(), before);
  EXPECT_TRUE(server().Requests().empty());
}

TEST_F(AgentWorld, RegistrationAnswered404EndsWith32) {
  ASSERT_NO_FATAL_FAILURE(startPeers(true, {https::Step::Respond(404, "<html><body>no such endpoint</body></html>")}));
  startAgent();
  int st = agent().wait(60s);
  ASSERT_TRUE(WIFEXITED(st)) << root().read(kLog);
  EXPECT_EQ(WEXITSTATUS(st), 32);
  auto lines = without(log(), kRpcLine);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "Telemetry responded with error while registering agent SRV1: status code = 404, error = "
            "<html><body>no such endpoint</body></html>");
  EXPECT_EQ(lines.back(), "Cannot register to telemetry server. Exiting.");
  EXPECT_EQ(server().Requests().size(), 1u);
  EXPECT_EQ(root().read(kConf), ConfBytes("no"));
}

}  // namespace
