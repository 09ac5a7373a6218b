// libldap reads site configuration once, at its first use in the process: ldap.conf, ldaprc files
// in the working and home folders and LDAP* environment variables. This test process starts in a
// folder whose ldaprc and environment set things the connection relies on, as a hostile or just
// unusual site might, and shows that none of them reaches it, against a real slapd. libldap is
// first used by the first Dial, as in the agent.
#include <gtest/gtest.h>
#include <ldap.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/ldap/conn.h"
#include "tests/fixtures/slapd/slapd_fixture.h"

namespace pl = platform::ldap;

namespace {

constexpr int kPort = 1389;
constexpr const char* kAdmin = "cn=admin,o=corp";
constexpr const char* kPassword = "secret";

// Each line sets something the connection relies on: no alias dereferencing, no time limit, the
// system's choice of source address, demanded certificate checks.
constexpr const char* kHostileLdaprc =
    "DEREF always\n"
    "TIMELIMIT 1\n"
    "SOCKET_BIND_ADDRESSES 192.0.2.1\n"
    "TLS_REQCERT never\n";
// And the environment asks for a size limit of one entry.
constexpr const char* kHostileVariable = "LDAPSIZELIMIT";

const char* kLdif =
    "dn: o=corp\nobjectClass: organization\no: corp\n\n"
    "dn: ou=servers,o=corp\nobjectClass: organizationalUnit\nou: servers\n\n"
    "dn: cn=a,ou=servers,o=corp\nobjectClass: KLBServer\ncn: a\n\n"
    "dn: cn=b,ou=servers,o=corp\nobjectClass: KLBServer\ncn: b\n\n"
    "dn: cn=alias,ou=servers,o=corp\nobjectClass: alias\nobjectClass: extensibleObject\ncn: alias\n"
    "aliasedObjectName: cn=b,ou=servers,o=corp\n\n";

class SiteConfig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ns = slapd_fixture::EnterTestNamespace({"ldap.test", "wrong.test"});
    if (!ns) {
      skip_reason_ = "needs root for a private namespace: " + ns.error().text();
      return;
    }
    dir_ = "/tmp/platform_ldap_site_config_test_" + std::to_string(::getpid());
    auto pki = slapd_fixture::MakePki(dir_ + "/pki", {"ldap.test"});
    ASSERT_TRUE(pki) << pki.error().text();
    ASSERT_TRUE(slapd_fixture::TrustCa(pki->ca_cert));
    auto server = slapd_fixture::Slapd::Start(
        {.dir = dir_ + "/slapd", .ports = {kPort}, .pki = *pki, .databases = {{"o=corp", kLdif}}});
    ASSERT_TRUE(server) << server.error().text();
    slapd_ = server->release();

    std::filesystem::create_directories(dir_ + "/work");
    std::ofstream(dir_ + "/work/ldaprc") << kHostileLdaprc;
    ASSERT_EQ(::chdir((dir_ + "/work").c_str()), 0);
    ASSERT_EQ(::setenv(kHostileVariable, "1", 1), 0);
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_NE(slapd_, nullptr);
  }

  static inline std::string skip_reason_;
  static inline std::string dir_;
  static inline slapd_fixture::Slapd* slapd_ = nullptr;
};

TEST_F(SiteConfig, NeitherLdaprcNorEnvironmentReachesTheConnection) {
  // The site's settings are live: libldap's own client obeys them and cannot even connect.
  auto obeyed = slapd_fixture::RunTool(
      "/usr/bin/ldapsearch", {"-x", "-H", "ldap://ldap.test:" + std::to_string(kPort), "-b", "o=corp", "-s", "base"});
  ASSERT_FALSE(obeyed) << "the hostile ldaprc had no effect on ldapsearch";

  auto conn = pl::Conn::Dial("ldap.test:" + std::to_string(kPort));
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(conn->StartTLS());
  ASSERT_TRUE(conn->Bind(kAdmin, kPassword));

  // No size limit: every entry of the level; aliases not dereferenced: the alias itself.
  auto level = conn->Search({.base_dn = "ou=servers,o=corp",
                             .scope = pl::Scope::SingleLevel,
                             .filter = "(objectClass=*)",
                             .attributes = {"cn"}});
  ASSERT_TRUE(level) << level.error().text();
  EXPECT_EQ(level->size(), 3u);
  auto alias = conn->Search({.base_dn = "cn=alias,ou=servers,o=corp", .filter = "(objectClass=*)", .attributes = {"cn"}});
  ASSERT_TRUE(alias) << alias.error().text();
  ASSERT_EQ(alias->size(), 1u);
  EXPECT_EQ(alias->front().dn, "cn=alias,ou=servers,o=corp");
  EXPECT_EQ(slapd_->Log().find("deref=3"), std::string::npos) << slapd_->Log();

  // Certificate checks still demanded.
  auto wrong = pl::Conn::Dial("wrong.test:" + std::to_string(kPort));
  ASSERT_TRUE(wrong) << wrong.error().text();
  EXPECT_FALSE(wrong->StartTLS());

  // The process-wide options are the library's own defaults: nothing was read at all, so no
  // later handle can pick it up either, and the environment is as it was.
  int deref = -1, timelimit = -1, sizelimit = -1, reqcert = -1;
  char* bindAddresses = nullptr;
  ldap_get_option(nullptr, LDAP_OPT_DEREF, &deref);
  ldap_get_option(nullptr, LDAP_OPT_TIMELIMIT, &timelimit);
  ldap_get_option(nullptr, LDAP_OPT_SIZELIMIT, &sizelimit);
  ldap_get_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &reqcert);
  ldap_get_option(nullptr, LDAP_OPT_SOCKET_BIND_ADDRESSES, &bindAddresses);
  EXPECT_EQ(deref, LDAP_DEREF_NEVER);
  EXPECT_EQ(timelimit, 0);
  EXPECT_EQ(sizelimit, 0);
  EXPECT_EQ(reqcert, LDAP_OPT_X_TLS_DEMAND);
  EXPECT_EQ(bindAddresses, nullptr);
  ldap_memfree(bindAddresses);
  EXPECT_EQ(std::getenv("LDAPNOINIT"), nullptr);
}

}  // namespace
