// The whole daemon against a real directory (slapd, StartTLS), a real telemetry server (HTTPS
// with client-certificate checks) and real Go RPC callers, inside private namespaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>

#include "platform/json/json.h"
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
constexpr const char* kClaims = "/var/opt/ostrel/telemetry/claimed/";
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

size_t Count(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Files claimed in every claim folder.
size_t Claimed() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(kClaims, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    n += Count(it->path().string());
  }
  return n;
}

// A call's claims are settled (removed, or put back) once the agent sees its caller has read the
// reply, a little after the caller has it.
void WaitForClaimsSettled() {
  for (int i = 0; i < 3000 && Claimed() > 0; ++i) std::this_thread::sleep_for(10ms);
}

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

  // The TLS, directory and crypto libraries were loaded by the network steps' helper alone.
  std::ifstream maps("/proc/" + std::to_string(agent().pid()) + "/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  ASSERT_NE(mapped.find("libc.so"), std::string::npos);
  for (const char* lib : {"libssl", "libcrypto", "libcurl", "libldap", "libgnutls"}) {
    EXPECT_EQ(mapped.find(lib), std::string::npos) << lib;
  }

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
  // Finished a minute ago: an invalid file written just now may still be being written, and waits.
  const struct timespec old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (std::string(kSpool) + "bad.json").c_str(), old, 0), 0);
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
  EXPECT_EQ(Count(kSpool), 0u);
  WaitForClaimsSettled();
  EXPECT_EQ(Claimed(), 0u);
  EXPECT_LE(Count(kClaims), 2u);  // emptied claim folders kept for reuse, two at most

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
  EXPECT_EQ(requests[1].client_cert_cn, "srv1.corp.test");
  auto lines = log();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "agent config - {Asi:{AgtPort:8001}}"), 2);
  // The registration's client set-up is not logged again.
  for (const auto& line : lines) EXPECT_FALSE(line.starts_with("Adding file") || line.starts_with("yav")) << line;
}

// Callers' values that are no port, or that try to forge log lines: nothing is registered, each
// call leaves exactly its own line, and the opt-in is stored as sent.
TEST_F(AgentWorld, BadPortsRegisterNothingAndForgedValuesStayOnTheirLine) {
  ASSERT_NO_FATAL_FAILURE(startPeers(true, {https::Step::Respond(200, R"({"opt-in":"no"})")}));
  startAgent();
  ASSERT_NO_FATAL_FAILURE(waitStarted());
  const std::string forged = std::string("\n") + "2026/12/15 10:00:00 " + kStarted;
  struct Case {
    const char* method;
    std::string value;
    std::string line;
  } cases[] = {
      {"port", "abc", "agent config - {Asi:{AgtPort:abc}}"},
      {"port", "0", "agent config - {Asi:{AgtPort:0}}"},
      {"port", "65536", "agent config - {Asi:{AgtPort:65536}}"},
      {"port", "8001" + forged, R"(agent config - {Asi:{AgtPort:8001\n2026/12/15 10:00:00 Agent started Successfully}})"},
      // As long as a request may be: the line keeps its start.
      {"port", std::string(60 << 10, '9'), "agent config - {Asi:{AgtPort:" + std::string(1024, '9') + "...[cut, 61440 bytes]}}"},
      {"optin", "yes" + forged, R"(Received the OptIn change request : {yes\n2026/12/15 10:00:00 Agent started Successfully})"},
  };
  const size_t before = log().size();
  std::vector<std::string> want;
  for (const auto& c : cases) {
    auto r = call({c.method, c.value});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    want.push_back(c.line);
  }
  auto lines = log();
  ASSERT_GE(lines.size(), before);
  EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), want);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kStarted), 1);
  EXPECT_EQ(server().Requests().size(), 1u);  // start-up's registration alone
  // JSON's escape in the file: the value is kept whole.
  EXPECT_EQ(root().read(kConf), ConfBytes(R"(yes\n2026/12/15 10:00:00 Agent started Successfully)"));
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

