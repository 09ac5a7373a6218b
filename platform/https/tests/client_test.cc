#include "platform/https/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/fixtures/https/https_test_server.h"

namespace platform::https {
namespace {

using tafixture::https::CertPath;
using tafixture::https::HttpsTestServer;
using tafixture::https::ReadWhole;
using tafixture::https::ServerOptions;
using tafixture::https::Step;

CertPool roots(std::initializer_list<const char*> files) {
  CertPool pool;
  for (const char* f : files) EXPECT_TRUE(pool.AppendCertsFromPEM(ReadWhole(CertPath(f)))) << f;
  return pool;
}

KeyPair identity(const char* chain, const char* key) {
  auto pair = KeyPair::FromPEM(ReadWhole(CertPath(chain)), ReadWhole(CertPath(key)));
  EXPECT_TRUE(pair) << pair.error().text();
  return *pair;
}

Request post(const HttpsTestServer& server, std::string body, std::string path = "/api/v1/telemetry/register") {
  Request r;
  r.method = "POST";
  r.url = "https://" + server.address() + path;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(GlobalInit()); }
};

TEST_F(ClientTest, TrustsExactlyTheGivenRoots) {
  struct Case {
    std::string name;
    std::vector<const char*> roots;
    const char* serverCert;
    const char* serverKey;
    bool answers;
  };
  const std::vector<Case> cases = {
      {"server under a given root", {"ca.pem"}, "server.pem", "server.key", true},
      {"no roots at all", {}, "server.pem", "server.key", false},
      {"only an unrelated root", {"other-ca.pem"}, "server.pem", "server.key", false},
      {"server from another CA", {"ca.pem"}, "server-other.pem", "server-other.key", false},
      {"server certificate for another host", {"ca.pem"}, "server-elsewhere.pem", "server.key", false},
  };
  for (const auto& c : cases) {
    ServerOptions so;
    so.cert = CertPath(c.serverCert);
    so.key = CertPath(c.serverKey);
    HttpsTestServer server(so);
    ASSERT_TRUE(server.running());
    server.Script({Step::Respond(200, "ok")});
    CertPool pool;
    for (const char* f : c.roots) pool.AppendCertsFromPEM(ReadWhole(CertPath(f)));
    Client client(ClientOptions{pool, std::nullopt});
    auto res = client.Do(post(server, "{}"));
    EXPECT_EQ(res.has_value(), c.answers) << c.name;
    if (c.answers) {
      EXPECT_EQ(res->status, 200) << c.name;
      EXPECT_EQ(res->body, "ok") << c.name;
    } else {
      EXPECT_FALSE(res.error().text().empty()) << c.name;
      EXPECT_TRUE(server.Requests().empty()) << c.name;
    }
  }
}

// Every certificate in the pool anchors a chain, an intermediate as well as a root, while the host
// name, the validity and the key usage are checked as ever.
TEST_F(ClientTest, AnIntermediateInThePoolIsATrustAnchor) {
  struct Case {
    std::string name;
    const char* root;
    const char* serverCert;
    bool answers;
  };
  const std::vector<Case> cases = {
      {"server under the intermediate, root unknown", "inter.pem", "server-inter.pem", true},
      {"leaf alone under the intermediate", "inter.pem", "server-inter-leaf.pem", true},
      {"expired server", "inter.pem", "server-inter-expired.pem", false},
      {"server certificate for another host", "inter.pem", "server-inter-elsewhere.pem", false},
      {"server certificate for clients only", "inter.pem", "server-inter-clientonly.pem", false},
      {"server under the root beside the intermediate", "inter.pem", "server.pem", false},
      {"only an unrelated root", "other-ca.pem", "server-inter.pem", false},
  };
  for (const auto& c : cases) {
    ServerOptions so;
    so.cert = CertPath(c.serverCert);
    so.key = CertPath("server.key");
    HttpsTestServer server(so);
    ASSERT_TRUE(server.running());
    server.Script({Step::Respond(200, "ok")});
    Client client(ClientOptions{roots({c.root}), identity("client.pem", "client.p8.key")});
    auto res = client.Do(post(server, "{}"));
    EXPECT_EQ(res.has_value(), c.answers) << c.name << ": " << (res ? "answered" : res.error().text());
    if (!c.answers) {
      EXPECT_TRUE(server.Requests().empty()) << c.name;
    }
  }
}

// The agent's own roots must win over everything the system or the environment trusts.
TEST_F(ClientTest, IgnoresRootsTheEnvironmentPointsAt) {
  ServerOptions so;
  so.cert = CertPath("server-other.pem");
  so.key = CertPath("server-other.key");
  HttpsTestServer server(so);
  server.Script({Step::Respond(200)});
  setenv("SSL_CERT_FILE", CertPath("other-ca.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", tafixture::https::CertsDir().c_str(), 1);
  setenv("CURL_CA_BUNDLE", CertPath("other-ca.pem").c_str(), 1);
  Client client(ClientOptions{roots({"ca.pem"}), std::nullopt});
  auto res = client.Do(post(server, "{}"));
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  unsetenv("CURL_CA_BUNDLE");
  EXPECT_FALSE(res);
  EXPECT_TRUE(server.Requests().empty());
}

// Runs this test binary again in a private mount namespace where the system CA bundle and
// directory hold only the other CA, and checks there that the client still refuses its server.
TEST_F(ClientTest, IgnoresTheSystemTrustStore) {
  if (std::getenv("TA_HTTPS_IN_NAMESPACE")) {
    // Inside: the system store now trusts the other CA (checked by the parent before), yet the
    // client with the test CA only must refuse a server of the other CA.
    ServerOptions so;
    so.cert = CertPath("server-other.pem");
    so.key = CertPath("server-other.key");
    HttpsTestServer server(so);
    server.Script({Step::Respond(200)});
    Client client(ClientOptions{roots({"ca.pem"}), std::nullopt});
    EXPECT_FALSE(client.Do(post(server, "{}")));
    Client none(ClientOptions{CertPool{}, std::nullopt});
    EXPECT_FALSE(none.Do(post(server, "{}"))) << "an empty pool must not fall back to the system store";
    return;
  }
  if (access("/etc/ssl/certs", F_OK) != 0) GTEST_SKIP() << "no system CA directory";
  if (std::system("unshare --map-root-user --mount true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "cannot enter a mount namespace here";
  }
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("ta-sysca-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::copy_file(CertPath("other-ca.pem"), dir / "ca-certificates.crt", fs::copy_options::overwrite_existing);
  std::string self = fs::read_symlink("/proc/self/exe");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  std::string script =
      "mount --bind '" + dir.string() + "' /etc/ssl/certs && "
      "openssl rehash /etc/ssl/certs >/dev/null 2>&1; "
      "openssl verify -CAfile /etc/ssl/certs/ca-certificates.crt '" + CertPath("server-other.pem") + "' >/dev/null && "
      "TA_HTTPS_IN_NAMESPACE=1 exec '" + self + "' --gtest_filter=" + filter;
  pid_t pid = fork();
  if (pid == 0) {
    execlp("unshare", "unshare", "--map-root-user", "--mount", "sh", "-c", script.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  fs::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run in the namespace failed";
}

TEST_F(ClientTest, PresentsTheClientChainWhenGiven) {
  struct Case {
    std::string name;
    std::optional<KeyPair> identity;
    std::string cn;
    int chainLen;
  };
  const std::vector<Case> cases = {
      {"leaf under the root", identity("client.pem", "client.sec1.key"), "srv1.corp.test", 1},
      {"RSA leaf", identity("client-rsa.pem", "client-rsa.p1.key"), "srv1.corp.test", 1},
      {"leaf and intermediate, in file order", identity("client-inter.pem", "client-inter.key"), "srv2.corp.test", 2},
      {"no identity", std::nullopt, "", 0},
  };
  HttpsTestServer server;
  server.Script({Step::Respond(200)});
  for (const auto& c : cases) {
    Client client(ClientOptions{roots({"ca.pem"}), c.identity});
    auto res = client.Do(post(server, "{}"));
    ASSERT_TRUE(res) << c.name << ": " << res.error().text();
    auto reqs = server.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().client_cert_cn, c.cn) << c.name;
    EXPECT_EQ(reqs.back().client_chain_len, c.chainLen) << c.name;
  }
}

TEST_F(ClientTest, SendsExactlyTheBodyOverHttp11) {
  HttpsTestServer server;
  server.Script({Step::Respond(201, "created")});
  Client client(ClientOptions{roots({"ca.pem"}), std::nullopt});
  // Long enough that a client waiting for "100 Continue" would hold it back.
  std::string body = "{\"name\":\"" + std::string(5000, 'x') + "\"}";
  auto res = client.Do(post(server, body));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "created");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_TRUE(std::string_view(r.raw).starts_with("POST /api/v1/telemetry/register HTTP/1.1\r\n")) << r.raw;
  EXPECT_EQ(r.proto, "HTTP/1.1");
  EXPECT_NE(r.alpn, "h2");
  EXPECT_EQ(r.body(), body);
  EXPECT_EQ(r.header("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(r.header("Content-Length"), std::vector<std::string>{std::to_string(body.size())});
  EXPECT_TRUE(r.header("Expect").empty());
  EXPECT_TRUE(r.header("Transfer-Encoding").empty());
  EXPECT_TRUE(r.header("Cookie").empty());
}

TEST_F(ClientTest, GoesStraightToTheServerWhateverProxyTheEnvironmentNames) {
  HttpsTestServer server;
  server.Script({Step::Respond(200, "direct")});
  std::string dead = "http://127.0.0.1:" + std::to_string(tafixture::https::UnusedPort());
  const char* vars[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* v : vars) setenv(v, dead.c_str(), 1);
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  Client client(ClientOptions{roots({"ca.pem"}), std::nullopt});
  auto res = client.Do(post(server, "{}"));
  for (const char* v : vars) unsetenv(v);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "direct");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(std::string_view(server.Requests()[0].raw).starts_with("POST /api/")) << "no CONNECT, no absolute URI";
}

TEST_F(ClientTest, FollowsRedirectsUpToTen) {
  HttpsTestServer server;
  Client client(ClientOptions{roots({"ca.pem"}), std::nullopt});
  std::string target = "https://" + server.address() + "/next";
  Step redirect{"respond", 307, "", {{"Location", target}}};
  server.Script({redirect, Step::Respond(200, "there")});
  auto res = client.Do(post(server, "{\"a\":1}"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "there");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/next");
  EXPECT_EQ(reqs[1].body(), "{\"a\":1}") << "307 repeats the POST";

  server.Script({redirect});
  auto loop = client.Do(post(server, "{}"));
  EXPECT_FALSE(loop) << "too many redirects is no answer";
  EXPECT_EQ(server.Requests().size(), 2u + 11u);
}

// A plain TCP listener on loopback that only tells whether anyone connected to it.
class PlainListener {
 public:
  PlainListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~PlainListener() { ::close(fd_); }
  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] bool contacted() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A redirect never downgrades to clear text, and the client certificate goes only to hosts that
// the same roots verify.
TEST_F(ClientTest, RedirectsLeadOnlyToHostsVerifiedOverHttps) {
  ServerOptions otherOptions;
  otherOptions.cert = CertPath("server-other.pem");
  otherOptions.key = CertPath("server-other.key");
  HttpsTestServer first, trusted, other(otherOptions);
  PlainListener plain;
  trusted.Script({Step::Respond(200, "there")});
  other.Script({Step::Respond(200, "there")});
  struct Case {
    std::string name;
    std::string location;
    bool answers;
  };
  const std::vector<Case> cases = {
      {"https under the same roots", "https://" + trusted.address() + "/next", true},
      {"https under other roots", "https://" + other.address() + "/next", false},
      {"plain http", "http://127.0.0.1:" + std::to_string(plain.port()) + "/next", false},
  };
  // A short limit, so a client that did go to the listener fails here instead of hanging.
  Client client(ClientOptions{roots({"ca.pem"}), identity("client.pem", "client.p8.key"), std::chrono::seconds(2)});
  for (const auto& c : cases) {
    for (int status : {302, 307, 308}) {
      first.Script({Step{"respond", status, "", {{"Location", c.location}}}});
      auto res = client.Do(post(first, "{\"secret\":1}"));
      EXPECT_EQ(res.has_value(), c.answers) << c.name << " " << status;
      if (res) {
        EXPECT_EQ(res->body, "there") << c.name;
      }
    }
  }
  auto reached = trusted.Requests();
  ASSERT_EQ(reached.size(), 3u);
  for (const auto& r : reached) EXPECT_EQ(r.client_cert_cn, "srv1.corp.test");
  EXPECT_GT(other.Connections(), 0) << "the other server was tried";
  EXPECT_TRUE(other.Requests().empty()) << "and refused before any request or client certificate";
  EXPECT_FALSE(plain.contacted()) << "no connection in clear text";
}

TEST_F(ClientTest, AnswerBodiesAreBoundedTo1MiB) {
  HttpsTestServer server;
  Client client(ClientOptions{roots({"ca.pem"}), std::nullopt});

  server.Script({Step::Respond(200, std::string(kMaxBodyBytes, 'a'))});
  auto limit = client.Do(post(server, "{}"));
  ASSERT_TRUE(limit) << limit.error().text();
  EXPECT_FALSE(limit->body_error) << limit->body_error->text();
  EXPECT_EQ(limit->body.size(), kMaxBodyBytes);

  for (int status : {200, 503}) {
    server.Script({Step::Respond(status, std::string(kMaxBodyBytes + 1, 'a'))});
    auto over = client.Do(post(server, "{}"));
    ASSERT_TRUE(over) << "the head arrived: " << over.error().text();
    EXPECT_EQ(over->status, status);
    ASSERT_TRUE(over->body_error);
    EXPECT_EQ(over->body_error->kind(), Errc::BodyTooLarge);
    EXPECT_EQ(over->body_error->text(), kErrBodyTooLarge);
    EXPECT_LE(over->body.size(), kMaxBodyBytes);
  }
}

TEST_F(ClientTest, TellsNoAnswerFromABodyThatBreaksOff) {
  HttpsTestServer server;
  Client client(ClientOptions{roots({"ca.pem"}), std::nullopt});

  server.Script({Step::Hangup()});
  auto hangup = client.Do(post(server, "{}"));
  EXPECT_FALSE(hangup);

  server.Script({Step::Drop()});
  auto drop = client.Do(post(server, "{}"));
  EXPECT_FALSE(drop);

  server.Script({Step{"short", 200, "partial", {}}});
  auto shortBody = client.Do(post(server, "{}"));
  ASSERT_TRUE(shortBody) << "the head arrived";
  EXPECT_EQ(shortBody->status, 200);
  ASSERT_TRUE(shortBody->body_error);
  EXPECT_FALSE(shortBody->body_error->text().empty());

  Request refused = post(server, "{}");
  refused.url = "https://127.0.0.1:" + std::to_string(tafixture::https::UnusedPort()) + "/";
  auto res = client.Do(refused);
  ASSERT_FALSE(res);
  EXPECT_FALSE(res.error().text().empty());
}

TEST_F(ClientTest, RejectsUrlsItCannotSend) {
  Client client(ClientOptions{});
  for (std::string url : {"https://", "no scheme at all", "ftp://127.0.0.1/x", "https://exa mple/"}) {
    Request r;
    r.url = url;
    auto res = client.Do(r);
    ASSERT_FALSE(res) << url;
    EXPECT_EQ(res.error().kind(), Errc::InvalidURL) << url;
  }
}

TEST_F(ClientTest, ServesManyThreadsAtOnce) {
  HttpsTestServer server;
  server.Script({Step::Respond(200, "ok")});
  Client client(ClientOptions{roots({"ca.pem"}), identity("client.pem", "client.p8.key")});
  constexpr int kThreads = 6, kEach = 3;
  std::vector<int> ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto res = client.Do(post(server, "{}"));
        if (res && res->status == 200 && res->body == "ok") ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ok[t], kEach);
  auto reqs = server.Requests();
  EXPECT_EQ(reqs.size(), size_t{kThreads * kEach});
  for (const auto& r : reqs) EXPECT_EQ(r.client_cert_cn, "srv1.corp.test");
}

}  // namespace
}  // namespace platform::https
