// Go's own net/rpc client (tests/interop/client, built here with the system's Go) against the
// agent's service.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "platform/files/files.h"
#include "platform/files/spool.h"
#include "platform/memory/memory.h"
#include "platform/netrpc/body.h"
#include "platform/netrpc/protocol.h"
#include "platform/netrpc/server.h"
#include "platform/netrpc/serving.h"
#include "telemetry/rpc/methods.h"
#include "telemetry/rpc/rpc_service.h"
#include "tests/support/test_support.h"

namespace telemetry::agent {
namespace {

class InteropHandler : public Handler {
 public:
  InteropHandler() {
    Serve(kGetTelemetryHandler, this, &InteropHandler::GetTelemetryHandler);
    Serve(kTelemetryOptInHandler, this, &InteropHandler::TelemetryOptInHandler);
    Serve(kUpdateAgentConfig, this, &InteropHandler::UpdateAgentConfig);
  }
  platform::Status GetTelemetryHandler(const GetHealthReq& req, RPCResp& reply, AfterSend& after_send) {
    if (req.RunID == 404) return platform::fail("open /var/opt/spool/: no such file or directory");
    if (req.RunID == kSpooledRun) return spooled(reply, after_send);
    if (req.RunID == 1) release_.wait();
    reply = SuccessResp();
    reply.JsonBytes = req.RunID == 5 ? "{\"ServerGUID\":\"g\"}" : std::to_string(req.RunID);
    return {};
  }
  platform::Status TelemetryOptInHandler(const OptInReq& req, RPCResp& reply) {
    if (req.OptInInfo == "release") {
      std::call_once(released_, [&] { release_promise_.set_value(); });
      return {};
    }
    reply = FailureResp(ErrOpeningTelConf);
    reply.HttpErrorMessage = "Error while reading the telemetry conf file";
    return {};
  }
  platform::Status UpdateAgentConfig(const AgtQorInfo& info, RPCResp&) {
    std::lock_guard lock(mu_);
    last_port_ = info.Asi.AgtPort;
    return {};
  }
  std::string lastPort() {
    std::lock_guard lock(mu_);
    return last_port_;
  }

  void releaseAll() { std::call_once(released_, [&] { release_promise_.set_value(); }); }

  // A reply laid out in a spool well past its memory budget, so most of it is sent from the file.
  static constexpr uint64_t kSpooledRun = 77;
  static constexpr size_t kSpooledBytes = (6 << 20) + 123;
  static constexpr size_t kSpoolBudget = 64 << 10;
  platform::Status spooled(RPCResp& reply, AfterSend& after_send) {
    platform::files::Spool spool(kSpoolBudget, *spool_dir_);
    std::string chunk;
    for (size_t i = 0; i < kSpooledBytes; ++i) {
      chunk.push_back(char('a' + (i / 1000) % 26));
      if (chunk.size() == 100'000 || i + 1 == kSpooledBytes) {
        if (auto st = spool.Append(chunk); !st) return st;
        chunk.clear();
      }
    }
    spool.End("");
    if (spool.fd() < 0) return platform::fail("the spool kept everything in memory");
    reply = SuccessResp();
    reply.JsonSize = spool.size();
    reply.JsonPieces = std::make_shared<platform::netrpc::SpooledBody>(std::move(spool));
    after_send = [this](bool delivered) {
      std::lock_guard lock(mu_);
      delivered_.push_back(delivered);
    };
    return {};
  }
  std::vector<bool> delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  void useSpoolDir(const platform::files::Dir* d) { spool_dir_ = d; }

