// Who may take telemetry: the daemon with and without callers.conf, the real Go caller run as
// different local users, inside private namespaces with users of the test's own making.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "tests/e2e/world.h"

namespace {

using namespace std::chrono_literals;
namespace https = tafixture::https;

// Checks which local users the agent hands telemetry to, by running a client under different uids
// against a live agent. The suite adds its users once through bind-mounted copies of the account
// files, and each test gets a fresh World. A test usually writes callers.conf, calls start(),
// fills the spool and then asks expectServed() about each user. Refusal shows in three places that
// the tests compare: the client's exit code, the number of files left in the spool and the lines
// in the agent's log. A served call empties the spool, so refusals are checked before it.
constexpr const char* kCallers = "/etc/opt/ostrel/telemetry/config/callers.conf";

struct User {
  const char* name;
  uid_t uid;
  gid_t gid;
};
// alice is listed by name; carol is in consumers by the group's member list, dave by his primary
// group; bob is listed nowhere.
constexpr User kAlice{"alice", 1101, 1101};
constexpr User kBob{"bob", 1102, 1102};
constexpr User kCarol{"carol", 1103, 1103};
constexpr User kDave{"dave", 1104, 1200};
constexpr User kRoot{"root", 0, 0};
constexpr gid_t kConsumers = 1200;

// A file that cannot be opened yields an empty string rather than an error.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ctl() {
  const char* bin = std::getenv("TA_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/tools/telemetry-agentctl";
}

class Callers : public ::testing::Test {
 protected:
  // The users exist in this mount namespace alone: /etc/passwd and /etc/group are copies with
  // them added, bound over the originals.
  static void SetUpTestSuite() {
    pki_ = "/tmp/ta_e2e_callers_pki." + std::to_string(::getpid());
    ASSERT_EQ(e2e::MakePki(pki_), "");
    etc_ = "/tmp/ta_e2e_callers_etc." + std::to_string(::getpid());
    std::filesystem::create_directories(etc_);
    std::string passwd = slurp("/etc/passwd");
    std::string group = slurp("/etc/group");
    // Root is left out because it needs no added entry. For alice the line appended is
    // "alice:x:1101:1101::/nonexistent:/usr/sbin/nologin".
    for (const User& u : {kAlice, kBob, kCarol, kDave}) {
      passwd += std::string(u.name) + ":x:" + std::to_string(u.uid) + ":" + std::to_string(u.gid) + "::/nonexistent:/usr/sbin/nologin\n";
      // Dave's primary gid is 1200, which the consumers line below defines. A group of his own
      // with that gid would give 1200 two names.
      if (u.gid != kConsumers) group += std::string(u.name) + ":x:" + std::to_string(u.gid) + ":\n";
    }
    // Only carol stands in the member list. Adding dave here would hide whether membership by
    // primary group alone is honoured.
    group += "consumers:x:" + std::to_string(kConsumers) + ":carol\n";
    // The stream is a temporary, closed at the end of the statement, so the text is written out
    // before the mount below exposes it.
    std::ofstream(etc_ + "/passwd") << passwd;
    std::ofstream(etc_ + "/group") << group;
    for (const char* f : {"passwd", "group"}) {
      const std::string from = etc_ + "/" + f, to = std::string("/etc/") + f;
      ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << to;
    }
  }
  static void TearDownTestSuite() {
    ::umount("/etc/passwd");
    ::umount("/etc/group");
    std::filesystem::remove_all(etc_);
    std::filesystem::remove_all(pki_);
  }
  void SetUp() override { world_ = std::make_unique<e2e::World>(pki_); }
  void TearDown() override { world_.reset(); }

