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

#include "https_test_server.h"
#include "tests/e2e/sandbox.h"
#include "tests/fixtures/slapd/slapd_fixture.h"

namespace {

using namespace std::chrono_literals;
using e2e::AgentRoot;
using e2e::LogLines;
using e2e::Process;
namespace https = tafixture::https;

constexpr const char* kLog = "/var/opt/ostrel/log/telemetry/agent.log";
constexpr const char* kConf = "/etc/opt/ostrel/telemetry/config/telemetry.json";
constexpr const char* kPortFile = "/etc/opt/ostrel/coreagent/.configipc.conf";
constexpr const char* kSpool = "/var/opt/ostrel/telemetry/data/";
constexpr const char* kGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kRpcLine = "Starting RPC server in port no 65302";
constexpr const char* kStarted = "Agent started Successfully";

std::string confBytes(const std::string& opt_in, const std::string& guid = kGuid) {
  return "{\n \"opt-in\": \"" + opt_in + "\",\n \"guid\": \"" + guid + "\"\n}";
}

std::string corpLdif(bool with_mark) {
  std::string ldif = "dn: o=corp\nobjectClass: organization\no: corp\n\n";
  ldif += "dn: ou=sales,o=corp\nobjectClass: organizationalUnit\n";
  if (with_mark) ldif += "objectClass: telemetryContainer\ntelemetry-server-info: cn=TS1,ou=sales,o=corp\n";
  ldif += "ou: sales\n\n";
  ldif += "dn: cn=TS1,ou=sales,o=corp\nobjectClass: KLBServer\ncn: TS1\nnetworkAddress: 13#ldap://ts.corp.test:389\n\n";
  ldif += "dn: cn=SRV1,ou=sales,o=corp\nobjectClass: KLBServer\ncn: SRV1\n\n";
  return ldif;
}

struct CallResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// One machine: the agent's folders, its directory and its telemetry server.
class AgentWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = "/tmp/ta_e2e_pki." + std::to_string(::getpid());
    std::string cmd = std::string(TA_MAKE_CERTS) + " " + pki_ + " SRV1 ts.corp.test srv1.corp.test";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(pki_); }

  void SetUp() override {
    root_ = std::make_unique<AgentRoot>();
    root_->trustSystemWide(pki_ + "/ca.pem");
    root_->addHost("SRV1");
    root_->addHost("ts.corp.test");
    root_->write("/etc/opt/ostrel/certs/ca.pem", https::ReadWhole(pki_ + "/ca.pem"));
    root_->write("/etc/ssl/servercerts/servercert.pem", https::ReadWhole(pki_ + "/agent.pem"));
    root_->write("/etc/ssl/servercerts/serverkey.pem", https::ReadWhole(pki_ + "/agent.key"), 0600);
    root_->write("/etc/opt/ostrel/Arvelo/conf/vtq.conf",
                 "vtq.server-name=SRV1\nvtq.server-context=OU=sales.O=corp\nbase.tree-name=CORP-TREE\n");
    root_->write("/opt/ostrel/proxymgmt/bin/tarnwick",
                 "#!/bin/sh\ncat >/dev/null\ncase \"$1\" in\n  username) echo 'cn=admin,o=corp' ;;\n"
                 "  password) echo 'secret' ;;\n  *) exit 2 ;;\nesac\n",
                 0755);
    root_->write(kConf, confBytes("no"));
    root_->write(kPortFile, R"({"Asi":{"agtport":"8000"}})");
  }

  void TearDown() override {
    agent_.reset();
    server_.reset();
    slapd_.reset();
    root_.reset();
  }

  void startPeers(bool with_mark, std::vector<https::Step> script) {
    auto slapd = slapd_fixture::Slapd::Start({.dir = root_->scratch() + "/slapd",
                                             .ports = {389},
                                             .pki = slapd_fixture::Pki{pki_ + "/ca.pem", pki_ + "/directory.pem",
                                                                       pki_ + "/directory.key"},
                                             .databases = {{"o=corp", corpLdif(with_mark)}}});
    ASSERT_TRUE(slapd) << slapd.error().text();
    slapd_ = std::move(*slapd);
    server_ = std::make_unique<https::HttpsTestServer>(https::ServerOptions{
        .cert = pki_ + "/telemetry.pem", .key = pki_ + "/telemetry.key", .client_ca = pki_ + "/ca.pem",
        .address = "127.0.0.1:19000"});
    server_->Script(script);
  }

  void startAgent() { agent_ = std::make_unique<Process>(std::vector<std::string>{e2e::AgentBinary()}, root_->scratch(), "agent"); }

  void waitStarted() {
    ASSERT_TRUE(e2e::WaitForLogLine(kLog, kStarted, 60s)) << root_->read(kLog) << agent_->stderrText();
    ASSERT_TRUE(e2e::WaitForLogLine(kLog, kRpcLine, 30s));
  }

  std::vector<std::string> log() const { return LogLines(root_->read(kLog)); }

  CallResult call(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TA_GOCLIENT, "127.0.0.1:65302"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process client(argv, root_->scratch(), "goclient");
    int st = client.wait(60s);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, client.stdoutText(), client.stderrText()};
  }

  static std::string pki_;
  std::unique_ptr<AgentRoot> root_;
  std::unique_ptr<slapd_fixture::Slapd> slapd_;
  std::unique_ptr<https::HttpsTestServer> server_;
  std::unique_ptr<Process> agent_;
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
  EXPECT_EQ(LogLines(agent_->stderrText()),
            (std::vector<std::string>{"Adding file /etc/opt/ostrel/certs/ca.pem to caCertPool in agent client ",
                                      "yavServerDNS srv1.corp.test",
                                      "yav server dns name from cert is srv1.corp.test"}));
  auto requests = server_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v1/telemetry/register");
  EXPECT_EQ(requests[0].proto, "HTTP/1.1");
  EXPECT_EQ(requests[0].client_cert_cn, "srv1.corp.test");
  EXPECT_EQ(requests[0].header("Content-Type"), std::vector<std::string>{"application/json"});
  const std::string body = std::string(R"({"name":"SRV1","host":"srv1.corp.test:8000","guid":")") + kGuid + "\"}";
  EXPECT_EQ(requests[0].body(), body);
  EXPECT_EQ(requests[0].header("Content-Length"), std::vector<std::string>{std::to_string(body.size())});
  EXPECT_EQ(root_->read(kConf), confBytes("yes"));

  agent_->signal(SIGTERM);
  int st = agent_->wait(10s);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(log().back(), "Shutting down Telemetry agent");
}

