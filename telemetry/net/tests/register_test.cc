/*
 * Runs RegisterWithTelemetryServer against a local HTTPS server with scripted answers, and checks
 * the result, the requests that arrived, the pauses and the log. The fixture writes the
 * certificates, key and configuration into a temporary folder and lets InitClient build the client
 * from them. Registration reads the globals telemetryClient, serverDNSName and serverGUID, so
 * tests steer it by changing those and TearDown clears them. Pauses are recorded instead of slept,
 * and cases that compare the whole log empty the log file first.
 */
#include "telemetry/net/register.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/https/client.h"
#include "platform/log/log.h"
#include "telemetry/net/globals.h"
#include "telemetry/net/netstep.h"
#include "telemetry/net/starthttp.h"
#include "tests/fixtures/https/https_test_server.h"

namespace telemetry::net {
namespace {

namespace fs = std::filesystem;
using tafixture::https::CertPath;
using tafixture::https::HttpsTestServer;
using tafixture::https::ReadWhole;
using tafixture::https::ServerOptions;
using tafixture::https::Step;

// Ten characters of date, a space, eight of time and a space make 20.
constexpr size_t kPrefixLength = 20;  // "YYYY/MM/DD HH:MM:SS "
constexpr const char* kGUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The agent's client as start-up builds it, from a PKI copied into a temporary folder, and a
// real server that checks client certificates.
class RegisterTest : public ::testing::Test {
 protected:
  // The process id in the folder name keeps test processes that run side by side apart, and a
  // leftover folder with the same name is removed first. initClient comes after the CA file is
  // written, because the trust pool is read from the folder at that moment.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ta-register-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "certs");
    write(root_ / "certs" / "ca.pem", ReadWhole(CertPath("ca.pem")));
    options_.vtqConfPath = (root_ / "vtq.conf").string();
    options_.pause = [this](std::chrono::milliseconds d) { pauses_.push_back(d); };
    // The first line holds "=" signs but not the key, so the name lookup has to pass over it to
    // reach SRV1.
    write(options_.vtqConfPath, "vtq.server-context=OU=a.O=b\nvtq.server-name=SRV1\n");
    initClient("client.sec1.key");
    serverGUID = kGUID;
  }
  // Logging is taken off the file before the folder goes, and the globals are cleared so that the
  // next test cannot inherit a client or a name.
  void TearDown() override {
    platform::log::SetOutput(nullptr);
    telemetryClient.reset();
    serverDNSName.clear();
    serverGUID.clear();
    fs::remove_all(root_);
  }
  // Writes the certificate with the given key and rebuilds the client; a test may call it again to
  // change the identity or the trusted CAs. The status is dropped because a key that does not
  // match returns an error and still leaves a client, which is a case under test.
  void initClient(const char* key) {
    ClientPaths paths{(root_ / "certs").string() + "/", (root_ / "cert.pem").string(), (root_ / "key.pem").string()};
    write(paths.certFile, ReadWhole(CertPath("client.pem")));
    write(paths.keyFile, ReadWhole(CertPath(key)));
    (void)InitClient(paths);
    // Only the lines of the call under test are looked at.
    auto out = platform::log::OpenFile((root_ / "log").string());
    ASSERT_TRUE(out);
    platform::log::SetOutput(*out);
    fs::resize_file(root_ / "log", 0);
  }
  static void write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
  // The log without the date and time prefixes.
  std::string log() {
    std::ifstream in(root_ / "log");
    std::string out;
    for (std::string l; std::getline(in, l);) {
      // The slash after the year marks a line with a prefix. Length alone would not do: a logged
      // page spreads over several lines, and "<body>Not here</body>" has 21 characters, so it
      // would lose its first 20.
      out += (l.size() >= kPrefixLength && l[4] == '/' ? l.substr(kPrefixLength) : l) + "\n";
    }
    return out;
  }
  std::string url(const HttpsTestServer& s) { return "https://" + s.address() + "/api/v1/telemetry/register"; }

