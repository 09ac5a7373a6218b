// Discovery against a real slapd, in a private network and mount namespace where "srv1" and
// "wrong" resolve to 127.0.0.1, the directory's certificate names srv1 only, and the test CA is the
// system trust store. The server name is dialled and also becomes the CN of the server's own
// object, so it is a single label, as the dotted FDN form requires.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "telemetry/kesk/discover.h"
#include "tests/fixtures/slapd/slapd_fixture.h"

namespace tk = telemetry::kesk;

namespace {

// The TLS server listens here as well as on kTlsPort, for names without a port, which are dialled
// on 389.
constexpr int kDefaultPort = 389;
constexpr int kTlsPort = 1389;
// The server here is started without a certificate, so it refuses StartTLS.
constexpr int kPlainPort = 2389;
constexpr int kClosedPort = 3389;

// Encodes values for LDIF, three bytes to four letters: "13#" is 0x313323, cut into 12, 19, 12 and
// 35, which gives MTMj. The casts to unsigned char keep bytes of 0x80 and above from turning
// negative and spilling into the other positions.
std::string base64(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The sum is on the left because size() - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], abc[v & 63]};
  }
  // One byte left over gives two letters and "==", so "1" becomes MQ==; two give three letters and
  // "=", so "13" becomes MTM=.
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {abc[v >> 18], abc[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {abc[v >> 18], abc[(v >> 12) & 63], abc[(v >> 6) & 63], '='};
  }
  return out;
}

const std::string kNulAddress = [] {
  std::string plain = "13#ldap://192.0.2.10";
  std::string with_nuls;
  // Braces make a string of the two characters; parentheses would pick the constructor that takes
  // a count and a fill character. The value ends up with a NUL after each byte, 40 bytes for 20.
  for (char c : plain) with_nuls += std::string{c, '\0'};
  return with_nuls;
}();

// The address lines use "::", LDIF's mark for base64, since kNulAddress holds bytes that plain
// LDIF text cannot carry. With no addresses the object exists without the attribute.
std::string server(const std::string& cn, const std::vector<std::string>& addresses) {
  std::string ldif = "dn: cn=" + cn + ",ou=servers,o=corp\nobjectClass: KLBServer\ncn: " + cn + "\n";
  for (const auto& a : addresses) ldif += "networkAddress:: " + base64(a) + "\n";
  return ldif + "\n";
}

// An empty mark leaves out both the telemetryContainer class and the attribute. attr and value
// repeat the first part of dn, as in ou and sales for ou=sales,o=corp.
std::string container(const std::string& dn, const std::string& cls, const std::string& attr,
                      const std::string& value, const std::string& mark) {
  std::string ldif = "dn: " + dn + "\nobjectClass: " + cls + "\n";
  if (!mark.empty()) ldif += "objectClass: telemetryContainer\ntelemetry-server-info: " + mark + "\n";
  return ldif + attr + ": " + value + "\n\n";
}

std::string corpLdif() {
  return container("o=corp", "organization", "o", "corp", "cn=top,ou=servers,o=corp") +
         "dn: ou=servers,o=corp\nobjectClass: organizationalUnit\nou: servers\n\n" +
         server("top", {"13#ldap://198.51.100.1:389"}) +
         server("tls1", {"13#ldaps://192.0.2.99", "13#ldap://192.0.2.10:389"}) +
         server("noaddr", {}) + server("v-port", {"13#ldap://192.0.2.10:389"}) +
         server("v-noport", {"13#ldap://192.0.2.10"}) + server("v-noslash", {"13#ldap:192.0.2.10"}) +
         server("v-v6", {"13#ldap://[2001:db8::1]:389"}) +
         server("v-skip", {"13#ldaps://192.0.2.10", "13#LDAP://192.0.2.12", "13#ldap://192.0.2.11"}) +
         server("v-nul", {kNulAddress}) + server("v-none", {"13#ldaps://192.0.2.10", "12#ldap://x"}) +
         "dn: cn=role,o=corp\nobjectClass: organizationalRole\ncn: role\n\n" +
         container("ou=sales,o=corp", "organizationalUnit", "ou", "sales", "cn=tls1,ou=servers,o=corp") +
         "dn: cn=SRV1,ou=sales,o=corp\nobjectClass: KLBServer\ncn: SRV1\n\n" +
         container("ou=plain,o=corp", "organizationalUnit", "ou", "plain", "") +
         container("ou=wrongclass,o=corp", "organizationalUnit", "ou", "wrongclass", "cn=role,o=corp") +
         container("ou=noaddr,o=corp", "organizationalUnit", "ou", "noaddr", "cn=noaddr,ou=servers,o=corp") +
         container("ou=dangling,o=corp", "organizationalUnit", "ou", "dangling", "cn=gone,ou=servers,o=corp") +
         container("l=berlin,o=corp", "locality", "l", "berlin", "cn=v-noport,ou=servers,o=corp") +
         container("dc=eng,o=corp", "domain", "dc", "eng", "cn=v-v6,ou=servers,o=corp") +
         container("c=DE,o=corp", "country", "c", "DE", "cn=v-skip,ou=servers,o=corp");
}