TEST_F(AgentWorld, EqualOptInAnswerLeavesTheFileUntouched) {
  const std::string stored = std::string(R"({"OPT-IN":"yes","guid":")") + kGuid + R"(","other":1})";
  root_->write(kConf, stored);
  struct stat before {};
  ::stat(kConf, &before);
  ASSERT_NO_FATAL_FAILURE(startPeers(true, {https::Step::Respond(200, R"({"opt-in":"yes"})")}));
  startAgent();
  ASSERT_NO_FATAL_FAILURE(waitStarted());
  EXPECT_EQ(root_->read(kConf), stored);
  struct stat after {};
  ::stat(kConf, &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  for (const auto& line : log()) EXPECT_EQ(line.find("Opt-in information"), std::string::npos) << line;
  agent_->signal(SIGINT);
  int st = agent_->wait(10s);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(AgentWorld, GoCallerCollectsTelemetryAndReportsANewPort) {
  ASSERT_NO_FATAL_FAILURE(startPeers(true, {https::Step::Respond(200, R"({"opt-in":"no"})")}));
  startAgent();
  ASSERT_NO_FATAL_FAILURE(waitStarted());

  root_->write(std::string(kSpool) + "a.json", "{\n  \"YAVService\": \"svc\",\n  \"timestamp\": 1,\n  \"note\": \"<b>\"\n}");
  root_->write(std::string(kSpool) + "bad.json", "[1]");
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
  auto requests = server_->Requests();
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
  ASSERT_TRUE(e2e::WaitForLogLine(kLog, kRpcLine, 60s)) << root_->read(kLog);
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    std::regex whole("\\{\n \"opt-in\": \"[a-z0-9-]*\",\n \"guid\": \"" + std::string(kGuid) + "\"\n\\}");
    while (!done) {
      if (!std::regex_match(root_->read(kConf), whole)) ++bad_reads;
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
  EXPECT_EQ(root_->read(kConf), confBytes("final"));
  auto lines = log();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Opt-in information is set to server"), lines.end());
}

TEST_F(AgentWorld, NoMarkStoresOptInNoBeforeThePauseAndSigtermEndsThePause) {
  root_->write(kConf, confBytes("yes"));
  ASSERT_NO_FATAL_FAILURE(startPeers(false, {https::Step::Respond(200, R"({"opt-in":"yes"})")}));
  startAgent();
  ASSERT_TRUE(e2e::WaitForLogLine(kLog, "Unable to fetch Telemetry configuration, going to sleep for 120 seconds.", 60s))
      << root_->read(kLog);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "ldap admin bind succeeded",
                       "Attribute telemetry-server-info not found, ctx CN=SRV1,OU=sales,O=corp",
                       "Attribute telemetry-server-info not found, ctx OU=sales,O=corp",
                       "Attribute telemetry-server-info not found, ctx O=corp",
                       "Attribute telemetry-server-info not found, setting opt-in information to \"no\"",
                       "Unable to fetch Telemetry configuration, going to sleep for 120 seconds.",
                   }));
  EXPECT_EQ(root_->read(kConf), confBytes("no"));
  auto before = log();
  agent_->signal(SIGTERM);
  int st = agent_->wait(10s);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
  EXPECT_EQ(log(), before);
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(AgentWorld, RegistrationAnswered404EndsWith32) {
  ASSERT_NO_FATAL_FAILURE(startPeers(true, {https::Step::Respond(404, "<html><body>no such endpoint</body></html>")}));
  startAgent();
  int st = agent_->wait(60s);
  ASSERT_TRUE(WIFEXITED(st)) << root_->read(kLog);
  EXPECT_EQ(WEXITSTATUS(st), 32);
  auto lines = without(log(), kRpcLine);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "Telemetry responded with error while registering agent SRV1: status code = 404, error = "
            "<html><body>no such endpoint</body></html>");
  EXPECT_EQ(lines.back(), "Cannot register to telemetry server. Exiting.");
  EXPECT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(root_->read(kConf), confBytes("no"));
}

}  // namespace