// Registration runs in a helper process; it ends with the daemon and sends nothing after it.
TEST_F(AgentWorld, AStepInProgressEndsWithTheDaemon) {
  ASSERT_NO_FATAL_FAILURE(startPeers(true, std::vector<https::Step>(7, https::Step::Respond(503))));
  startAgent();
  for (int i = 0; i < 600 && server().Requests().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(server().Requests().empty()) << root().read(kLog);
  agent().signal(SIGKILL);
  (void)agent().wait(10s);
  const size_t at_kill = server().Requests().size();
  // A surviving helper would send one more every second until its retries ran out.
  std::this_thread::sleep_for(3500ms);
  EXPECT_LE(server().Requests().size(), at_kill + 1);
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

// ---- Nothing lost: faults around a collection, with the real Go caller ----

// Spool file i: a document that names itself, padded to about pad bytes.
std::string SpoolDoc(int i, size_t pad) {
  return "{\"YAVService\": \"svc\", \"timestamp\": " + std::to_string(i) + ", \"id\": " + std::to_string(i) +
         ", \"pad\": \"" + std::string(pad, 'x') + "\"}";
}

void FillSpool(AgentRoot& root, int n, size_t pad) {
  for (int i = 0; i < n; ++i) {
    std::string name(kSpool);
    name.append("f").append(std::to_string(i)).append(".json");
    root.write(name, SpoolDoc(i, pad));
  }
}

// The ids of a delivered document, in order.
std::vector<int> Ids(const std::string& doc) {
  std::vector<int> ids;
  static const std::regex id(R"("id": ([0-9]+))");
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), id); it != std::sregex_iterator(); ++it) {
    ids.push_back(std::stoi((*it)[1]));
  }
  return ids;
}

