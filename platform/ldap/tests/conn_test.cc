// Against a real slapd in a private network and mount namespace: the test CA is the system
// trust store there, and "ldap.test" and "wrong.test" resolve to 127.0.0.1, while the
// directory's certificate names ldap.test only.
#include "platform/ldap/conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ldap.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/fixtures/slapd/slapd_fixture.h"

namespace pl = platform::ldap;
using namespace std::chrono_literals;

namespace {

// Two directories serve the same entries, one with a certificate and one without, so a test picks
// its TLS behaviour by the port it dials. Fixed numbers work because the servers run in a private
// network namespace.
constexpr int kTlsPort = 1389;
constexpr int kPlainPort = 2389;
// Nothing in this suite listens here, so a dial to it is refused.
constexpr int kClosedPort = 3389;
// Slapd::Start is given no credentials below, so this name and password have to match what the
// fixture configures.
constexpr const char* kAdmin = "cn=admin,o=corp";
constexpr const char* kPassword = "secret";

// Parents come before their children, and a blank line ends each record. cn=b stands before cn=a,
// so a result sorted by name would differ from the order of loading.
const char* kLdif =
    "dn: o=corp\nobjectClass: organization\no: corp\n\n"
    "dn: ou=servers,o=corp\nobjectClass: organizationalUnit\nou: servers\n\n"
    "dn: cn=b,ou=servers,o=corp\nobjectClass: KLBServer\ncn: b\n"
    // "1\03#ldap:\0//x" then a plain value: binary bytes and value order must survive.
    "networkAddress:: MQAzI2xkYXA6AC8veA==\nnetworkAddress: second\ndescription: text\n\n"
    "dn: cn=a,ou=servers,o=corp\nobjectClass: KLBServer\ncn: a\n\n";

class LdapConn : public ::testing::Test {
 protected:
  // Runs once for the suite. The namespace comes first because the name lookups, the trusted CA
  // and the ports all belong to it.
  static void SetUpTestSuite() {
    auto ns = slapd_fixture::EnterTestNamespace({"ldap.test", "wrong.test"});
    if (!ns) {
      // Lack of privilege is recorded here and turned into a skip by SetUp. dir_ is still empty at
      // this point, so the teardown removes nothing.
      skip_reason_ = "needs root for a private namespace: " + ns.error().text();
      return;
    }
    // The process id keeps runs at the same time apart. Setting dir_ before anything is created
    // lets the teardown clear up even after a setup that stopped halfway.
    dir_ = "/tmp/platform_ldap_test_" + std::to_string(::getpid());
    auto pki = slapd_fixture::MakePki(dir_ + "/pki", {"ldap.test"});
    ASSERT_TRUE(pki) << pki.error().text();
    ASSERT_TRUE(slapd_fixture::TrustCa(pki->ca_cert));
    auto tls = slapd_fixture::Slapd::Start(
        {.dir = dir_ + "/tls", .ports = {kTlsPort}, .pki = *pki, .databases = {{"o=corp", kLdif}}});
    ASSERT_TRUE(tls) << tls.error().text();
    // release() hands the server over to a raw static pointer, which TearDownTestSuite must
    // delete.
    tls_ = tls->release();
    auto plain = slapd_fixture::Slapd::Start(
        {.dir = dir_ + "/plain", .ports = {kPlainPort}, .pki = std::nullopt, .databases = {{"o=corp", kLdif}}});
    ASSERT_TRUE(plain) << plain.error().text();
    plain_ = plain->release();
  }
  // Also copes with a setup that stopped early: deleting a null pointer does nothing. The servers
  // go before the folders they run in.
  static void TearDownTestSuite() {
    delete tls_;
    delete plain_;
    tls_ = plain_ = nullptr;
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    // No skip reason and still no server means an assertion in the suite setup failed, which must
    // show as a failure and not as a skip.
    ASSERT_NE(tls_, nullptr);
  }

  // Dials, encrypts, then binds, so the password travels only after StartTLS. The checks are
  // EXPECT because the fatal ASSERT macros need a function that returns void.
  static pl::Conn boundConn() {
    auto conn = pl::Conn::Dial("ldap.test:" + std::to_string(kTlsPort));
    EXPECT_TRUE(conn) << conn.error().text();
    auto tls = conn->StartTLS();
    EXPECT_TRUE(tls) << tls.error().text();
    auto bind = conn->Bind(kAdmin, kPassword);
    EXPECT_TRUE(bind) << bind.error().text();
    return std::move(*conn);
  }