  // Brings up the peers and then the agent. Tests that need a list in force from the beginning
  // write callers.conf before calling this. The second wait matters because clients connect to
  // port 65302 at once and do not wait for it to open.
  void start() {
    ASSERT_EQ(world_->StartPeers(true, {https::Step::Respond(200, R"({"opt-in":"yes"})")}), "");
    world_->StartAgent();
    ASSERT_TRUE(e2e::WaitForLogLine(e2e::kLogFile, "Agent started Successfully", 60s))
        << world_->root().read(e2e::kLogFile) << world_->agent().stderrText();
    ASSERT_TRUE(e2e::WaitForLogLine(e2e::kLogFile, "Starting RPC server in port no 65302", 30s));
  }
  // A program run as the user, with the user's groups.
  e2e::World::CallResult runAs(const User& u, std::vector<std::string> argv, const std::string& name) {
    if (u.uid != 0) {
      // For carol the command starts with setpriv --reuid=1103 --regid=1103. The --init-groups
      // option then adds 1200 from the bound /etc/group; without it her process would not carry
      // the consumers group. The "--" keeps setpriv from reading the program's own arguments as
      // options.
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(u.uid),
                                 "--regid=" + std::to_string(u.gid), "--init-groups", "--"});
    }
    return world_->Run(argv, name);
  }
  e2e::World::CallResult get(const User& u) { return runAs(u, {TA_GOCLIENT, "127.0.0.1:65302", "get"}, "get-" + std::string(u.name)); }
  size_t spooled() const { return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(e2e::kSpoolDir), {})); }
  // Names start at t0.json on each call, so a second call overwrites files still waiting instead
  // of adding to them.
  void spool(int n) {
    for (int i = 0; i < n; ++i) {
      world_->root().write(std::string(e2e::kSpoolDir) + "t" + std::to_string(i) + ".json",
                           R"({"YAVService": "svc", "timestamp": )" + std::to_string(i) + "}");
    }
  }
  // Matches by prefix, so "rpc: refused" counts refusals of any user, while a full refusedLine()
  // narrows the count to one.
  long count(const std::string& prefix) const {
    auto lines = world_->Log();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  static std::string refusedLine(const User& u) {
    return "rpc: refused a caller running as uid " + std::to_string(u.uid) + " (" + u.name + "): not listed in " + kCallers;
  }
  // Makes a real call, so a served user also takes whatever is in the spool. The checks are
  // EXPECTs, which lets a loop over several users go on after one fails.
  void expectServed(const User& u, bool served) {
    SCOPED_TRACE(u.name);
    auto r = get(u);
    if (served) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    } else {
      EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
      EXPECT_NE(r.err.find("unexpected HTTP response: 403 Forbidden"), std::string::npos) << r.err;
    }
  }

  static std::string pki_, etc_;
  std::unique_ptr<e2e::World> world_;
};
std::string Callers::pki_;
std::string Callers::etc_;

TEST_F(Callers, WithoutTheFileEveryLocalCallerIsServed) {
  start();
  for (const User& u : {kRoot, kBob, kAlice}) expectServed(u, true);
  EXPECT_EQ(count("rpc: refused"), 0);
  auto check = world_->Run({ctl(), "check"}, "check");
  EXPECT_NE(check.out.find(std::string("ok    callers: no ") + kCallers + ": every local user may take telemetry"),
            std::string::npos)
      << check.out;
}

TEST_F(Callers, RootTheListedAndGroupMembersAreServedOthersRefusedAndTheirTelemetryKept) {
  // The last two entries name nobody. They must not spoil the valid ones, and they are what turns
  // the check line below from ok to WARN.
  world_->root().write(kCallers, "# the site's consumers\nalice\n@consumers\nghost\n@no-such-group\n");
  start();
  spool(3);
  for (int i = 0; i < 10; ++i) expectServed(kBob, false);
  EXPECT_EQ(spooled(), 3u);  // nothing handed over, nothing removed
  // Ten refusals of the same uid leave one log line; the full number appears in the status output
  // further down.
  EXPECT_EQ(count(refusedLine(kBob)), 1);
  // Four separate ways in: carol by the member list, dave by primary gid, alice by name, and root
  // without being listed.
  for (const User& u : {kCarol, kDave, kAlice, kRoot}) expectServed(u, true);
  EXPECT_EQ(spooled(), 0u);
  EXPECT_EQ(count("rpc: refused"), 1);

  auto check = world_->Run({ctl(), "check"}, "check");
  EXPECT_NE(check.out.find(std::string("WARN  callers: ") + kCallers +
                           " admits root and alice (uid 1101), @consumers (gid 1200); no such user or group: ghost, "
                           "@no-such-group"),
            std::string::npos)
      << check.out;
  // Runs before bob's own status call below, so the count of refusals is still exactly the ten
  // from the loop.
  auto status = world_->Run({ctl(), "status"}, "status");
  EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
  EXPECT_NE(status.out.find("ok    refused callers: uid 1102 (bob): 10 since start"), std::string::npos) << status.out;
  // The tool is a caller too: a listed user's works, bob's is refused and says so.
  auto alice_status = runAs(kAlice, {ctl(), "status"}, "status-alice");
  EXPECT_EQ(alice_status.exit_code, 0) << alice_status.out << alice_status.err;
  auto bob_status = runAs(kBob, {ctl(), "status"}, "status-bob");
  EXPECT_NE(bob_status.exit_code, 0);
  EXPECT_NE(bob_status.out.find("status 403 for /debug/rpc: the agent serves root and the callers listed in"),
            std::string::npos)
      << bob_status.out;
}