class Collection : public AgentWorld {
 protected:
  // One call that saves the document; its ids, or nullopt when the call failed.
  std::optional<std::vector<int>> get() {
    const std::string doc = root().scratch() + "/doc.json";
    std::filesystem::remove(doc);
    auto r = call({"get-to", doc});
    if (r.exit_code != 0) return std::nullopt;
    std::ifstream in(doc, std::ios::binary);
    return Ids(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // One call's document, empty when the call failed.
  std::string getDoc() {
    const std::string doc = root().scratch() + "/doc.json";
    std::filesystem::remove(doc);
    if (call({"get-to", doc}).exit_code != 0) return {};
    std::ifstream in(doc, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void waitRpcLines(size_t n) {
    for (int i = 0; i < 600; ++i) {
      auto lines = log();
      if (size_t(std::count(lines.begin(), lines.end(), kRpcLine)) >= n) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the agent did not start serving again";
  }
};

TEST_F(Collection, CallerGoneBeforeItHasTheWholeReplyLosesNothing) {
  ASSERT_NO_FATAL_FAILURE(startPeers(true, {https::Step::Respond(200, R"({"opt-in":"no"})")}));
  startAgent();
  ASSERT_NO_FATAL_FAILURE(waitStarted());
  // 2,000 files of 16 KB: a reply far larger than what the kernels buffer between the two.
  constexpr int kFiles = 2000;
  struct Case {
    const char* name;
    const char* read_bytes;
  } cases[] = {{"killed before reading", "0"}, {"killed after reading part of the reply", "4000000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FillSpool(root(), kFiles, 16 * 1024);
    auto gone = call({"get-then-die", c.read_bytes});
    EXPECT_EQ(gone.exit_code, -1) << gone.err;  // killed by its own hand
    // Calls do not wait for the dead caller's collection: its files come back once the agent
    // has noticed, and the next calls deliver them.
    std::vector<int> sorted;
    for (int i = 0; i < 60 && sorted.size() < size_t(kFiles); ++i) {
      auto ids = get();
      ASSERT_TRUE(ids);
      sorted.insert(sorted.end(), ids->begin(), ids->end());
      if (sorted.size() < size_t(kFiles)) std::this_thread::sleep_for(500ms);
    }
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> all(kFiles);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(sorted, all);  // every file, once
    WaitForClaimsSettled();   // the last delivering call's removal follows its caller's read
    EXPECT_EQ(Count(kSpool), 0u);
    EXPECT_EQ(Claimed(), 0u);
    EXPECT_LE(Count(kClaims), 2u);  // emptied claim folders kept for reuse, two at most
  }
}

TEST_F(Collection, OverlappingGoCallersGetEachFileOnce) {
  ASSERT_NO_FATAL_FAILURE(startPeers(true, {https::Step::Respond(200, R"({"opt-in":"no"})")}));
  startAgent();
  ASSERT_NO_FATAL_FAILURE(waitStarted());
  constexpr int kFiles = 3000;
  constexpr int kCallers = 6;
  FillSpool(root(), kFiles, 100);
  const std::string prefix = root().scratch() + "/burst";
  auto r = call({"get-burst", std::to_string(kCallers), prefix});
  ASSERT_EQ(r.out, "{\"failures\":0}\n") << r.err;
  std::vector<int> ids;
  for (int i = 0; i < kCallers; ++i) {
    std::ifstream in(prefix + std::to_string(i), std::ios::binary);
    for (int id : Ids(std::string(std::istreambuf_iterator<char>(in), {}))) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<int> all(kFiles);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(ids, all);
  EXPECT_EQ(Count(kSpool), 0u);
  WaitForClaimsSettled();
  EXPECT_EQ(Claimed(), 0u);
  EXPECT_LE(Count(kClaims), 2u);
}

long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

TEST_F(Collection, NestingBombAndHugeFileStayAndCostAtMostTheBound) {
  ASSERT_NO_FATAL_FAILURE(startPeers(true, {https::Step::Respond(200, R"({"opt-in":"no"})")}));
  startAgent();
  ASSERT_NO_FATAL_FAILURE(waitStarted());
  // 120 KB nested 9,990 levels deep with a long array inside: about 2.4 GB laid out.
  std::string bomb = "{\"deep\": " + std::string(9990, '[');
  for (int i = 0; i < 50000; ++i) bomb += "1,";
  bomb.back() = ']';
  bomb += std::string(9989, ']') + "}";
  root().write(std::string(kSpool) + "bomb.json", bomb);
  root().write(std::string(kSpool) + "huge.json", "");
  ASSERT_EQ(::truncate((std::string(kSpool) + "huge.json").c_str(), off_t{100} << 30), 0);
  FillSpool(root(), 5, 100);
  const long idle = StatusKiB(agent().pid(), "VmRSS:");
  std::multiset<int> delivered;
  for (int call = 0; call < 4 && Count(kSpool) > 3; ++call) {
    auto ids = get();
    ASSERT_TRUE(ids);
    delivered.insert(ids->begin(), ids->end());
    WaitForClaimsSettled();
  }
  const long peak = StatusKiB(agent().pid(), "VmHWM:");
  EXPECT_EQ(delivered, (std::multiset<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(std::filesystem::exists(std::string(kSpool) + "bomb.json"));
  EXPECT_TRUE(std::filesystem::exists(std::string(kSpool) + "huge.json"));
  // The bomb is measured, not laid out in memory, before it is found too large: memory stays
  // flat rather than growing to the bound (the log lines below show it was read and refused).
  EXPECT_LE(size_t(peak - idle) * 1024, size_t{64} << 20) << "the bomb was laid out in memory";
  for (const char* name : {"bomb.json", "huge.json"}) {
    const std::string line = std::string("Error while reading the json file : ") + kSpool + name + ", err: ";
    auto lines = log();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(line); }))
        << name;
  }
}

TEST_F(Collection, AgentKilledMidCollectionLosesNothing) {
  std::vector<https::Step> script(3, https::Step::Respond(200, R"({"opt-in":"no"})"));
  ASSERT_NO_FATAL_FAILURE(startPeers(true, script));
  startAgent();
  ASSERT_NO_FATAL_FAILURE(waitStarted());
  constexpr int kFiles = 3000;
  size_t starts = 1;
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
    FillSpool(root(), kFiles, 200);
    const std::string first_doc = root().scratch() + "/first.json";
    std::filesystem::remove(first_doc);
    Process caller({TA_GOCLIENT, "127.0.0.1:65302", "get-to", first_doc}, root().scratch(), "caller");
    // Stop the agent while it claims files, if the poll catches it there; any moment will do.
    for (int i = 0; i < 20000 && Claimed() < kFiles / 3 && caller.running(); ++i) {
    }
    agent().signal(sig);
    ASSERT_NE(agent().wait(10s), -1);
    caller.wait(30s);
    std::multiset<int> before;  // what the caller had before the agent died
    if (std::ifstream in(first_doc, std::ios::binary); in) {
      for (int id : Ids(std::string(std::istreambuf_iterator<char>(in), {}))) before.insert(id);
    }
    startAgent();
    ASSERT_NO_FATAL_FAILURE(waitRpcLines(++starts));
    std::multiset<int> after;
    for (int call = 0; call < 5; ++call) {
      auto ids = get();
      ASSERT_TRUE(ids);
      if (ids->empty()) break;
      after.insert(ids->begin(), ids->end());
    }
    for (int id = 0; id < kFiles; ++id) {
      EXPECT_EQ(before.count(id) + after.count(id) >= 1, true) << "lost " << id;
      EXPECT_LE(after.count(id), 1u) << id;
      EXPECT_LE(before.count(id), 1u) << id;
    }
    EXPECT_EQ(Count(kSpool), 0u);
    // The last call's files are removed a little after its caller has the reply, which may be
    // after the empty call that ended the loop.
    WaitForClaimsSettled();
    EXPECT_EQ(Claimed(), 0u);
  }
}


// Whatever a producer names its files, or puts in the spool under the claim place's name, calls
// deliver the other files.
TEST_F(Collection, NoNameInTheSpoolStopsACollection) {
  ASSERT_NO_FATAL_FAILURE(startPeers(true, {https::Step::Respond(200, R"({"opt-in":"no"})")}));
  startAgent();
  ASSERT_NO_FATAL_FAILURE(waitStarted());
  const std::string spool = kSpool;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"file", [&](const std::string& p) { root().write(p, SpoolDoc(1000, 1)); }},
      {"empty folder", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"another user's folder",
       [](const std::string& p) {
         std::filesystem::create_directory(p);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       }},
      {"link", [&](const std::string& p) { std::filesystem::create_directory_symlink(root().scratch(), p); }},
  };
  int next = 0;
  for (const char* name : {".claimed", "claimed"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " named " + name);
      std::filesystem::remove_all(spool + name);
      c.make(spool + name);
      for (int i = 0; i < 2; ++i, ++next) {
        root().write(spool + "f" + std::to_string(next) + ".json", SpoolDoc(next, 10));
        auto ids = get();
        ASSERT_TRUE(ids);
        EXPECT_NE(std::find(ids->begin(), ids->end(), next), ids->end());
        EXPECT_FALSE(std::filesystem::exists(spool + "f" + std::to_string(next) + ".json"));
      }
      std::filesystem::remove_all(spool + name);
    }
  }
}

// A caller reading a large reply slowly holds up no other: a second caller with other files
// waiting is answered with them, and an opt-in call too, while the first still reads.
TEST_F(Collection, ASlowReaderHoldsUpNoOtherCaller) {
  ASSERT_NO_FATAL_FAILURE(startPeers(true, {https::Step::Respond(200, R"({"opt-in":"no"})")}));
  startAgent();
  ASSERT_NO_FATAL_FAILURE(waitStarted());
  constexpr int kLarge = 40;  // 40 files of 1 MB: a 40 MB reply
  FillSpool(root(), kLarge, 1 << 20);
  Process slow({TA_GOCLIENT, "127.0.0.1:65302", "get-slow", std::to_string(64 << 10)}, root().scratch(), "slow");
  // The slow call has claimed its files once the spool folder is empty.
  for (int i = 0; i < 600 && Count(kSpool) > 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(Count(kSpool), 0u);
  for (int i = kLarge; i < kLarge + 5; ++i) root().write(std::string(kSpool) + "f" + std::to_string(i) + ".json", SpoolDoc(i, 10));
  // Each answered long before the slow reader could be done (about ten minutes).
  auto ids = get();
  ASSERT_TRUE(ids) << "the second caller was not answered";
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<int>{40, 41, 42, 43, 44}));
  auto optin = call({"optin", "yes"});
  EXPECT_EQ(optin.exit_code, 0) << optin.err;
  EXPECT_TRUE(slow.running()) << "the slow reader ended early: " << slow.stderrText();
  // The slow caller goes away: its files come back, and are delivered once.
  slow.signal(SIGKILL);
  slow.wait(10s);
  std::multiset<int> after;
  for (int i = 0; i < 60 && after.size() < size_t(kLarge); ++i) {
    auto more = get();
    ASSERT_TRUE(more);
    after.insert(more->begin(), more->end());
    if (more->empty()) std::this_thread::sleep_for(1s);  // the agent notices the caller is gone
  }
  std::multiset<int> all;
  for (int i = 0; i < kLarge; ++i) all.insert(i);
  EXPECT_EQ(after, all);
}

// ---- Producers, mounts and bounds, with the real Go caller ----

// The ids of a large document, found without a regular expression.
std::vector<int> FastIds(const std::string& doc) {
  std::vector<int> ids;
  constexpr std::string_view kId = "\"id\": ";
  for (size_t at = doc.find(kId); at != std::string::npos; at = doc.find(kId, at + kId.size())) {
    ids.push_back(std::atoi(doc.c_str() + at + kId.size()));
  }
  return ids;
}

void WriteInSteps(int fd, const std::string& doc, int steps, std::chrono::milliseconds pause) {
  const size_t step = doc.size() / size_t(steps) + 1;
  for (size_t at = 0; at < doc.size(); at += step) {
    if (at > 0) std::this_thread::sleep_for(pause);
    (void)!::write(fd, doc.data() + at, std::min(step, doc.size() - at));
  }
}

// Four ways producers write, all at once for a minute beside a caller every 100 ms: every
// document is delivered exactly once. A producer renaming versions over one name loses only what
// it overwrote itself before anyone had claimed it, which it sees (the name still held its last).
TEST_F(Collection, ProducersThatWriteInStepsLoseNothing) {
  ASSERT_NO_FATAL_FAILURE(startPeers(true, {https::Step::Respond(200, R"({"opt-in":"no"})")}));
  startAgent();
  ASSERT_NO_FATAL_FAILURE(waitStarted());
  const std::string spool = kSpool;
  const std::string beside = "/var/opt/ostrel/telemetry/beside/";
  std::filesystem::create_directory(beside);
  enum Kind { kInPlace, kTempInside, kBesideRenamedIn, kRenamedOverOneName, kKinds };
  struct Producer {
    const char* name;
    std::function<void(int id, const std::string& doc)> write;
  };
  std::mutex mu;
  std::set<int> overwritten;  // guarded by mu
  ino_t last = 0;             // the renaming producer's own
  const Producer producers[kKinds] = {
      {"in place, in three steps",
       [&](int id, const std::string& doc) {
         const int fd = ::open((spool + "a" + std::to_string(id) + ".json").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
         WriteInSteps(fd, doc, 3, 2ms);
         ::close(fd);
       }},
      {"a temporary file inside the spool, then renamed",
       [&](int id, const std::string& doc) {
         const std::string tmp = spool + ".b" + std::to_string(id) + ".tmp";
         const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
         WriteInSteps(fd, doc, 3, 2ms);
         ::close(fd);
         (void)::rename(tmp.c_str(), (spool + "b" + std::to_string(id) + ".json").c_str());  // ENOENT: taken whole
       }},
      {"written beside, renamed in",
       [&](int id, const std::string& doc) {
         const std::string tmp = beside + "c.tmp";
         const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         WriteInSteps(fd, doc, 3, 2ms);
         ::close(fd);
         ::rename(tmp.c_str(), (spool + "c" + std::to_string(id) + ".json").c_str());
       }},
      {"new versions renamed over one name",
       [&](int id, const std::string& doc) {
         const std::string tmp = beside + "d.tmp";
         const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
         WriteInSteps(fd, doc, 3, 2ms);
         struct stat mine {};
         ::fstat(fd, &mine);
         ::close(fd);
         struct stat there {};
         if (::stat((spool + "d.json").c_str(), &there) == 0 && there.st_ino == last) {
           std::lock_guard lock(mu);
           overwritten.insert(id - 1);
         }
         ::rename(tmp.c_str(), (spool + "d.json").c_str());
         last = mine.st_ino;
       }},
  };
  constexpr int kSpan = 1000000;  // ids of producer k are k * kSpan + n
  std::atomic<bool> stop{false};
  std::vector<int> written(kKinds, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < kKinds; ++k) {
    threads.emplace_back([&, k] {
      for (int n = 0; !stop; ++n) {
        const int id = k * kSpan + n;
        producers[k].write(id, SpoolDoc(id, 300));
        written[k] = n + 1;
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  std::multiset<int> delivered;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    auto ids = get();
    ASSERT_TRUE(ids);
    delivered.insert(ids->begin(), ids->end());
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  for (auto& t : threads) t.join();
  for (int i = 0; i < 20 && Count(kSpool) > 0; ++i) {
    auto ids = get();
    ASSERT_TRUE(ids);
    delivered.insert(ids->begin(), ids->end());
    WaitForClaimsSettled();
  }
  EXPECT_EQ(Count(kSpool), 0u);
  for (int k = 0; k < kKinds; ++k) {
    SCOPED_TRACE(producers[k].name);
    int lost = 0, twice = 0;
    for (int n = 0; n < written[k]; ++n) {
      const int id = k * kSpan + n;
      const size_t got = delivered.count(id);
      twice += got > 1;
      lost += got == 0 && !(k == kRenamedOverOneName && overwritten.contains(id));
    }
    EXPECT_EQ(lost, 0) << "of " << written[k];
    EXPECT_EQ(twice, 0) << "of " << written[k];
    EXPECT_GT(written[k], 1000);
  }
}

// One file rewritten in place every 50 ms (the same size, its time put back, so nothing tells
// its versions apart) beside a large backlog: every call delivers the backlog, and every reply
// parses.
TEST_F(Collection, AFileRewrittenInPlaceHoldsUpNoBacklog) {
  ASSERT_NO_FATAL_FAILURE(startPeers(true, {https::Step::Respond(200, R"({"opt-in":"no"})")}));
  startAgent();
  ASSERT_NO_FATAL_FAILURE(waitStarted());
  const std::string hot = std::string(kSpool) + "hot.json";
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int v = 0; !stop; ++v) {
      const std::string doc = SpoolDoc(999999, 1 << 20).replace(80, 1, v % 2 ? "y" : "x");
      struct stat before {};
      const bool existed = ::stat(hot.c_str(), &before) == 0;
      const int fd = ::open(hot.c_str(), O_WRONLY | O_CREAT, 0644);
      (void)!::pwrite(fd, doc.data(), doc.size(), 0);
      if (existed) {
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ::futimens(fd, times);
      }
      ::close(fd);
      std::this_thread::sleep_for(50ms);
    }
  });
  constexpr int kBacklog = 200;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    FillSpool(root(), kBacklog, 100 * 1024);
    const std::string doc = getDoc();
    ASSERT_FALSE(doc.empty());
    EXPECT_TRUE(platform::json::CheckValid(doc)) << "the reply does not parse";
    auto ids = FastIds(doc);
    std::erase(ids, 999999);
    std::sort(ids.begin(), ids.end());
    std::vector<int> all(kBacklog);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(ids, all);
    WaitForClaimsSettled();
  }
  stop = true;
  writer.join();
}

// The spool on a mount of its own (a bind mount of itself, then a tmpfs mounted on it while the
// agent runs): claims cannot reach the claim place, so calls go on without them, said once, and
// every file is delivered once.
TEST_F(Collection, ASpoolOnAMountOfItsOwnIsDelivered) {
  ASSERT_NO_FATAL_FAILURE(startPeers(true, {https::Step::Respond(200, R"({"opt-in":"no"})")}));
  startAgent();
  ASSERT_NO_FATAL_FAILURE(waitStarted());
  struct Case {
    const char* name;
    std::function<bool()> mount;
  } cases[] = {
      {"a bind mount of itself", [] { return ::mount(kSpool, kSpool, nullptr, MS_BIND, nullptr) == 0; }},
      {"a tmpfs mounted on it", [] { return ::mount("tmpfs", kSpool, "tmpfs", 0, "size=64m") == 0; }},
  };
  int next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.mount()) << std::strerror(errno);
    for (int round = 0; round < 3; ++round) {
      std::vector<int> want;
      for (int i = 0; i < 5; ++i, ++next) {
        root().write(std::string(kSpool) + "f" + std::to_string(next) + ".json", SpoolDoc(next, 10));
        want.push_back(next);
      }
      auto ids = get();
      ASSERT_TRUE(ids);
      std::sort(ids->begin(), ids->end());
      EXPECT_EQ(*ids, want);
      // Without claims, the files are removed where they are, a little after the caller has them.
      for (int i = 0; i < 1000 && Count(kSpool) > 0; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(Count(kSpool), 0u);
    }
    ASSERT_EQ(::umount2(kSpool, MNT_DETACH), 0);
  }
  auto lines = log();
  const auto said = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("The claim place /var/opt/ostrel/telemetry/claimed/ cannot be used: ") != std::string::npos;
  });
  EXPECT_EQ(said, 1) << "said once, while it stayed unusable";
}