  static inline std::string skip_reason_;
  static inline std::string dir_;
  static inline slapd_fixture::Slapd* tls_ = nullptr;
  static inline slapd_fixture::Slapd* plain_ = nullptr;
};

TEST_F(LdapConn, SearchReturnsBinaryValuesAndEntriesInOrder) {
  auto conn = boundConn();
  auto entries = conn.Search({.base_dn = "cn=b,ou=servers,o=corp",
                              .filter = "(objectClass=KLBServer)",
                              .attributes = {"networkAddress", "description"}});
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 1u);
  const auto& e = entries->front();
  EXPECT_EQ(e.dn, "cn=b,ou=servers,o=corp");
  // cn and objectClass are stored too, but were not asked for and so must be absent.
  ASSERT_EQ(e.attributes.size(), 2u);
  EXPECT_EQ(e.attributes[0].name, "networkAddress");
  ASSERT_EQ(e.attributes[0].values.size(), 2u);
  // The length is needed because the value holds zero bytes: without it the string would end after
  // "1". An octal escape takes at most three digits, so \0003 is a zero byte followed by the
  // character 3, which makes 13 bytes in total.
  EXPECT_EQ(e.attributes[0].values[0], std::string("1\0003#ldap:\0//x", 13));
  EXPECT_EQ(e.attributes[0].values[1], "second");
  EXPECT_EQ(e.attributes[1].name, "description");

  auto level = conn.Search({.base_dn = "ou=servers,o=corp",
                            .scope = pl::Scope::SingleLevel,
                            .filter = "(objectClass=*)",
                            .attributes = {"cn"}});
  ASSERT_TRUE(level) << level.error().text();
  // The order slapd sends, as its own client shows it.
  auto reference = slapd_fixture::RunTool(
      "/usr/bin/ldapsearch", {"-LLL", "-ZZ", "-x", "-H", "ldap://ldap.test:" + std::to_string(kTlsPort), "-D", kAdmin,
                              "-w", kPassword, "-b", "ou=servers,o=corp", "-s", "one", "(objectClass=*)", "1.1"});
  ASSERT_TRUE(reference) << reference.error().text();
  // Rebuilds the tool's output from the parsed entries. Asking for "1.1" means no attributes, so
  // ldapsearch prints a dn line and a blank line per entry, such as "dn: cn=b,ou=servers,o=corp".
  std::string got;
  for (const auto& e : *level) got += "dn: " + e.dn + "\n\n";
  EXPECT_EQ(got, *reference);
  // Two empty results would also compare equal above, so the count is pinned: cn=b and cn=a,
  // without the base ou=servers itself.
  ASSERT_EQ(level->size(), 2u);

  // An entry that does not match the filter is no error, just no entry.
  auto none = conn.Search({.base_dn = "cn=a,ou=servers,o=corp",
                           .filter = "(|(objectClass=Organization)(objectClass=OrganizationalUnit))",
                           .attributes = {"cn"}});
  // cn=a exists but is a KLBServer, so neither branch of the filter matches. A base that does not
  // exist is an error instead, as the next test shows.
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  // A second Close must be harmless, and the destructor still runs after both.
  conn.Close();
  conn.Close();
}

TEST_F(LdapConn, DirectoryErrorsNameCodeAndMessage) {
  auto conn = boundConn();
  auto missing = conn.Search({.base_dn = "cn=gone,o=corp", .filter = "(objectClass=*)", .attributes = {"cn"}});
  ASSERT_FALSE(missing);
  // The first check ties the error to ResultCodeText with an empty server message; the second pins
  // the literal wording, so a change inside ResultCodeText is noticed too.
  EXPECT_EQ(missing.error().text(), pl::ResultCodeText(pl::kResultNoSuchObject, ""));
  EXPECT_EQ(missing.error().text(), "LDAP Result Code 32 \"No such object\"");

  // libldap's filter parser refuses redundant outer parentheses.
  auto doubled = conn.Search({.base_dn = "o=corp", .filter = "((objectClass=KLBServer))", .attributes = {"cn"}});
  // Negative codes come from libldap itself and not from the directory. The search uses the
  // connection on which the previous one just failed.
  ASSERT_FALSE(doubled);
  EXPECT_TRUE(doubled.error().text().starts_with("LDAP Result Code -7 \"Bad search filter\"")) << doubled.error().text();

  auto other = pl::Conn::Dial("ldap.test:" + std::to_string(kTlsPort));
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->StartTLS());
  auto bind = other->Bind(kAdmin, "not the password");
  ASSERT_FALSE(bind);
  EXPECT_TRUE(bind.error().text().starts_with("LDAP Result Code 49 \"Invalid credentials\"")) << bind.error().text();
  // The error text must not repeat the password that was tried.
  EXPECT_EQ(bind.error().text().find("not the password"), std::string::npos);
}

