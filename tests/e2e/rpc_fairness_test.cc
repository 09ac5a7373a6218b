// One local user pressing on the RPC service, run as an unprivileged user against the daemon in
// private namespaces: a flood of calls delays only that user, and a trickle of bytes costs the
// daemon next to nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/world.h"

namespace {

using namespace std::chrono_literals;
namespace https = tafixture::https;

constexpr const char* kAddr = "127.0.0.1:65302";
constexpr uid_t kHostile = 1102;  // no account: the daemon asks nothing of it without a callers list

// The process's CPU time so far, user and system, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(f);
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

class RpcFairness : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = "/tmp/ta_e2e_pki_fair." + std::to_string(::getpid());
    ASSERT_EQ(e2e::MakePki(pki_), "");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(pki_); }
  void SetUp() override {
    world_ = std::make_unique<e2e::World>(pki_);
    ASSERT_EQ(world_->StartPeers(true, {https::Step::Respond(200, R"({"opt-in":"no"})")}), "");
    world_->StartAgent();
    ASSERT_TRUE(e2e::WaitForLogLine(e2e::kLogFile, "Agent started Successfully", 60s))
        << world_->root().read(e2e::kLogFile) << world_->agent().stderrText();
  }
  void TearDown() override { world_.reset(); }

  static std::vector<std::string> asHostile(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(kHostile),
                               "--regid=" + std::to_string(kHostile), "--clear-groups", "--"});
    return argv;
  }
  // Median and largest time of n telemetry calls by root, one after another, in microseconds.
  std::pair<long, long> timedGets(int n) {
    auto r = world_->Run({TA_GOHOSTILE, "timed-get", kAddr, std::to_string(n)}, "timed-get");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    long median = -1, most = -1;
    std::istringstream(r.out) >> median >> most;
    return {median, most};
  }

  static std::string pki_;
  std::unique_ptr<e2e::World> world_;
};
std::string RpcFairness::pki_;

// 1,024 connections of one user with 4 opt-in calls each in flight: root's telemetry call takes
// its own time and a few milliseconds more, not a turn behind every call of the flood.
TEST_F(RpcFairness, OneUsersFloodDelaysOnlyThatUser) {
  const auto [alone, alone_most] = timedGets(50);
  ASSERT_GT(alone, 0);
  e2e::Process flood(asHostile({TA_GOHOSTILE, "optin-flood", kAddr, "1024", "4", "8"}), world_->root().scratch(),
                     "flood");
  for (int i = 0; i < 300 && flood.stdoutText().find("flooding") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(flood.stdoutText().find("flooding"), std::string::npos) << flood.stderrText();
  std::this_thread::sleep_for(500ms);  // every connection has calls waiting
  const auto [beside, beside_most] = timedGets(50);
  const bool flood_running = flood.running();
  EXPECT_EQ(flood.wait(60s) & 0xffff, 0) << flood.stderrText();
  std::cout << "[ note     ] root's call alone: median " << alone << " us, at most " << alone_most
            << " us; beside the flood: median " << beside << " us, at most " << beside_most << " us; flood: "
            << flood.stdoutText();
  EXPECT_TRUE(flood_running) << "the flood ended before root's calls were timed";
  // A turn behind the flood's calls, each rewriting the configuration file, took over a second.
  EXPECT_LT(beside, alone + 20000) << "root's call waited behind the flood";
  EXPECT_LT(beside_most, alone_most + 100000) << "one of root's calls waited behind the flood";
  EXPECT_NE(flood.stdoutText().find("failed 0"), std::string::npos) << "the flood itself is served too";
}

// A connection that sends a thousand type definitions and then a request a byte a millisecond
// costs the daemon under 5% of a core while it trickles.
TEST_F(RpcFairness, ATrickleOfBytesCostsTheDaemonNextToNothing) {
  e2e::Process trickle(asHostile({TA_GOHOSTILE, "trickle", kAddr, "1000", "4000"}), world_->root().scratch(),
                       "trickle");
  std::this_thread::sleep_for(1s);  // connected, definitions sent, trickling
  const pid_t agent = world_->agent().pid();
  const double before = cpuSeconds(agent);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2500ms);
  const double spent = cpuSeconds(agent) - before;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(trickle.running()) << trickle.stdoutText() << trickle.stderrText();
  std::cout << "[ note     ] the daemon's CPU while a request trickles in: " << 100 * spent / wall << "% of a core\n";
  EXPECT_LT(spent / wall, 0.05) << spent << " s of CPU in " << wall << " s";
  EXPECT_EQ(trickle.wait(30s) & 0xffff, 0) << trickle.stderrText();
  // The daemon still answers.
  EXPECT_GT(timedGets(1).first, 0);
}

}  // namespace
