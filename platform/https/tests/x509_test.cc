#include "platform/https/x509.h"

#include <gtest/gtest.h>

#include "platform/https/pem.h"
#include "tests/fixtures/https/https_test_server.h"

namespace platform::https {
namespace {

using tafixture::https::CertPath;
using tafixture::https::ReadWhole;

std::string pki(std::string_view name) { return ReadWhole(CertPath(name)); }

std::string firstDer(std::string_view name) {
  auto blocks = DecodeAllPem(pki(name));
  return blocks.empty() ? std::string() : blocks.front().bytes;
}

TEST(Certificate, ParsesOnlyWholeDer) {
  std::string der = firstDer("client.pem");
  ASSERT_FALSE(der.empty());
  EXPECT_TRUE(Certificate::ParseDER(der));
  auto trailing = Certificate::ParseDER(der + "x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().text(), kErrMalformedCert);
  EXPECT_FALSE(Certificate::ParseDER(der.substr(0, der.size() / 2)));
  EXPECT_FALSE(Certificate::ParseDER(""));
}

TEST(Certificate, TakesTheLastSubjectCommonName) {
  struct Case {
    std::string file;
    std::string cn;
  };
  for (const auto& c : std::vector<Case>{{"client.pem", "srv1.corp.test"},
                                         {"nocn.pem", ""},
                                         {"twocn.pem", "last.corp.test"}}) {
    auto cert = Certificate::ParseDER(firstDer(c.file));
    ASSERT_TRUE(cert) << c.file;
    EXPECT_EQ(cert->SubjectCommonName(), c.cn) << c.file;
  }
}

TEST(CertPool, AddsEachUsableCertificateOnce) {
  CertPool pool;
  EXPECT_TRUE(pool.AppendCertsFromPEM(pki("ca.pem") + pki("other-ca.pem")));
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_TRUE(pool.AppendCertsFromPEM(pki("ca.pem")));
  EXPECT_EQ(pool.size(), 2u) << "a certificate already there is not added again";

  // A block with headers, a key, a broken certificate and plain text add nothing.
  std::string der = firstDer("inter.pem");
  std::string withHeaders = pki("inter.pem");
  withHeaders.insert(withHeaders.find('\n') + 1, "Note: x\n\n");
  std::string broken = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  EXPECT_FALSE(pool.AppendCertsFromPEM(withHeaders + pki("stray.key") + broken + "README\n"));
  EXPECT_EQ(pool.size(), 2u);
}

TEST(KeyPair, FormsFromEveryKeyEncodingAndRejectsTheRest) {
  struct Case {
    std::string name;
    std::string chain;
    std::string key;
    std::string error;  // empty: the pair forms
  };
  const std::vector<Case> cases = {
      {"SEC 1", pki("client.pem"), pki("client.sec1.key"), ""},
      {"PKCS #8 EC", pki("client.pem"), pki("client.p8.key"), ""},
      {"PKCS #1", pki("client-rsa.pem"), pki("client-rsa.p1.key"), ""},
      {"PKCS #8 RSA", pki("client-rsa.pem"), pki("client-rsa.p8.key"), ""},
      {"key after other blocks", pki("client.pem"), pki("ca.pem") + pki("client.sec1.key"), ""},
      {"key of another certificate", pki("client.pem"), pki("stray.key"), std::string(kErrKeyMismatch)},
      {"RSA key for an EC certificate", pki("client.pem"), pki("client-rsa.p1.key"), std::string(kErrKeyMismatch)},
      {"no key data", pki("client.pem"), "", std::string(kErrNoKeyPEM)},
      {"no key block", pki("client.pem"), pki("ca.pem"),
       "tls: failed to find \"PRIVATE KEY\" PEM block in key input"},
      {"key that does not parse", pki("client.pem"), "-----BEGIN PRIVATE KEY-----\naGVsbG8=\n-----END PRIVATE KEY-----\n",
       std::string(kErrKeyParse)},
      {"no certificate data", "", pki("client.sec1.key"), std::string(kErrNoCertPEM)},
      {"no certificate block", pki("client.sec1.key"), pki("client.sec1.key"),
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input"},
  };
  for (const auto& c : cases) {
    auto pair = KeyPair::FromPEM(c.chain, c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(pair) << c.name << ": " << pair.error().text();
    } else {
      ASSERT_FALSE(pair) << c.name;
      EXPECT_EQ(pair.error().text(), c.error) << c.name;
    }
  }
}

TEST(KeyPair, KeepsTheChainInFileOrder) {
  auto pair = KeyPair::FromPEM(pki("client-inter.pem"), pki("client-inter.key"));
  ASSERT_TRUE(pair) << pair.error().text();
  ASSERT_EQ(pair->chain().size(), 2u);
  EXPECT_EQ(pair->chain()[0].SubjectCommonName(), "srv2.corp.test");
  EXPECT_EQ(pair->chain()[1].SubjectCommonName(), "Test Intermediate CA");
}

}  // namespace
}  // namespace platform::https