  fs::path root_;
  RegisterOptions options_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(RegisterTest, SendsTheRecordAndReturnsTheOptInAnswer) {
  HttpsTestServer server;
  // The extra member "other" must be ignored by the decoder.
  server.Script({Step::Respond(200, R"({"opt-in":"no","other":1})")});
  auto optIn = RegisterWithTelemetryServer(server.address(), "8000", options_);
  ASSERT_TRUE(optIn) << optIn.error().text();
  EXPECT_EQ(*optIn, "no");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  const std::string body = std::string(R"({"name":"SRV1","host":"srv1.corp.test:8000","guid":")") + kGUID + "\"}";
  EXPECT_TRUE(std::string_view(r.raw).starts_with("POST /api/v1/telemetry/register HTTP/1.1\r\n")) << r.raw;
  EXPECT_EQ(r.body(), body);
  // Comparing the whole list also proves that the header was sent just once.
  EXPECT_EQ(r.header("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(r.header("Content-Length"), std::vector<std::string>{std::to_string(body.size())});
  EXPECT_EQ(r.header("Host"), std::vector<std::string>{server.address()});
  EXPECT_NE(r.alpn, "h2");
  // The certificate that identifies the client is also the source of the host name in the body, so
  // both read srv1.corp.test.
  EXPECT_EQ(r.client_cert_cn, "srv1.corp.test");
  EXPECT_EQ(log(), std::string("Registered agent with telemetry server : {Name:SRV1 Host:srv1.corp.test:8000 GUID:") +
                       kGUID + "}\n");
}

// When a script runs out, the server repeats its last step, so a single busy step stands for
// "always 503". The table also fixes the edges of the status rule: 201 and 600 are decoded like
// 200, while 300 and 404 are errors that end the call at once.
TEST_F(RegisterTest, FollowsTheRetryAndDecodingRules) {
  const std::string html = "<html>\n<body>Not here</body>\n</html>";
  const Step busy = Step::Respond(503, "busy");
  const Step hangup = Step::Hangup();
  struct Case {
    std::string name;
    std::vector<Step> steps;
    bool ok;
    std::string optIn;
    size_t requests;
    size_t pauses;
    std::string logged;  // the whole log of the call
  };
  const std::string registered = std::string("Registered agent with telemetry server : {Name:SRV1 Host:srv1.corp.test:8000 GUID:") + kGUID + "}\n";
  const std::string undecodable = "Error unmarshalling(JSON) response for agent registration SRV1\n";
  auto errorStatus = [](int status, const std::string& body) {
    return "Telemetry responded with error while registering agent SRV1: status code = " + std::to_string(status) +
           ", error = " + body + "\n";
  };
  // One counter starts at 0 and grows with each retry of either kind. Always 503: counters 0 to 5
  // are retried and 6 is not, which makes 7 requests and 6 pauses. Four missing answers use
  // counters 0 to 3 without a pause; the 503s at 4 and 5 are retried with a pause and the one at 6
  // ends it: 7 requests, 2 pauses. Four 503s and then a missing answer: at counter 4 the limit of
  // 3 for missing answers is passed, so 5 requests and 4 pauses.
  const std::vector<Case> cases = {
      {"opt-in in capitals", {Step::Respond(200, R"({"OPT-IN":"yes"})")}, true, "yes", 1, 0, registered},
      {"201 decoded like 200", {Step::Respond(201, R"({"opt-in":"later"})")}, true, "later", 1, 0, registered},
      {"600 decoded like 200", {Step::Respond(600, R"({"opt-in":"odd"})")}, true, "odd", 1, 0, registered},
      {"no opt-in member", {Step::Respond(200, R"({"x":"y"})")}, true, "", 1, 0, registered},
      {"null body", {Step::Respond(200, "null")}, true, "", 1, 0, registered},
      {"200 with an empty body", {Step::Respond(200, "")}, false, "", 1, 0, undecodable},
      {"204", {Step::Respond(204, "")}, false, "", 1, 0, undecodable},
      {"opt-in not a text", {Step::Respond(200, R"({"opt-in":1})")}, false, "", 1, 0, undecodable},
      {"404 with a page, not retried", {Step::Respond(404, html)}, false, "", 1, 0, errorStatus(404, html)},
      {"300 is an error status", {Step::Respond(300, "")}, false, "", 1, 0, errorStatus(300, "")},
      {"always 503", {busy}, false, "", 7, 6, errorStatus(503, "busy")},
      {"always 504", {Step::Respond(504, "gw")}, false, "", 7, 6, errorStatus(504, "gw")},
      {"503 then OK", {busy, busy, Step::Respond(200, R"({"opt-in":"yes"})")}, true, "yes", 3, 2, registered},
      {"four missing answers then 503s", {hangup, hangup, hangup, hangup, busy}, false, "", 7, 2,
       errorStatus(503, "busy")},
      {"a missing answer at counter 4 ends the call", {busy, busy, busy, busy, hangup}, false, "", 5, 4, ""},
  };
  for (const auto& c : cases) {
    // A new server for each case makes the script and the request count start afresh.
    HttpsTestServer server;
    server.Script(c.steps);
    pauses_.clear();
    fs::resize_file(root_ / "log", 0);
    auto optIn = RegisterWithTelemetryServer(server.address(), "8000", options_);
    EXPECT_EQ(optIn.has_value(), c.ok) << c.name;
    if (optIn) {
      EXPECT_EQ(*optIn, c.optIn) << c.name;
    }
    EXPECT_EQ(server.Requests().size(), c.requests) << c.name;
    EXPECT_EQ(pauses_.size(), c.pauses) << c.name;
    for (auto p : pauses_) EXPECT_EQ(p, std::chrono::milliseconds(1000)) << c.name;
    // An empty expectation marks the case that ends in a missing answer; its error text comes from
    // the connection, so only the start of the line is compared.
    if (!c.logged.empty()) {
      EXPECT_EQ(log(), c.logged) << c.name;
    } else {
      EXPECT_TRUE(log().starts_with("Error sending request to TCV, URI: " + url(server) + ", err: ")) << log();
    }
  }
}

// The daemon ends the helper after kNetStepLimit: a registration that uses up its policy, with
// missing answers and then busy ones, must end before that.
TEST_F(RegisterTest, TheLongestRunOfThePolicyFitsTheHelpersTimeLimit) {
  HttpsTestServer server;
  // Four missing answers and then repeated 503s reach the highest number of tries, because the
  // busy limit still allows retries after the other limit is used up.
  server.Script({Step::Hangup(), Step::Hangup(), Step::Hangup(), Step::Hangup(), Step::Respond(503, "busy")});
  ASSERT_FALSE(RegisterWithTelemetryServer(server.address(), "8000", options_));
  const auto tries = static_cast<int>(server.Requests().size());
  const auto pauses = static_cast<int>(pauses_.size());
  EXPECT_EQ(tries, kMaxRegisterTries);
  // Seven tries of 300 s and two pauses of 1 s make 2102 s. kLongestRegistration counts a pause
  // between all tries, 2106 s, and so stays an upper bound.
  const auto longest = tries * kRegisterTryLimit + pauses * kRegisterRetryPause;
  EXPECT_LE(longest, kLongestRegistration);
  EXPECT_LT(longest, kNetStepLimit);
  EXPECT_GT(kNetStepLimit, std::chrono::minutes(35));  // seven tries of five minutes each
}

// Missing answers are retried at counters 0 to 3, and the fifth try, at counter 4, ends the call.
// Only that last failure is logged, with the same error text that the caller receives.
TEST_F(RegisterTest, NoAnswerIsTriedFiveTimesAndLoggedOnce) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    ServerOptions server;
  };
  ServerOptions otherCA;
  otherCA.cert = CertPath("server-other.pem");
  otherCA.key = CertPath("server-other.key");
  const std::vector<Case> cases = {
      {"answer never comes", {Step::Hangup()}, {}},
      {"connection closed at once", {Step::Drop()}, {}},
      {"server certificate from another CA", {Step::Respond(200, "{}")}, otherCA},
  };
  for (const auto& c : cases) {
    HttpsTestServer server(c.server);
    server.Script(c.steps);
    fs::resize_file(root_ / "log", 0);
    auto optIn = RegisterWithTelemetryServer(server.address(), "8000", options_);
    ASSERT_FALSE(optIn) << c.name;
    EXPECT_EQ(log(), "Error sending request to TCV, URI: " + url(server) + ", err: " + optIn.error().text() + "\n")
        << c.name;
    // The list is not cleared between cases, so it must stay empty throughout: a missing answer is
    // retried without a pause.
    EXPECT_TRUE(pauses_.empty()) << c.name;
    // With a certificate from another CA the client gives up during the handshake, so no request
    // arrives. The other cases count connections, since a connection dropped at once may never
    // deliver a request.
    if (c.steps[0].action == "respond") {
      EXPECT_TRUE(server.Requests().empty()) << c.name;
    } else {
      EXPECT_EQ(server.Connections(), 5) << c.name;
    }
  }

  // Nothing listens on this port, so the connection itself is refused; the log must still hold a
  // single line.
  std::string refused = "127.0.0.1:" + std::to_string(tafixture::https::UnusedPort());
  fs::resize_file(root_ / "log", 0);
  auto optIn = RegisterWithTelemetryServer(refused, "8000", options_);
  ASSERT_FALSE(optIn);
  EXPECT_EQ(log(), "Error sending request to TCV, URI: https://" + refused + "/api/v1/telemetry/register, err: " +
                       optIn.error().text() + "\n");
}

TEST_F(RegisterTest, ABodyThatBreaksOffIsLoggedAndNotRetried) {
  HttpsTestServer server;
  // The status and headers arrive but the body stops early. That counts as an answer that could
  // not be read, not as a missing one, so the retry rules do not apply.
  server.Script({Step{"short", 200, R"({"opt-in")", {}}});
  auto optIn = RegisterWithTelemetryServer(server.address(), "8000", options_);
  ASSERT_FALSE(optIn);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(log(), "Error while reading telemetry response for agent SRV1 registration, err: " +
                       optIn.error().text() + "\n");
}

// A site often installs only its issuing intermediate in the CA folder; its root is in no store.
TEST_F(RegisterTest, AnIntermediateAloneInTheCAFolderIsEnough) {
  struct Case {
    const char* folderHolds;
    bool registers;
  };
  const Case cases[] = {{"inter.pem", true}, {"other-ca.pem", false}};
  ServerOptions underInter;
  underInter.cert = CertPath("server-inter.pem");
  underInter.key = CertPath("server.key");
  for (const auto& c : cases) {
    // Removes the ca.pem that SetUp installed; otherwise the folder would hold more than the one
    // certificate under test. The client must then be rebuilt, because its trust pool does not
    // follow later changes in the folder.
    fs::remove_all(root_ / "certs");
    fs::create_directories(root_ / "certs");
    write(root_ / "certs" / c.folderHolds, ReadWhole(CertPath(c.folderHolds)));
    initClient("client.sec1.key");
    HttpsTestServer server(underInter);
    server.Script({Step::Respond(200, R"({"opt-in":"yes"})")});
    auto optIn = RegisterWithTelemetryServer(server.address(), "8000", options_);
    EXPECT_EQ(optIn.has_value(), c.registers) << c.folderHolds << ": " << log();
    if (c.registers) {
      EXPECT_EQ(*optIn, "yes");
      ASSERT_EQ(server.Requests().size(), 1u);
      EXPECT_EQ(server.Requests()[0].client_cert_cn, "srv1.corp.test");
    } else {
      // An untrusted server certificate must stop the client before it sends the record.
      EXPECT_TRUE(server.Requests().empty()) << c.folderHolds;
    }
  }
}

// An answer body above 1 MiB is a failed read: logged as one, never retried, whatever the status.
TEST_F(RegisterTest, AnAnswerAbove1MiBIsAFailedRead) {
  HttpsTestServer server;
  // 503 would normally be retried after a pause, so it shows that the failed read is dealt with
  // before the status is looked at.
  for (int status : {200, 503}) {
    // One byte above the limit is the smallest body that must be refused.
    server.Script({Step::Respond(status, std::string(platform::https::kMaxBodyBytes + 1, '{'))});
    fs::resize_file(root_ / "log", 0);
    auto optIn = RegisterWithTelemetryServer(server.address(), "8000", options_);
    ASSERT_FALSE(optIn) << status;
    EXPECT_EQ(optIn.error().text(), platform::https::kErrBodyTooLarge);
    EXPECT_EQ(log(), "Error while reading telemetry response for agent SRV1 registration, err: " +
                         std::string(platform::https::kErrBodyTooLarge) + "\n");
    EXPECT_TRUE(pauses_.empty()) << status;
  }
  // One request for each of the two statuses, both counted by the same server.
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(RegisterTest, KeyThatDoesNotMatchRegistersWithoutClientCertificate) {
  // Replaces the key with one that does not belong to the certificate. InitClient reports the
  // error but has already set telemetryClient, which the next assertion relies on.
  initClient("stray.key");
  ASSERT_TRUE(telemetryClient);
  HttpsTestServer server;
  server.Script({Step::Respond(200, R"({"opt-in":"yes"})")});
  auto optIn = RegisterWithTelemetryServer(server.address(), "9000", options_);
  ASSERT_TRUE(optIn) << optIn.error().text();
  ASSERT_EQ(server.Requests().size(), 1u);
  // Zero certificates in the chain: the client presented no identity, and the registration still
  // went through.
  EXPECT_EQ(server.Requests()[0].client_chain_len, 0);
}

TEST_F(RegisterTest, GoesStraightToTheServerWhateverProxyTheEnvironmentNames) {
  HttpsTestServer server;
  server.Script({Step::Respond(200, R"({"opt-in":"yes"})")});
  // Nothing listens on the proxy's port, so a client that obeyed any of these variables would fail
  // to connect.
  std::string dead = "http://127.0.0.1:" + std::to_string(tafixture::https::UnusedPort());
  const char* vars[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"};
  for (const char* v : vars) setenv(v, dead.c_str(), 1);
  auto optIn = RegisterWithTelemetryServer(server.address(), "8000", options_);
  // Unset before the assertions, because a failing ASSERT leaves the test at once and would pass
  // the variables on to later tests.
  for (const char* v : vars) unsetenv(v);
  ASSERT_TRUE(optIn) << optIn.error().text();
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(RegisterTest, EmptyValuesAndSpecialCharactersStillRegister) {
  HttpsTestServer server;
  server.Script({Step::Respond(200, R"({"opt-in":"yes"})")});
  struct Case {
    std::string conf;  // vtq.conf content; empty: no file
    std::string dns;
    std::string guid;
    std::string port;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"vtq.server-name=\n", "", "", "", R"({"name":"","host":":","guid":""})"},
      {"", "h", "g", "", R"({"name":"","host":"h:","guid":"g"})"},
      {"vtq.server-name=A<B>&C\n", "d", "g", "1", R"({"name":"A\u003cB\u003e\u0026C","host":"d:1","guid":"g"})"},
  };
  for (const auto& c : cases) {
    if (c.conf.empty()) {
      fs::remove(options_.vtqConfPath);
    } else {
      write(options_.vtqConfPath, c.conf);
    }
    // Overrides what InitClient took from the certificate; registration reads the globals at each
    // call.
    serverDNSName = c.dns;
    serverGUID = c.guid;
    auto optIn = RegisterWithTelemetryServer(server.address(), c.port, options_);
    ASSERT_TRUE(optIn) << c.body << ": " << optIn.error().text();
    // The server is shared by the cases and its requests pile up, so the newest one belongs to
    // this case.
    EXPECT_EQ(server.Requests().back().body(), c.body);
  }
  // The log is not emptied between these cases, so the line from the case without a file can still
  // be found here.
  EXPECT_NE(log().find("Failed to get server name, error = open " + options_.vtqConfPath), std::string::npos);
}

TEST_F(RegisterTest, FailsAtOnceWithoutAClientOrAUsableAddress) {
  HttpsTestServer server;
  server.Script({Step::Respond(200, "{}")});
  telemetryClient.reset();
  auto noClient = RegisterWithTelemetryServer(server.address(), "8000", options_);
  ASSERT_FALSE(noClient);
  EXPECT_EQ(noClient.error().kind(), Errc::NoClient);
  EXPECT_EQ(log(), "Error sending request to TCV, URI: " + url(server) + ", err: " + kErrNoClientText + "\n");

  // Brings the client back, so that the failures below are due to the address and not to a missing
  // client.
  initClient("client.sec1.key");
  // Each address would bend the URL it is put into: with "/other?" the register path would turn
  // into a query, "user@" adds a user name, and the last two have a space in the host or no host
  // at all.
  for (const std::string& addr : std::vector<std::string>{server.address() + "/other?", "user@" + server.address(), "bad host:1", ""}) {
    auto res = RegisterWithTelemetryServer(addr, "8000", options_);
    EXPECT_FALSE(res) << addr;
  }
  // Covers the whole test: neither the missing client nor a bad address let a request out.
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace telemetry::net