TEST_F(Callers, TheNextConnectionFollowsAChangedFileAndAGarbledOneKeepsTheLastGoodList) {
  world_->root().write(kCallers, "alice\n");
  start();
  struct Step {
    const char* file;  // nullptr: removed
    bool alice, bob;
  } steps[] = {
      {"alice\n", true, false},
      {"bob\n", false, true},
      {"bob alice\n", false, true},  // garbled: bob's list stays
      {"@consumers\n", false, false},
      {nullptr, true, true},
  };
  // The agent is not restarted between steps, and each call is a new process with a new
  // connection. Order matters: the garbled third step is judged against the second, so bob stays
  // served and alice stays refused although the line holds both names.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.file ? s.file : "(removed)");
    if (s.file) {
      world_->root().write(kCallers, s.file);
    } else {
      std::filesystem::remove(kCallers);
    }
    expectServed(kAlice, s.alice);
    expectServed(kBob, s.bob);
    // Carol is never listed by name, so she is served only through the group or when there is no
    // file.
    expectServed(kCarol, s.file == nullptr || std::string(s.file) == "@consumers\n");
  }
  // Three users connect while the garbled file is in place, yet the complaint is logged once.
  EXPECT_EQ(count(std::string("rpc: ") + kCallers + ": line 1: one name per line, not \"bob alice\"; keeping the previous list of callers"), 1);
}

// A list written while a caller's connection is open applies to it: an unlisted user's connection
// is closed and its later call takes nothing, while a listed user's stays served.
TEST_F(Callers, AListWrittenLaterClosesTheOpenConnectionsOfUsersItLeavesOut) {
  // No callers.conf exists yet, so both connections below are admitted when they open.
  start();
  spool(3);
  // The launch::async policy is needed: a deferred call would not connect until get(), after the
  // list is written. Bob's last argument is lower than alice's, so his result is in and the spool
  // can be counted before her call empties it.
  auto bob = std::async(std::launch::async, [&] { return runAs(kBob, {TA_GOCLIENT, "127.0.0.1:65302", "get-after", "3"}, "bob-after"); });
  auto alice = std::async(std::launch::async, [&] { return runAs(kAlice, {TA_GOCLIENT, "127.0.0.1:65302", "get-after", "4"}, "alice-after"); });
  std::this_thread::sleep_for(1500ms);  // both connections are open
  world_->root().write(kCallers, "alice\n");
  auto b = bob.get();
  EXPECT_NE(b.exit_code, 0) << b.out;
  EXPECT_EQ(spooled(), 3u);  // bob took nothing
  auto a = alice.get();
  EXPECT_EQ(a.exit_code, 0) << a.out << a.err;
  EXPECT_EQ(spooled(), 0u);
}

TEST_F(Callers, CallersGoneBeforeTheCheckAreRefusedQuietlyAndNothingElseChanges) {
  world_->root().write(kCallers, "alice\n");
  start();
  spool(2);
  const auto before = world_->Log().size();
  // Opens 200 connections that send nothing, half closed in order and half reset, so the agent may
  // find the peer gone when it looks up who is calling.
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(65302);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake on its own, so connect() can succeed and the socket be
    // closed before the agent accepts it.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (i % 2 == 1) {
      // With lingering on and a timeout of zero, close() drops the connection with a RST.
      linger hard{1, 0};  // a reset rather than an orderly close
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(fd);
  }
  // After the burst the list must still hold in both directions: bob refused with both files kept,
  // then alice served.
  expectServed(kBob, false);
  EXPECT_EQ(spooled(), 2u);
  expectServed(kAlice, true);
  EXPECT_EQ(spooled(), 0u);
  EXPECT_TRUE(world_->agent().running());
  // At most a line for the unknown ones, one for bob, and alice's call.
  EXPECT_LE(world_->Log().size() - before, 8u) << world_->root().read(e2e::kLogFile);
}

}  // namespace