std::string bareLdif() {
  return container("o=bare", "organization", "o", "bare", "") +
         container("ou=x,o=bare", "organizationalUnit", "ou", "x", "");
}

// The two servers, their folder and the skip reason are static and shared by the suite; work_ is
// set per test, so configuration, tool and log files do not mix between tests.
class Discovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Has to come first: the host names, port 389 and the trust store changed below belong to the
    // private namespace. On failure the reason is kept for SetUp, which skips each test with it.
    auto ns = slapd_fixture::EnterTestNamespace({"srv1", "wrong"});
    if (!ns) {
      skip_reason_ = "needs root for a private namespace: " + ns.error().text();
      return;
    }
    dir_ = "/tmp/kesk_discover_test_" + std::to_string(::getpid());
    auto pki = slapd_fixture::MakePki(dir_ + "/pki", {"srv1"});
    ASSERT_TRUE(pki) << pki.error().text();
    ASSERT_TRUE(slapd_fixture::TrustCa(pki->ca_cert));
    // Both servers hold the same data, so a different outcome on the plain one comes from its lack
    // of TLS.
    const std::vector<slapd_fixture::Database> dbs = {{"o=corp", corpLdif()}, {"o=bare", bareLdif()}};
    auto tls = slapd_fixture::Slapd::Start(
        {.dir = dir_ + "/tls", .ports = {kTlsPort, kDefaultPort}, .pki = *pki, .databases = dbs});
    ASSERT_TRUE(tls) << tls.error().text();
    tls_ = tls->release();
    auto plain = slapd_fixture::Slapd::Start(
        {.dir = dir_ + "/plain", .ports = {kPlainPort}, .pki = std::nullopt, .databases = dbs});
    ASSERT_TRUE(plain) << plain.error().text();
    plain_ = plain->release();
  }
  static void TearDownTestSuite() {
    // The servers go before the folder that holds their files is removed. After a skipped setup
    // both pointers are null and the deletes do nothing.
    delete tls_;
    delete plain_;
    tls_ = plain_ = nullptr;
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_NE(tls_, nullptr);
    work_ = dir_ + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(work_);
  }

  // Options for a run with this server name and context, and a tool that prints user and password.
  tk::DiscoverOptions options(const std::string& name, const std::string& context, const std::string& user = "cn=admin,o=corp",
                              const std::string& password = "secret") {
    const std::string conf = work_ + "/vtq.conf";
    // The name also becomes the CN of the server's own object, so a name with a port is looked up
    // as CN=srv1:1389, which the directory does not hold.
    std::ofstream(conf, std::ios::trunc) << "vtq.server-name=" << name << "\nvtq.server-context=" << context
                                         << "\nbase.tree-name=CORP-TREE\n";
    const std::string tool = work_ + "/tarnwick";
    // Single quotes and printf's %s pass the texts through unchanged, percent signs and
    // backslashes included; a single quote within them would end the quoting.
    std::ofstream(tool, std::ios::trunc) << "#!/bin/sh\ncase $1 in username) printf '%s\\n' '" << user
                                         << "';; password) printf '%s\\n' '" << password << "';; esac\n";
    ::chmod(tool.c_str(), 0755);
    tk::DiscoverOptions o;
    o.vtq_conf = conf;
    o.credential_tool.path = tool;
    return o;
  }

  struct Outcome {
    platform::Result<std::string> address;
    std::vector<std::string> lines;  // without the date and time prefix
  };
  // Runs one discovery with the log sent to a file and returns the result with the lines written.
  // The old file is removed first, as the cases of a test share the path and would otherwise see
  // earlier lines.
  Outcome discover(const tk::DiscoverOptions& o) {
    const std::string log = work_ + "/agent.log";
    std::filesystem::remove(log);
    auto out = platform::log::OpenFile(log);
    EXPECT_TRUE(out);
    platform::log::SetOutput(*out);
    Outcome result{tk::DiscoverTelemetry(o), {}};
    platform::log::SetOutput(nullptr);
    std::ifstream in(log);
    // The prefix takes 20 bytes. substr throws on a line shorter than that, as the rest of a
    // logged text with a line feed inside could be.
    for (std::string line; std::getline(in, line);) result.lines.push_back(line.substr(20));
    return result;
  }
  // Counts the mentions of a bind in the server's log. The count is compared before and after a
  // run, so it does not matter how many lines one bind writes.
  static size_t binds(const slapd_fixture::Slapd& s) {
    std::string log = s.Log();
    size_t n = 0;
    for (size_t at = log.find(" BIND "); at != std::string::npos; at = log.find(" BIND ", at + 1)) ++n;
    return n;
  }

  static inline std::string skip_reason_;
  static inline std::string dir_;
  static inline slapd_fixture::Slapd* tls_ = nullptr;
  static inline slapd_fixture::Slapd* plain_ = nullptr;
  std::string work_;
};

