/*
 * Drives InitClient against a throwaway folder of CA files, a certificate and a key, then checks
 * its three results: the returned status, the globals serverDNSName and telemetryClient, and the
 * exact log lines. Where a client comes out, some tests also send a request to a local HTTPS
 * server to see whether it trusts the server and which certificate it presents. The globals and
 * the logger outlive a test, so SetUp and TearDown reset them each time.
 */
#include "telemetry/net/starthttp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/https/client.h"
#include "platform/https/x509.h"
#include "platform/log/log.h"
#include "telemetry/net/globals.h"
#include "tests/fixtures/https/https_test_server.h"

namespace telemetry::net {
namespace {

namespace fs = std::filesystem;
using tafixture::https::CertPath;
using tafixture::https::HttpsTestServer;
using tafixture::https::ReadWhole;
using tafixture::https::Step;

// Ten characters of date, a blank, eight of time and a blank: 10 + 1 + 8 + 1 = 20.
constexpr size_t kPrefixLength = 20;  // "YYYY/MM/DD HH:MM:SS "

class InitClientTest : public ::testing::Test {
 public:  // the case tables reach into the fixture
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ta-initclient-" + std::to_string(getpid()));
    // The log is compared whole, so lines left in the folder by an earlier run with the same
    // process id would break the checks.
    fs::remove_all(root_);
    fs::create_directories(root_ / "certs");
    // The closing slash matters: ca() appends file names straight to this string, and the expected
    // log lines are built from it.
    paths_.caDir = (root_ / "certs").string() + "/";
    paths_.certFile = (root_ / "servercert.pem").string();
    paths_.keyFile = (root_ / "serverkey.pem").string();
    auto out = platform::log::OpenFile((root_ / "log").string());
    ASSERT_TRUE(out);
    platform::log::SetOutput(*out);
    // A marker that no certificate here carries, so a test can tell a name that was never set from
    // one set to empty.
    serverDNSName = "unset";
    telemetryClient.reset();
  }
  void TearDown() override {
    platform::log::SetOutput(nullptr);
    telemetryClient.reset();
    serverDNSName.clear();
    fs::remove_all(root_);
  }
  void write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
  void install(const char* cert, const char* key) {
    write(paths_.certFile, ReadWhole(CertPath(cert)));
    write(paths_.keyFile, ReadWhole(CertPath(key)));
  }
  // Keeps the file's own name in the CA folder, because the log line for each added file quotes
  // it.
  void trust(const char* file) { write(root_ / "certs" / file, ReadWhole(CertPath(file))); }
  // Logged lines without their date and time prefix.
  std::vector<std::string> lines() {
    std::ifstream in(root_ / "log");
    std::vector<std::string> out;
    // A line shorter than the prefix is kept whole, since substr would throw for a start past the
    // end.
    for (std::string l; std::getline(in, l);) out.push_back(l.size() >= kPrefixLength ? l.substr(kPrefixLength) : l);
    return out;
  }
  std::string ca(const std::string& name) { return paths_.caDir + name; }

  fs::path root_;
  ClientPaths paths_;
};

TEST_F(InitClientTest, BuildsAClientThatTrustsTheFolderAndPresentsTheServerCertificate) {
  trust("ca.pem");
  install("client.pem", "client.sec1.key");
  ASSERT_TRUE(InitClient(paths_));
  EXPECT_EQ(serverDNSName, "srv1.corp.test");
  ASSERT_TRUE(telemetryClient);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Adding file " + ca("ca.pem") + " to caCertPool in agent client ",
                         "yavServerDNS srv1.corp.test",
                         "yav server dns name from cert is srv1.corp.test",
                     }));

  HttpsTestServer server;
  server.Script({Step::Respond(200)});
  platform::https::Request r;
  r.url = "https://" + server.address() + "/";
  auto res = telemetryClient->Do(r);
  ASSERT_TRUE(res) << res.error().text();
  ASSERT_EQ(server.Requests().size(), 1u);
  // The name comes from the certificate the server received, so this proves that the client
  // presented its identity and not merely that the request went through.
  EXPECT_EQ(server.Requests()[0].client_cert_cn, "srv1.corp.test");
}

TEST_F(InitClientTest, ReadsTheFolderInByteOrderAndStopsAtTheFirstUnreadableEntry) {
  // In byte order the entries are ".hidden", "B.pem", "a-dir", "b.pem", "c.pem", as '.' is 0x2e,
  // 'B' 0x42 and 'a' 0x61. The directory is third, so the last two are never reached. The first
  // two hold no certificate, yet they are logged as added and do not stop the walk.
  write(root_ / "certs" / "b.pem", ReadWhole(CertPath("ca.pem")));
  write(root_ / "certs" / "B.pem", "README: no certificate here\n");
  write(root_ / "certs" / ".hidden", ReadWhole(CertPath("stray.key")));
  fs::create_directories(root_ / "certs" / "a-dir");
  write(root_ / "certs" / "c.pem", ReadWhole(CertPath("other-ca.pem")));
  install("client.pem", "client.sec1.key");

  auto st = InitClient(paths_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "read " + ca("a-dir") + ": is a directory");
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Adding file " + ca(".hidden") + " to caCertPool in agent client ",
                         "Adding file " + ca("B.pem") + " to caCertPool in agent client ",
                         "Error while reading file " + ca("a-dir") + " with error " + st.error().text(),
                     }));
  // The CA folder is read before the server certificate, so a failure there leaves both globals as
  // SetUp left them.
  EXPECT_EQ(serverDNSName, "unset");
  EXPECT_FALSE(telemetryClient);
}