TEST_F(LdapConn, StartTlsFailuresStopBeforeAnyBind) {
  struct Case {
    std::string address;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"wrong.test:" + std::to_string(kTlsPort), "certificate does not name the dialled host"},
      {"ldap.test:" + std::to_string(kPlainPort), "directory without TLS refuses StartTLS"},
  };
  for (const auto& c : cases) {
    auto conn = pl::Conn::Dial(c.address);
    // Dialling works in both cases, so the refusal can be pinned on StartTLS.
    ASSERT_TRUE(conn) << c.why << ": " << conn.error().text();
    auto tls = conn->StartTLS();
    ASSERT_FALSE(tls) << c.why;
    // The two cases fail for different reasons, so just the common start of the text is compared.
    EXPECT_TRUE(tls.error().text().starts_with("LDAP Result Code")) << tls.error().text();
  }
}

TEST_F(LdapConn, ProcessWideRelaxedTlsSettingsDoNotReachTheConnection) {
  // Another user of the library in this process switches checks off for its own handles.
  int never = LDAP_OPT_X_TLS_NEVER;
  int demand = LDAP_OPT_X_TLS_DEMAND;
  // Zero asks for a client context. The changed certificate option takes effect for the
  // process-wide context once that is built anew, hence NEWCTX after both the change and the
  // restore.
  int zero = 0;
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &never), LDAP_OPT_SUCCESS);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &zero), LDAP_OPT_SUCCESS);
  // No assertion stands between here and the restore, since an early return would leave the
  // relaxed setting on for later tests. A failed dial is therefore carried along as a Status.
  auto conn = pl::Conn::Dial("wrong.test:" + std::to_string(kTlsPort));
  auto tls = conn ? conn->StartTLS() : platform::Status(std::unexpected(conn.error()));
  ldap_set_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
  ldap_set_option(nullptr, LDAP_OPT_X_TLS_NEWCTX, &zero);
  EXPECT_FALSE(tls);
}

TEST_F(LdapConn, ConnectFailureIsAnError) {
  auto conn = pl::Conn::Dial("ldap.test:" + std::to_string(kClosedPort));
  // Dial itself has to report the refused connection, not leave it to the first operation.
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().text().starts_with("LDAP Result Code -1")) << conn.error().text();
}

TEST_F(LdapConn, SilentDirectoryTimesOut) {
  // Accepts connections (the kernel completes them) but never answers.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  // The port stays zero, so the kernel picks a free one; getsockname reads it back below, in
  // network byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  auto conn = pl::Conn::Dial("ldap.test:" + std::to_string(ntohs(addr.sin_port)), {.operation_timeout = 200ms});
  ASSERT_TRUE(conn) << conn.error().text();
  // The listener must stay open until this returns. Closing it earlier would break the connection
  // and end the wait with another error than the timeout.
  auto tls = conn->StartTLS();
  ::close(s);
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().text(), pl::ResultCodeText(LDAP_TIMEOUT, "no answer within 200ms"));
}

// Needs neither slapd nor root, so it is a plain TEST outside the fixture. The list includes both
// ends of the port range: 0 and 65536, one above the highest port.
TEST(LdapAddress, OnlyPlainHostsAndPortsAreDialled) {
  // Blanks, commas and URI characters would make libldap dial something else.
  const std::vector<std::string> rejected = {
      "ldap.test",       "ldap.test:",           ":389",          "a b:389", "a,b:389", "a/b:389",
      "a?b:389",         "ldap.test:389 evil:1", "[::1:389",      "[::1]",   "[]:389",  "h:0",
      "h:65536",         "h:12x",                "ldaps://h:636", "h%0a:389"};
  for (const auto& address : rejected) {
    // The short timeout keeps the loop quick should an address be dialled after all.
    auto conn = pl::Conn::Dial(address, {.connect_timeout = 200ms});
    ASSERT_FALSE(conn) << address;
    // The exact text shows that the address check refused it; a failed connection would read "LDAP
    // Result Code" instead.
    EXPECT_EQ(conn.error().text(), "dial tcp " + address + ": invalid directory address");
  }
}

}  // namespace