 private:
  const platform::files::Dir* spool_dir_ = nullptr;
  std::vector<bool> delivered_;  // guarded by mu_
  std::once_flag released_;
  std::promise<void> release_promise_;
  std::shared_future<void> release_ = release_promise_.get_future().share();
  std::mutex mu_;
  std::string last_port_;  // guarded by mu_
};

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  if (status != 0) out += "[exit " + std::to_string(status) + "]";
  return out;
}

// Resident memory of this process, the server's, in KiB.
long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

long threadCount() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits until the server has ended the threads of connections that are gone; false if it never does.
bool waitForThreads(long at_most) {
  for (int i = 0; i < 600; ++i) {  // a guard against a hung test, not a timing check
    if (threadCount() <= at_most) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class GoInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string bin = std::getenv("TA_BINARY_DIR") ? std::getenv("TA_BINARY_DIR") : ".";
    std::string src = std::getenv("TA_SOURCE_DIR") ? std::getenv("TA_SOURCE_DIR") : "../..";
    std::string dir = bin + "/interop";
    client_ = dir + "/rpcclient";
    std::string build = "mkdir -p " + dir + " && cd " + src + "/tests/interop/client && HOME=" + dir +
                        " GOCACHE=" + dir + "/gocache GOPATH=" + dir + "/gopath GO111MODULE=off GOFLAGS=-mod=mod" +
                        " go build -o " + client_ + " . 2>&1";
    build_output_ = run(build);
  }

  void SetUp() override {
    ASSERT_EQ(build_output_, "") << "go build failed";
    std::promise<uint16_t> port;
    RPCServerOptions options{.port = 0};
    options.stop = stop_.get_token();
    options.on_listening = [&](platform::netrpc::Server& s) { port.set_value(s.port()); };
    serving_ = std::thread([this, options] { setUpRPCServer(handler_, options); });
    port_ = port.get_future().get();
  }
  void TearDown() override {
    handler_.releaseAll();
    stop_.request_stop();
    serving_.join();
  }

  std::string go(const std::string& addr, const std::string& scenario) {
    return run(client_ + " " + addr + " " + scenario + " 2>&1");
  }
  std::string v4() const { return "127.0.0.1:" + std::to_string(port_); }

  static inline std::string client_;
  static inline std::string build_output_;
  InteropHandler handler_;
  std::stop_source stop_;
  std::thread serving_;
  uint16_t port_ = 0;
};

TEST_F(GoInterop, EachMethodDecodesIntoGosOwnRecordOverBothFamilies) {
  const std::string expected =
      "get err=<nil> Err=false Code= OrigErrNil=true Msg= Resp=200 Json={\"ServerGUID\":\"g\"}\n"
      "optin err=<nil> Err=true Code=ErrOpeningTelConf OrigErrNil=true Msg=Error while reading the telemetry "
      "conf file Resp=500 Json=\n"
      "port err=<nil> Err=false Code= OrigErrNil=true Msg= Resp=0 Json=\n"
      "error err=open /var/opt/spool/: no such file or directory Err=false Code= OrigErrNil=true Msg= Resp=0 "
      "Json=\n";
  EXPECT_EQ(go(v4(), "methods"), expected);
  EXPECT_EQ(go("[::1]:" + std::to_string(port_), "methods"), expected);
}

// Callers' records carry fields the agent does not know: interface fields holding registered
// types, nil, and types first seen inside the interface value, and fields of every other kind.
// Each call is answered as if they were absent; the RunID after them still arrives.
TEST_F(GoInterop, FieldsTheAgentDoesNotKnowAreSkippedWhateverTheirKind) {
  EXPECT_EQ(go(v4(), "interfaces"),
            "registered err=<nil> Err=false Code= OrigErrNil=true Msg= Resp=200 Json=41\n"
            "nil err=<nil> Err=false Code= OrigErrNil=true Msg= Resp=200 Json=42\n"
            "nested err=<nil> Err=false Code= OrigErrNil=true Msg= Resp=200 Json=43\n"
            "every kind err=<nil> Err=false Code= OrigErrNil=true Msg= Resp=200 Json=44\n"
            "optin err=<nil> Err=true Code=ErrOpeningTelConf OrigErrNil=true Msg=Error while reading the telemetry "
            "conf file Resp=500 Json=\n"
            "port err=<nil> Err=false Code= OrigErrNil=true Msg= Resp=0 Json=\n");
  EXPECT_EQ(handler_.lastPort(), "8001");
}

// A reply laid out in a spool past its memory budget goes out from the spool's memory and its file
// as one reply Go's client decodes whole; a quick call on the same connection meanwhile, and the
// same reply again after it. Each is delivered once the client has read it.
TEST_F(GoInterop, ASpooledReplyIsSentFromItsFileWhole) {
  const std::string folder = ::testing::TempDir() + "spool." + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  auto dir = platform::files::Dir::Open(folder);
  ASSERT_TRUE(dir) << dir.error().text();
  handler_.useSpoolDir(&*dir);
  const std::string want = "spooled len=" + std::to_string(InteropHandler::kSpooledBytes) + " wrong=0\n";
  EXPECT_EQ(go(v4(), "spooled"), want + "quick Json={\"ServerGUID\":\"g\"}\n" + want);
  for (int i = 0; i < 500 && handler_.delivered().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(handler_.delivered(), (std::vector<bool>{true, true}));
  EXPECT_TRUE(std::filesystem::is_empty(folder));  // the spool's file has no name
  std::filesystem::remove_all(folder);
}

TEST_F(GoInterop, AnUnknownMethodLeavesTheConnectionServing) {
  EXPECT_EQ(go(v4(), "unknown"),
            "nope err=rpc: can't find method Handler.Nope Err=false Code= OrigErrNil=true Msg= Resp=0 Json=\n"
            "then err=<nil> Err=false Code= OrigErrNil=true Msg= Resp=200 Json=0\n");
}

TEST_F(GoInterop, OverlappingCallsAnswerInCompletionOrderWithTheirOwnSeq) {
  EXPECT_EQ(go(v4(), "overlap"), "first seq=11 runid=2\nsecond seq=10 runid=1\n");
}

TEST_F(GoInterop, RoutesPlainHttpAsGoDoes) {
  EXPECT_EQ(go(v4(), "http"),
            "/_goRPC_ 405 \"text/plain; charset=utf-8\" \"405 must CONNECT\\n\"\n"
            "/elsewhere 404 \"text/plain; charset=utf-8\" \"404 page not found\\n\"\n"
            "/debug/rpc 200 \"text/html; charset=utf-8\" \"<html>\\n\\t<body>\\n\\t<title>Services</title>\\n\\t\\n"
            "\\t<hr>\\n\\tService Handler\\n\\t<hr>\\n\\t\\t<table>\\n\\t\\t<th align=center>Method</th><th "
            "align=center>Calls</th>\\n\\t\\t\\n\\t\\t\\t<tr>\\n\\t\\t\\t<td align=left "
            "font=fixed>GetTelemetryHandler(main.GetHealthReq, *main.RPCResp) error</td>\\n\\t\\t\\t<td "
            "align=center>0</td>\\n\\t\\t\\t</tr>\\n\\t\\t\\n\\t\\t\\t<tr>\\n\\t\\t\\t<td align=left "
            "font=fixed>TelemetryOptInHandler(main.OptInReq, *main.RPCResp) error</td>\\n\\t\\t\\t<td "
            "align=center>0</td>\\n\\t\\t\\t</tr>\\n\\t\\t\\n\\t\\t\\t<tr>\\n\\t\\t\\t<td align=left "
            "font=fixed>UpdateAgentConfig(main.AgtQorInfo, *main.RPCResp) error</td>\\n\\t\\t\\t<td "
            "align=center>0</td>\\n\\t\\t\\t</tr>\\n\\t\\t\\n\\t\\t</table>\\n\\t\\n\\t</body>\\n\\t</html>\"\n");
}

TEST_F(GoInterop, AThousandConcurrentConnectionsAreAllAnsweredAndLeaveNothingBehind) {
  // Idle: listening, with calls served and their connection gone, so that one-time set-up is
  // behind us.
  ASSERT_EQ(go(v4(), "unknown").find("[exit"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the call's own threads are gone
  const long idle_threads = threadCount();
  [[maybe_unused]] const long idle_rss = rssKiB();

  for (int burst = 0; burst < 2; ++burst) {
    EXPECT_EQ(go(v4(), "many"), "answered 1000 of 1000\n");
    // Every connection and call thread ends once its caller has gone.
    ASSERT_TRUE(waitForThreads(idle_threads)) << threadCount() << " threads, " << idle_threads << " when idle";
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer allocators keep freed memory";
#else
  // Near idle once the heap is trimmed, as the daemon does when calls stand still: freed blocks
  // between blocks in use stay resident until then, and what stays after it is what the burst
  // still holds. Within 8 MiB or a fifth, whichever is more. malloc keeps a few hundred KiB in
  // each thread arena it has made (8 per core); 16 are counted in the 8 MiB.
  platform::memory::TrimHeap();
  long arenas = 8L * std::max(1u, std::thread::hardware_concurrency());
  long near = std::max(8L << 10, idle_rss / 5) + std::max(0L, arenas - 16) * 512;
  EXPECT_LE(rssKiB(), idle_rss + near) << "idle " << idle_rss << " KiB";
#endif
}

// A caller started in the background; its first line says it holds what it took.
class Background {
 public:
  explicit Background(const std::string& cmd) : p_(::popen(cmd.c_str(), "r")) {
    char buf[256] = {};
    if (p_ && std::fgets(buf, sizeof buf, p_)) first_ = buf;
  }
  ~Background() { finish(); }
  void finish() {
    if (p_) ::pclose(p_);
    p_ = nullptr;
  }
  [[nodiscard]] const std::string& first() const { return first_; }

 private:
  FILE* p_;
  std::string first_;
};

// CPU time this process (the agent) spends over a window, in seconds.
double cpuSecondsOver(std::chrono::milliseconds window) {
  auto now = [] {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  };
  double before = now();
  std::this_thread::sleep_for(window);
  return now() - before;
}

// Each hostile caller is followed by a valid call on a fresh connection; the Go client gives it
// 2 s, a guard rather than a timing check.
TEST_F(GoInterop, AHostileCallerLeavesTheServiceAnswering) {
  struct Case {
    const char* name;
    std::string scenario;
    rlim_t open_files;     // the agent's soft limit while the caller is there; 0 leaves it
    bool idle;             // the agent has nothing to do meanwhile: its CPU stays near idle
    bool call_meanwhile;   // a valid call is answered while the caller holds on
  } cases[] = {
      {"400 idle connections past an open-file limit of 256", "hold 400 1500ms", 256, true, false},
      {"a connection that never finishes its head", "halfhead 1500ms", 0, true, true},
      {"10,000 calls whose replies are never read", "flood 10000 1500ms", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (c.open_files) {
      rlimit low = saved;
      low.rlim_cur = c.open_files;
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    {
      Background caller(client_ + " " + v4() + " " + c.scenario + " 2>&1");
      EXPECT_FALSE(caller.first().empty());
      EXPECT_EQ(caller.first().find("FAIL"), std::string::npos) << caller.first();
      // Out of descriptors, accept must pause rather than spin: a generous bound on CPU time.
      if (c.idle) {
        EXPECT_LT(cpuSecondsOver(std::chrono::milliseconds(500)), 0.25);
      }
      if (c.call_meanwhile) {
        EXPECT_EQ(go(v4(), "call2s"), "answered\n");
      }
      caller.finish();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(go(v4(), "call2s"), "answered\n");
  }
}

// A child process running as nobody that opens n connections to the address, sends each the
// bytes (as much as its socket takes at once) and, when told, reads the answer to CONNECT on each;
// it holds them until the test ends. Only system calls after the fork: the test's threads are
// gone in the child.
class HostileUser {
 public:
  static constexpr uid_t kNobody = 65534;
  HostileUser(uint16_t port, size_t n, std::string bytes, bool read_connected) : bytes_(std::move(bytes)) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(2);
      }
      constexpr std::string_view kConnected = "HTTP/1.0 200 Connected to Go RPC\n\n";
      char answer[64];
      size_t opened = 0;
      for (; opened < n; ++opened) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) break;
        timeval tv{30, 0};  // a guard against a hung test, not a timing check
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (size_t off = 0; off < bytes_.size();) {
          const ssize_t sent = ::send(fd, bytes_.data() + off, bytes_.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (sent <= 0) break;
          off += size_t(sent);
        }
        if (read_connected && ::recv(fd, answer, kConnected.size(), MSG_WAITALL) != ssize_t(kConnected.size())) break;
      }
      const char done = opened == n ? 'y' : 'n';
      (void)!::write(ready[1], &done, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char done = 0;
    ok_ = pid_ > 0 && ::read(ready[0], &done, 1) == 1 && done == 'y';
    ::close(ready[0]);
  }
  ~HostileUser() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  std::string bytes_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// CONNECT, then a request whose argument message of the largest size allowed lacks its last byte.
std::string unfinishedRequest(size_t largest) {
  namespace gob = platform::gob;
  gob::Encoder enc;
  gob::Chunks head;
  gob::Value h = gob::Value::Struct(2);
  h.field(0).v = std::string("Handler.GetTelemetryHandler");
  h.field(1).v = uint64_t{1};
  EXPECT_TRUE(enc.Encode(platform::netrpc::RequestType(), h, head));
  std::string length;  // gob's unsigned count: the byte count negated, then big-endian bytes
  for (uint64_t v = largest; v > 0; v >>= 8) length.insert(length.begin(), char(v & 0xff));
  length.insert(length.begin(), char(-int(length.size())));
  return "CONNECT /_goRPC_ HTTP/1.0\n\n" + head.flatten() + length + std::string(largest - 1, 'p');
}

// One user, run as nobody, at the whole connection table, or with a thousand requests of the
// largest size (or heads as long) held unfinished: root's call through Go's client is answered
// within a second, and what the unfinished ones hold stays within the service's budget (with a
// little per connection for what it is).
TEST_F(GoInterop, OneUserCannotExhaustTheServiceForAnother) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run callers as nobody";
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit high = saved;
  high.rlim_cur = std::max<rlim_t>(saved.rlim_cur, 16384);
  high.rlim_max = std::max(high.rlim_max, high.rlim_cur);
  if (::setrlimit(RLIMIT_NOFILE, &high) != 0) GTEST_SKIP() << "cannot raise the descriptor limit";
  // The kernel's socket buffers, not the agent, hold any part of a larger bound it has not read.
  const size_t largest = std::min<size_t>(platform::netrpc::kMaxRequestMessage, 64 << 10);
  const platform::netrpc::Limits limits;
  struct Case {
    const char* name;
    size_t connections;
    std::string bytes;
    bool read_connected;
    bool memory;  // the budget of unfinished requests is checked
  } cases[] = {
      {"the whole connection table, idle", limits.max_connections, "CONNECT /_goRPC_ HTTP/1.0\n\n", true, false},
      {"1,000 unfinished requests of the largest size", 1000, unfinishedRequest(largest), false, true},
      {"1,000 heads that never end", 1000, "GET /debug/rpc HTTP/1.0\r\nX-Pad: " + std::string(largest, 'h'), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(go(v4(), "callwithin 1s"), "answered\n");
    [[maybe_unused]] const long before = rssKiB();
    HostileUser hostile(port_, c.connections, c.bytes, c.read_connected);
    ASSERT_TRUE(hostile.ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the agent reads what it will
    EXPECT_EQ(go(v4(), "callwithin 1s"), "answered\n");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    if (c.memory) {
      const long grown = rssKiB() - before;
      const long budget = long(limits.max_unfinished_request_bytes >> 10) + long(c.connections) * 24;
      EXPECT_LE(grown, budget) << "grew by " << grown << " KiB";
    }
#endif
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// Another process holds the port on one loopback family: the agent serves on neither until it is
// freed, so that a caller dialling "localhost" never reaches that process in the agent's name.
TEST_F(GoInterop, AnAddressHeldElsewhereKeepsTheServiceOffBothUntilFreed) {
  testsupport::LogCapture log;
  Background holder(client_ + " [::1]:0 occupy 1500ms 2>&1");
  const auto port = static_cast<uint16_t>(std::atoi(holder.first().c_str()));
  ASSERT_NE(port, 0) << holder.first();

  InteropHandler handler;
  std::stop_source stop;
  std::promise<void> listening;
  RPCServerOptions options{.port = port, .retry_pause = std::chrono::milliseconds(50)};
  options.stop = stop.get_token();
  options.on_listening = [&](platform::netrpc::Server&) { listening.set_value(); };
  std::thread serving([&] { setUpRPCServer(handler, options); });
  const std::string failed = "not abole to open port : " + std::to_string(port);
  auto logged = [&] {
    auto lines = log.lines();
    return std::count(lines.begin(), lines.end(), failed);
  };
  for (int i = 0; i < 600 && logged() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(logged(), 1);
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "listen tcp [::1]:" + std::to_string(port) + ": address already in use"),
            lines.end());
  const std::string v4addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_NE(go(v4addr, "call2s"), "answered\n");  // nobody serves IPv4 either

  holder.finish();
  auto serves = listening.get_future();
  EXPECT_EQ(serves.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(go(v4addr, "call2s"), "answered\n");
  EXPECT_EQ(go("[::1]:" + std::to_string(port), "call2s"), "answered\n");
  EXPECT_EQ(logged(), 1);
  handler.releaseAll();
  stop.request_stop();
  serving.join();
}

}  // namespace
}  // namespace telemetry::agent