// A read-only claim place: calls go on without claims, and a stopped agent's claim there, which
// could not be removed once delivered, waits (never delivered again and again) until the place
// takes writes again; then it goes once.
TEST_F(Collection, AReadOnlyClaimPlaceDeliversWithoutClaimsAndNoLeftoverTwice) {
  ASSERT_NO_FATAL_FAILURE(startPeers(true, {https::Step::Respond(200, R"({"opt-in":"no"})")}));
  const std::string left = std::string(kClaims) + "4242.1/";
  std::filesystem::create_directories(left);
  ::chmod(kClaims, 0700);
  root().write(left + "left.json", SpoolDoc(4242, 10));
  ASSERT_EQ(::mount(kClaims, kClaims, nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, kClaims, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  startAgent();
  ASSERT_NO_FATAL_FAILURE(waitStarted());
  for (int call = 0; call < 3; ++call) {
    root().write(std::string(kSpool) + "f" + std::to_string(call) + ".json", SpoolDoc(call, 10));
    auto ids = get();
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, std::vector<int>{call});
    for (int i = 0; i < 1000 && Count(kSpool) > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Count(kSpool), 0u);
  }
  ASSERT_EQ(::umount2(kClaims, MNT_DETACH), 0);
  auto ids = get();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<int>{4242});
  WaitForClaimsSettled();
  EXPECT_EQ(Claimed(), 0u);
  auto lines = log();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("cannot be used: ") != std::string::npos; }),
            1);
}