using Lines = std::vector<std::string>;

TEST_F(Discovery, FindsTheLowestMarkOnTheWayUp) {
  struct Case {
    std::string why;
    std::string name;
    std::string context;
    std::string address;
    Lines lines;
  };
  const std::string port = ":" + std::to_string(kTlsPort);
  // The walk starts at the server's own object and drops the leading component at each step. In
  // the first case CN=SRV1,OU=sales,O=corp exists but is no container, so the attribute counts as
  // missing; OU=sales then names cn=tls1, whose ldaps value is skipped and whose second value
  // gives 192.0.2.10. The port 389 in it is dropped and :19000 added. In the second case the CN is
  // SRV1:1389, which does not exist, so the first search logs error 32 instead.
  const std::vector<Case> cases = {
      {"mark on the OU above the server (and on O=corp, not reached); no port: 389", "SRV1", "OU=sales.O=corp",
       "192.0.2.10:19000",
       {"ldap admin bind succeeded", "Attribute telemetry-server-info not found, ctx CN=SRV1,OU=sales,O=corp",
        "Telemetry server cn=tls1,ou=servers,o=corp", "Telemetry server 192.0.2.10",
        "Telemetry server 192.0.2.10:19000"}},
      {"a name with a port dials it; a directory error low down does not stop the walk", "SRV1" + port,
       "OU=sales.O=corp", "192.0.2.10:19000",
       {"ldap admin bind succeeded", "LDAP Result Code 32 \"No such object\"",
        "Telemetry server cn=tls1,ou=servers,o=corp", "Telemetry server 192.0.2.10",
        "Telemetry server 192.0.2.10:19000"}},
      {"containers without the mark are passed", "SRV1", "OU=plain.O=corp", "198.51.100.1:19000",
       {"ldap admin bind succeeded", "LDAP Result Code 32 \"No such object\"",
        "Attribute telemetry-server-info not found, ctx OU=plain,O=corp", "Telemetry server cn=top,ou=servers,o=corp",
        "Telemetry server 198.51.100.1", "Telemetry server 198.51.100.1:19000"}},
  };
  for (const auto& c : cases) {
    auto got = discover(options(c.name, c.context));
    ASSERT_TRUE(got.address) << c.why << ": " << got.address.error().text();
    EXPECT_EQ(*got.address, c.address) << c.why;
    EXPECT_EQ(got.lines, c.lines) << c.why;
  }
}

TEST_F(Discovery, EveryContainerClassCanCarryTheMark) {
  struct Case {
    std::string context;
    std::string address;
  };
  const std::vector<Case> cases = {
      {"L=berlin.O=corp", "192.0.2.10:19000"},
      {"DC=eng.O=corp", "[2001:db8::1]:19000"},
      {"C=DE.O=corp", "192.0.2.11:19000"},
  };
  for (const auto& c : cases) {
    auto got = discover(options("srv1:" + std::to_string(kTlsPort), c.context));
    ASSERT_TRUE(got.address) << c.context << ": " << got.address.error().text();
    EXPECT_EQ(*got.address, c.address) << c.context;
  }
}

