// The RPC service under callers that are slow, stuck or gone: the daemon against a real telemetry
// server, with the real Go caller, inside private namespaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <numeric>
#include <optional>
#include <regex>
#include <thread>

#include "tests/e2e/world.h"

namespace {

using namespace std::chrono_literals;
namespace https = tafixture::https;

constexpr const char* kLog = e2e::kLogFile;
constexpr const char* kSpool = e2e::kSpoolDir;

std::string SpoolDoc(int i, size_t pad) {
  return "{\"YAVService\": \"svc\", \"timestamp\": " + std::to_string(i) + ", \"id\": " + std::to_string(i) +
         ", \"pad\": \"" + std::string(pad, 'x') + "\"}";
}

std::vector<int> Ids(const std::string& doc) {
  std::vector<int> ids;
  static const std::regex id(R"("id": ([0-9]+))");
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), id); it != std::sregex_iterator(); ++it) {
    ids.push_back(std::stoi((*it)[1]));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

class RpcLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = "/tmp/ta_e2e_pki_live." + std::to_string(::getpid());
    ASSERT_EQ(e2e::MakePki(pki_), "");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(pki_); }
  void SetUp() override { world_ = std::make_unique<e2e::World>(pki_); }
  void TearDown() override { world_.reset(); }

  void start(const std::vector<https::Step>& script) {
    ASSERT_EQ(world_->StartPeers(true, script), "");
    world_->StartAgent();
    ASSERT_TRUE(e2e::WaitForLogLine(kLog, "Agent started Successfully", 60s))
        << world_->root().read(kLog) << world_->agent().stderrText();
  }
  // name keeps the output of callers that run at once apart.
  e2e::World::CallResult call(const std::vector<std::string>& args, const std::string& name = "goclient") {
    std::vector<std::string> argv = {TA_GOCLIENT, "127.0.0.1:65302"};
    argv.insert(argv.end(), args.begin(), args.end());
    return world_->Run(argv, name);
  }
  void fill(int n, size_t pad) {
    for (int i = 0; i < n; ++i) world_->root().write(std::string(kSpool) + "f" + std::to_string(i) + ".json", SpoolDoc(i, pad));
  }
  // The ids one ordinary call delivers.
  std::optional<std::vector<int>> get() {
    const std::string doc = world_->root().scratch() + "/doc.json";
    std::filesystem::remove(doc);
    auto r = call({"get-to", doc});
    if (r.exit_code != 0) return std::nullopt;
    std::ifstream in(doc, std::ios::binary);
    return Ids(std::string(std::istreambuf_iterator<char>(in), {}));
  }

  static std::string pki_;
  std::unique_ptr<e2e::World> world_;
};
std::string RpcLive::pki_;

std::vector<int> Iota(int n) {
  std::vector<int> all(static_cast<size_t>(n));
  std::iota(all.begin(), all.end(), 0);
  return all;
}

// A registration the telemetry server answers after 12 s holds its own call and nothing else:
// calls on a new connection and on the same one are answered while it waits.
TEST_F(RpcLive, ASlowRegistrationHoldsUpNoOtherCall) {
  ASSERT_NO_FATAL_FAILURE(start({https::Step::Respond(200, R"({"opt-in":"no"})"),
                                 https::Step::Late(12000, 200, R"({"opt-in":"no"})"),
                                 https::Step::Late(6000, 200, R"({"opt-in":"no"})")}));
  fill(3, 10);
  auto slow = std::async(std::launch::async, [&] { return call({"port", "8001"}, "slow-port"); });
  std::this_thread::sleep_for(1s);  // the registration is under way
  auto ids = get();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, Iota(3));
  auto optin = call({"optin", "yes"});
  EXPECT_EQ(optin.exit_code, 0) << optin.err;
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);  // still waiting for its answer
  // The same connection: the telemetry call's reply comes before the port update's.
  auto both = call({"port-and-get", "8002"});
  EXPECT_EQ(both.exit_code, 0) << both.err;
  EXPECT_EQ(both.out, "get port\n");
  EXPECT_EQ(slow.get().exit_code, 0);
}

// Files are removed only once the caller's process has read the whole reply, whether the reply
// was built whole or sent as it was laid out.
TEST_F(RpcLive, FilesAreRemovedOnlyOnceTheCallerHasReadTheReply) {
  ASSERT_NO_FATAL_FAILURE(start({https::Step::Respond(200, R"({"opt-in":"no"})")}));
  const std::string saved = world_->root().scratch() + "/reset.json";
  struct Case {
    const char* name;
    std::vector<std::string> caller;
    int files;
    size_t pad;
    enum { Stay, Removed, Either } fate;
  } cases[] = {
      {"killed before reading a small reply", {"get-then-die", "0"}, 5, 10, Case::Stay},
      {"reads half of the reply and closes", {"get-then-close", "1000000"}, 200, 10000, Case::Stay},
      {"reads all and closes", {"get-to", world_->root().scratch() + "/all.json"}, 5, 10, Case::Removed},
      // The delivery wait runs from the caller's last read: 4 MB at 100 kB/s takes 40 s, the last
      // of it long after the agent wrote its last byte.
      {"reads slowly for 40 s", {"get-slow", "100000"}, 40, 100000, Case::Removed},
      {"never reads, past the delivery wait", {"get-no-read", "33"}, 5, 10, Case::Stay},
      {"reads all and resets", {"get-then-reset", saved}, 5, 10, Case::Either},
      // Documents past 8 MiB are sent as they are laid out: the same fates, and the next call's
      // document, read whole by the same client, holds every file.
      {"large document: reads part and closes", {"get-then-close", "1000000"}, 300, 100000, Case::Stay},
      {"large document: stops reading, cut after 30 s", {"get-no-read", "33"}, 300, 100000, Case::Stay},
      {"large document: reads all", {"get-to", world_->root().scratch() + "/all.json"}, 300, 100000, Case::Removed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill(c.files, c.pad);
    std::filesystem::remove(saved);
    (void)call(c.caller);
    // The fate of a reply is decided on the daemon's side shortly after the caller is gone.
    std::this_thread::sleep_for(500ms);
    auto next = get();
    ASSERT_TRUE(next);
    switch (c.fate) {
      case Case::Stay:
        EXPECT_EQ(*next, Iota(c.files));
        break;
      case Case::Removed:
        EXPECT_TRUE(next->empty());
        break;
      case Case::Either: {
        std::ifstream in(saved, std::ios::binary);
        const auto first = Ids(std::string(std::istreambuf_iterator<char>(in), {}));
        EXPECT_EQ(first, Iota(c.files));  // the caller had it all
        EXPECT_TRUE(next->empty() || *next == Iota(c.files)) << next->size();
        std::cout << "[ note     ] a caller that read all and reset: the files were "
                  << (next->empty() ? "removed" : "delivered again") << "\n";
        break;
      }
    }
  }
}

}  // namespace