// The claim place and the spool on a file system of their own, of the given size.
class CollectionOnTmpfs : public Collection {
 protected:
  void startOn(const std::string& size) {
    ASSERT_NO_FATAL_FAILURE(startPeers(true, {https::Step::Respond(200, R"({"opt-in":"no"})")}));
    ASSERT_EQ(::mount("tmpfs", kPlace, "tmpfs", 0, ("size=" + size).c_str()), 0) << std::strerror(errno);
    mounted_ = true;
    std::filesystem::create_directory(kSpool);
    startAgent();
    ASSERT_NO_FATAL_FAILURE(waitStarted());
  }
  void TearDown() override {
    world_.reset();
    if (mounted_) ::umount2(kPlace, MNT_DETACH);
  }
  static constexpr const char* kPlace = "/var/opt/ostrel/telemetry";
  bool mounted_ = false;
};

// A million small files: the agent's memory stays within its bound (the listing is read as it is
// used, and removal empties the claim folder), and every file is delivered once.
TEST_F(CollectionOnTmpfs, AMillionSmallFilesStayWithinTheMemoryBound) {
  ASSERT_NO_FATAL_FAILURE(startOn("5g"));  // every small file takes a page
  constexpr int kFiles = 1000000;
  const int spool = ::open(kSpool, O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    const std::string doc = "{\"id\": " + std::to_string(i) + "}";
    const int fd = ::openat(spool, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, doc.data(), doc.size()), ssize_t(doc.size()));
    ::close(fd);
  }
  ::close(spool);
  const long idle = StatusKiB(agent().pid(), "VmRSS:");
  std::vector<int> ids;
  for (int call = 0; call < 10 && ids.size() < size_t(kFiles); ++call) {
    const std::string doc = getDoc();
    ASSERT_FALSE(doc.empty());
    for (int id : FastIds(doc)) ids.push_back(id);
    WaitForClaimsSettled();
  }
  const long peak = StatusKiB(agent().pid(), "VmHWM:");
  RecordProperty("peak_above_idle_kib", std::to_string(peak - idle));
  std::sort(ids.begin(), ids.end());
  std::vector<int> all(kFiles);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_TRUE(ids == all) << ids.size() << " delivered";
  EXPECT_EQ(Count(kSpool), 0u);
  EXPECT_LE(size_t(peak - idle) * 1024, size_t{16} << 20) << "peak " << peak << " KiB, idle " << idle << " KiB";
}

