// The handshake-only request against the real HTTPS server that checks client certificates:
// it meets what a registration would meet and sends no request.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/https/client.h"
#include "tests/fixtures/https/https_test_server.h"

namespace platform::https {
namespace {

using tafixture::https::CertPath;
using tafixture::https::HttpsTestServer;
using tafixture::https::ReadWhole;
using tafixture::https::ServerOptions;

TEST(Handshake, MeetsWhatARequestWouldAndSendsNothing) {
  ASSERT_TRUE(GlobalInit());
  struct Case {
    std::string name;
    const char* root;
    const char* server_client_ca;
    std::string error;  // part of the error text; empty: accepted
    std::string or_error = {};  // what a refusal may read as when it ends the connection first
  };
  const std::vector<Case> cases = {
      {"accepted", "ca.pem", "ca.pem", ""},
      // The refusal comes after the handshake; a slow client may see only the connection end.
      {"client certificate of a CA the server does not trust", "ca.pem", "other-ca.pem", "alert",
       "the server closed the connection after the handshake"},
      {"server certificate under an unrelated root", "other-ca.pem", "ca.pem", "certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsTestServer server(ServerOptions{.cert = CertPath("server.pem"),
                                         .key = CertPath("server.key"),
                                         .client_ca = CertPath(c.server_client_ca),
                                         .address = "127.0.0.1:0"});
    ClientOptions options{.roots = {}, .identity = {}, .timeout = std::chrono::seconds(10)};
    ASSERT_TRUE(options.roots.AppendCertsFromPEM(ReadWhole(CertPath(c.root))));
    auto pair = KeyPair::FromPEM(ReadWhole(CertPath("client.pem")), ReadWhole(CertPath("client.p8.key")));
    ASSERT_TRUE(pair) << pair.error().text();
    options.identity = std::move(*pair);
    Client client(std::move(options));
    auto r = client.Do(Request{.method = "POST",
                               .url = "https://" + server.address() + "/api/v1/telemetry/register",
                               .headers = {},
                               .body = std::string("{}"),
                               .handshake_only = true});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, 0);
    } else {
      ASSERT_FALSE(r);
      const std::string& text = r.error().text();
      EXPECT_TRUE(text.find(c.error) != std::string::npos ||
                  (!c.or_error.empty() && text.find(c.or_error) != std::string::npos))
          << text;
    }
    EXPECT_TRUE(server.Requests().empty());
  }
}

TEST(Certificate, SubjectAndExpiry) {
  auto pair = KeyPair::FromPEM(ReadWhole(CertPath("client.pem")), ReadWhole(CertPath("client.p8.key")));
  ASSERT_TRUE(pair) << pair.error().text();
  const Certificate& cert = pair->chain().front();
  EXPECT_EQ(cert.Subject(), "CN=srv1.corp.test,O=Corp");
  // The test PKI is made for ten years at build time.
  auto left = cert.NotAfter() - std::chrono::system_clock::now();
  EXPECT_GT(left, std::chrono::hours(24 * 365 * 9));
  EXPECT_LT(left, std::chrono::hours(24 * 3660));
}

}  // namespace
}  // namespace platform::https