TEST_F(InitClientTest, EmptyFolderGivesAClientThatTrustsNoServer) {
  install("client.pem", "client.p8.key");
  ASSERT_TRUE(InitClient(paths_));
  ASSERT_TRUE(telemetryClient);
  HttpsTestServer server;
  server.Script({Step::Respond(200)});
  platform::https::Request r;
  r.url = "https://" + server.address() + "/";
  EXPECT_FALSE(telemetryClient->Do(r));
  // The request fails while the connection is being set up, so the server never gets to record
  // one.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(InitClientTest, KeyOfAnotherCertificateLeavesAClientWithoutIdentity) {
  trust("ca.pem");
  install("client.pem", "stray.key");
  auto st = InitClient(paths_);
  ASSERT_FALSE(st);
  // The mismatch is found last, when the name is already set and the client already stored.
  // InitClient therefore reports an error and still leaves a client behind, which the request
  // below shows to be usable.
  EXPECT_EQ(st.error().text(), platform::https::kErrKeyMismatch);
  EXPECT_EQ(serverDNSName, "srv1.corp.test");
  ASSERT_TRUE(telemetryClient);
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "Adding file " + ca("ca.pem") + " to caCertPool in agent client ",
                         "yavServerDNS srv1.corp.test",
                         "yav server dns name from cert is srv1.corp.test",
                     }));
  HttpsTestServer server;
  server.Script({Step::Respond(200)});
  platform::https::Request r;
  r.url = "https://" + server.address() + "/";
  ASSERT_TRUE(telemetryClient->Do(r));
  EXPECT_EQ(server.Requests()[0].client_chain_len, 0) << "no client certificate presented";
}

TEST_F(InitClientTest, FailuresLogOneLineAndSetOnlyWhatCameBefore) {
  struct Case {
    std::string name;
    std::function<void(InitClientTest&)> setup;
    // Gets the returned error's text, so that a case can expect the log to quote it without
    // spelling out a message that depends on the path.
    std::function<std::string(const InitClientTest&, const std::string& err)> lastLine;
    std::string dns;  // serverDNSName afterwards
    bool client;
    // Left empty where the text is not fixed; the loop then skips the exact comparison.
    std::string error;  // exact error text, when fixed
  };
  const std::vector<Case> cases = {
      {"CA folder missing",
       [](InitClientTest& t) {
         fs::remove_all(t.root_ / "certs");
         t.install("client.pem", "client.sec1.key");
       },
       [](const InitClientTest& t, const std::string& e) {
         return "Error while reading directory " + t.paths_.caDir + " " + e + " ";
       },
       "unset", false, ""},
      {"server certificate missing", [](InitClientTest& t) { t.trust("ca.pem"); },
       [](const InitClientTest&, const std::string& e) { return "Error while reading servercert file, err : " + e; },
       "unset", false, ""},
      {"server certificate file holds no PEM",
       [](InitClientTest& t) {
         t.write(t.paths_.certFile, "just text\n");
         t.write(t.paths_.keyFile, ReadWhole(CertPath("client.sec1.key")));
       },
       [](const InitClientTest&, const std::string& e) { return "Error while parsing client cert " + e; }, "unset",
       false, kErrNoCertPEMData},
      {"first block is a key",
       [](InitClientTest& t) {
         // Only the first PEM block counts: a valid certificate follows the key, and parsing fails
         // all the same.
         t.write(t.paths_.certFile, ReadWhole(CertPath("client.sec1.key")) + ReadWhole(CertPath("client.pem")));
         t.write(t.paths_.keyFile, ReadWhole(CertPath("client.sec1.key")));
       },
       [](const InitClientTest&, const std::string& e) { return "Error while parsing client cert " + e; }, "unset",
       false, std::string(platform::https::kErrMalformedCert)},
      {"key file missing",
       [](InitClientTest& t) { t.write(t.paths_.certFile, "preamble\n" + ReadWhole(CertPath("client.pem"))); },
       [](const InitClientTest&, const std::string& e) { return "Error while reading serverkey file, err : " + e; },
       "srv1.corp.test", false, ""},
  };
  for (const auto& c : cases) {
    // The framework runs SetUp once per test, not per case, so each case renews the folder, the
    // log and the globals by hand before its own setup.
    TearDown();
    SetUp();
    c.setup(*this);
    auto st = InitClient(paths_);
    ASSERT_FALSE(st) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
    auto logged = lines();
    ASSERT_FALSE(logged.empty()) << c.name;
    EXPECT_EQ(logged.back(), c.lastLine(*this, st.error().text())) << c.name;
    EXPECT_EQ(serverDNSName, c.dns) << c.name;
    EXPECT_EQ(static_cast<bool>(telemetryClient), c.client) << c.name;
  }
}

TEST_F(InitClientTest, SubjectWithoutCommonNameGivesEmptyName) {
  install("nocn.pem", "nocn.key");
  ASSERT_TRUE(InitClient(paths_));
  EXPECT_EQ(serverDNSName, "");
  // The CA folder is empty, so no "Adding file" line comes first. A missing common name is no
  // error: both name lines are logged with nothing after the last blank.
  EXPECT_EQ(lines(), (std::vector<std::string>{"yavServerDNS ", "yav server dns name from cert is "}));
}

}  // namespace
}  // namespace telemetry::net