TEST_F(Discovery, NoMarkAnywhereIsAttributeNotFoundOfTheTopmostBase) {
  auto got = discover(options("srv1:" + std::to_string(kTlsPort), "OU=x.O=bare"));
  ASSERT_FALSE(got.address);
  ASSERT_TRUE(tk::IsAttributeNotFound(got.address.error()));
  auto record = tk::AsAttributeNotFound(got.address.error());
  ASSERT_TRUE(record);
  // The record has the base as built from the configuration, O=bare, not the directory's own
  // spelling, o=bare.
  EXPECT_EQ(record->ctx, "O=bare");
  EXPECT_EQ(record->attribute, "telemetry-server-info");
  EXPECT_EQ(got.address.error().text(), "Attribute telemetry-server-info not found, ctx O=bare");
  EXPECT_EQ(got.lines.size(), 4u);  // the bind line, then one line per base

  // A directory error at the top is returned as itself, not as a missing attribute.
  auto nowhere = discover(options("srv1:" + std::to_string(kTlsPort), "OU=x.O=nowhere"));
  ASSERT_FALSE(nowhere.address);
  EXPECT_FALSE(tk::IsAttributeNotFound(nowhere.address.error()));
  EXPECT_TRUE(nowhere.address.error().text().starts_with("LDAP Result Code 32")) << nowhere.address.error().text();
}

TEST_F(Discovery, MarkNamingNoUsableServerObjectEndsTheWalk) {
  const std::string notFound = "Updated entry networkAddress not found\n";
  struct Case {
    std::string context;
    std::string mark;
    std::string error;
  };
  // o=corp above these containers has a usable mark, so an error here shows that the walk does not
  // go on once a mark is found. cn=role exists but is no KLBServer and cn=noaddr has no address,
  // hence the same not-found text; cn=gone does not exist, hence the directory's error.
  const std::vector<Case> cases = {
      {"OU=wrongclass.O=corp", "cn=role,o=corp", notFound},
      {"OU=noaddr.O=corp", "cn=noaddr,ou=servers,o=corp", notFound},
      {"OU=dangling.O=corp", "cn=gone,ou=servers,o=corp", "LDAP Result Code 32 \"No such object\""},
  };
  for (const auto& c : cases) {
    auto got = discover(options("srv1:" + std::to_string(kTlsPort), c.context));
    ASSERT_FALSE(got.address) << c.context;
    EXPECT_FALSE(tk::IsAttributeNotFound(got.address.error()));
    EXPECT_TRUE(got.address.error().text().starts_with(c.error)) << got.address.error().text();
    ASSERT_GE(got.lines.size(), 3u);
    const Lines tail(got.lines.end() - 3, got.lines.end());
    // The error text may end in a line feed of its own; the log adds none after it.
    std::string last = "Telemetry server error " + got.address.error().text();
    if (last.ends_with('\n')) last.pop_back();
    // The middle line is the one that logs the host, which is empty after a failed search.
    EXPECT_EQ(tail, (Lines{"Telemetry server " + c.mark, "Telemetry server ", last})) << c.context;
  }
}

TEST_F(Discovery, AddressValuesGiveTheHost) {
  // The configuration file goes unused here; login and connection are made step by step so that
  // one connection can serve all the objects.
  auto opts = options("srv1:" + std::to_string(kTlsPort), "OU=sales.O=corp");
  auto creds = tk::GetUserNamePwd(opts.credential_tool);
  ASSERT_TRUE(creds) << creds.error().text();
  auto conn = tk::GetLDAPConn("srv1:" + std::to_string(kTlsPort), creds->userName, creds->password);
  ASSERT_TRUE(conn) << conn.error().text();
  struct Case {
    std::string cn;
    std::string host;  // empty: the not-found error
  };
  // The prefix 13#ldap: includes its colon, so 13#ldaps: does not match, and the slashes after it
  // are optional, as cn=v-noslash shows. In cn=v-nul the prefix matches only once the NUL bytes
  // are left out.
  const std::vector<Case> cases = {
      {"v-port", "192.0.2.10"},   {"v-noport", "192.0.2.10"}, {"v-noslash", "192.0.2.10"},
      {"v-v6", "[2001:db8::1]"},  {"v-skip", "192.0.2.11"},   {"v-nul", "192.0.2.10"},
      {"v-none", ""},
  };
  for (const auto& c : cases) {
    auto host = tk::SearchNwAddress(*conn, "cn=" + c.cn + ",ou=servers,o=corp", tk::kNetworkAddressAttr);
    if (c.host.empty()) {
      ASSERT_FALSE(host) << c.cn;
      EXPECT_EQ(host.error().text(), "Updated entry networkAddress not found\n");
    } else {
      ASSERT_TRUE(host) << c.cn << ": " << host.error().text();
      EXPECT_EQ(*host, c.host) << c.cn;
    }
  }
}