// A file system that fills while the reply is spooled: the call delivers what fit (what memory
// holds, at least), the rest stays in the spool, and later calls deliver each file once.
TEST_F(CollectionOnTmpfs, AFullFileSystemDeliversWhatFitAndTheRestStays) {
  ASSERT_NO_FATAL_FAILURE(startOn("14m"));
  constexpr int kFiles = 120;  // 12 MB of files and as much laid out: 8 MiB in memory, the rest in 1.7 MB
  FillSpool(root(), kFiles, 100 * 1024);
  auto first = get();
  ASSERT_TRUE(first);
  WaitForClaimsSettled();
  EXPECT_GT(first->size(), 30u) << "what memory holds goes whatever the disk";
  EXPECT_LT(first->size(), size_t(kFiles));
  EXPECT_EQ(Count(kSpool), kFiles - first->size());
  std::multiset<int> delivered(first->begin(), first->end());
  for (int call = 0; call < 10 && delivered.size() < size_t(kFiles); ++call) {
    auto ids = get();
    ASSERT_TRUE(ids);
    delivered.insert(ids->begin(), ids->end());
    WaitForClaimsSettled();
  }
  std::vector<int> all(kFiles);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(std::vector<int>(delivered.begin(), delivered.end()), all);
  EXPECT_EQ(Count(kSpool), 0u);
}

}  // namespace