TEST_F(Discovery, ConnectionFailuresAreLoggedAndNeverBind) {
  const std::string port = std::to_string(kTlsPort);
  struct Case {
    std::string why;
    std::string name;
    std::string user;
    std::string password;
    std::string error_start;
    std::vector<std::string> lines_start;
  };
  // An empty user name ends GetUserNamePwd without an error, so it is GetLDAPConn that refuses
  // both incomplete logins. The name wrong reaches the TLS server, whose certificate names srv1. A
  // failed dial logs a line of its own before the caller's and a failed StartTLS does not, hence
  // two lines in the last case and one in the others.
  const std::vector<Case> cases = {
      {"no credentials", "srv1:" + port, "", "", "Incomplete ldap creds provided",
       {"Error getting ldap connection  Incomplete ldap creds provided"}},
      {"no password", "srv1:" + port, "cn=admin,o=corp", "", "Incomplete ldap creds provided",
       {"Error getting ldap connection  Incomplete ldap creds provided"}},
      {"refused StartTLS", "srv1:" + std::to_string(kPlainPort), "cn=admin,o=corp", "secret",
       "LDAP Result Code 2", {"Error getting ldap connection  LDAP Result Code 2"}},
      {"certificate for another host", "wrong:" + port, "cn=admin,o=corp", "secret", "LDAP Result Code -11",
       {"Error getting ldap connection  LDAP Result Code -11"}},
      {"nothing listening", "srv1:" + std::to_string(kClosedPort), "cn=admin,o=corp", "secret",
       "LDAP Result Code -1",
       {"Failed to contact the specified server :LDAP Result Code -1",
        "Error getting ldap connection  LDAP Result Code -1"}},
  };
  for (const auto& c : cases) {
    // Both servers are counted, as a bind on either would have sent the password.
    const size_t before = binds(*tls_) + binds(*plain_);
    auto got = discover(options(c.name, "OU=sales.O=corp", c.user, c.password));
    ASSERT_FALSE(got.address) << c.why;
    EXPECT_TRUE(got.address.error().text().starts_with(c.error_start)) << c.why << ": " << got.address.error().text();
    ASSERT_EQ(got.lines.size(), c.lines_start.size()) << c.why;
    for (size_t i = 0; i < got.lines.size(); ++i)
      EXPECT_TRUE(got.lines[i].starts_with(c.lines_start[i])) << c.why << ": " << got.lines[i];
    EXPECT_EQ(binds(*tls_) + binds(*plain_), before) << c.why << ": a bind was attempted";
  }
}

TEST_F(Discovery, WrongPasswordIsLoggedWithoutIt) {
  auto got = discover(options("srv1:" + std::to_string(kTlsPort), "OU=sales.O=corp", "cn=admin,o=corp",
                              "hunter2-wrong"));
  ASSERT_FALSE(got.address);
  EXPECT_TRUE(got.address.error().text().starts_with("LDAP Result Code 49 \"Invalid credentials\""));
  // GetLDAPConn logs the failed bind with the user name, then discovery logs the same error.
  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_EQ(got.lines[0], "Bind failed for user: cn=admin,o=corp, err: " + got.address.error().text());
  EXPECT_EQ(got.lines[1], "Error getting ldap connection  " + got.address.error().text());
  for (const auto& line : got.lines) EXPECT_EQ(line.find("hunter2"), std::string::npos);
}

TEST(SearchAnswers, FirstAttributeWithoutValueIsAttributeNotFound) {
  // slapd never sends an attribute without values; other directories may.
  std::vector<platform::ldap::Entry> entries = {
      {.dn = "ou=a,o=corp", .attributes = {{.name = "telemetry-server-info", .values = {}}}}};
  // TelemetryValueFrom works on entries made by hand, so this test needs no directory and no root.
  // The error names the base that was passed in, OU=a,O=corp, not the entry's own dn.
  auto got = tk::TelemetryValueFrom(entries, "OU=a,O=corp", tk::kTelemetryServerAttr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(tk::IsAttributeNotFound(got.error()));
  EXPECT_EQ(got.error().text(), "Attribute telemetry-server-info not found, ctx OU=a,O=corp");
}

}  // namespace
