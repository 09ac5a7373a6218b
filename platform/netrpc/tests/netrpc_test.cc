#include "platform/netrpc/client.h"
#include "platform/netrpc/server.h"
#include "platform/sockdiag/sockdiag.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <set>
#include <thread>
#include <tuple>

namespace platform::netrpc {
namespace {

constexpr size_t kMaxCallsPerConnection = Limits{}.max_calls_per_connection;

const gob::Type kArgs{gob::Kind::Struct, "Args", {{"A", &gob::IntType()}, {"B", &gob::IntType()}}};
const gob::Type kText{gob::Kind::Struct, "Text", {{"S", &gob::StringType()}}};
const gob::Type kReply{gob::Kind::Struct, "Reply", {{"C", &gob::IntType()}, {"Data", &gob::BytesType()}}};

gob::Value args(int64_t a, int64_t b) {
  gob::Value v = gob::Value::Struct(2);
  v.field(0).v = a;
  v.field(1).v = b;
  return v;
}

// A server on loopback with an Arith service whose Slow method waits for the test.
class NetrpcServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sum = [](const gob::Value& a) -> Result<gob::Value> {
      gob::Value r = gob::Value::Struct(2);
      r.field(0).v = a.field(0).asInt() + a.field(1).asInt();
      return r;
    };
    auto big = [this](const gob::Value& a) -> Result<gob::Value> {
      ++big_started_;
      gob::Value r = gob::Value::Struct(2);
      r.field(1).v = std::string(static_cast<size_t>(a.field(0).asInt()), 'x');
      return r;
    };
    auto slow = [this](const gob::Value& a) -> Result<gob::Value> {
      ++slow_started_;
      release_.wait();
      gob::Value r = gob::Value::Struct(2);
      r.field(0).v = a.field(0).asInt();
      return r;
    };
    auto failing = [](const gob::Value&) -> Result<gob::Value> { return fail("open /x: no such file or directory"); };
    auto length = [](const gob::Value& a) -> Result<gob::Value> {
      gob::Value r = gob::Value::Struct(2);
      r.field(0).v = static_cast<int64_t>(a.field(0).asString().size());
      return r;
    };
    auto silent = [](const gob::Value&) -> Result<gob::Value> { return fail(""); };
    // A reply of A bytes, sent once the test releases it, whose fate the test learns.
    auto tracked = [this](const gob::Value& a) -> Result<Reply> {
      ++tracked_started_;
      release_.wait();
      gob::Value r = gob::Value::Struct(2);
      r.field(1).v = std::string(static_cast<size_t>(a.field(0).asInt()), 'y');
      return Reply(std::move(r), [this](bool delivered) { delivered_.push(delivered); });
    };
    // Names the thread that ran it.
    auto tid = [](const gob::Value&) -> Result<gob::Value> {
      gob::Value r = gob::Value::Struct(2);
      r.field(0).v = static_cast<int64_t>(::gettid());
      return r;
    };
    ASSERT_TRUE(server_.Register("Arith", {{"Sum", &kArgs, "main.Args", &kReply, "*main.Reply", sum},
                                           {"Tid", &kArgs, "main.Args", &kReply, "*main.Reply", tid},
                                           {"Big", &kArgs, "main.Args", &kReply, "*main.Reply", big},
                                           {"Slow", &kArgs, "main.Args", &kReply, "*main.Reply", slow, true},
                                           {"Fail", &kArgs, "main.Args", &kReply, "*main.Reply", failing},
                                           {"Silent", &kArgs, "main.Args", &kReply, "*main.Reply", silent},
                                           {"Tracked", &kArgs, "main.Args", &kReply, "*main.Reply", tracked},
                                           {"Length", &kText, "main.Text", &kReply, "*main.Reply", length}}));
    ASSERT_TRUE(server_.Listen({"127.0.0.1", "::1"}, 0));
    serving_ = std::thread([this] { server_.Serve(); });
  }
  void TearDown() override {
    release_promise_.set_value();
    server_.Stop();
    serving_.join();
  }

  std::unique_ptr<Client> dial(const std::string& host = "127.0.0.1") {
    auto c = Client::DialHTTP(host, server_.port());
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return c ? std::move(*c) : nullptr;
  }

  // Sends bytes on a fresh connection and reads until the server closes it.
  std::string exchange(std::string_view bytes) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server_.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};  // a guard against a hung test, not a timing check
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  // A connection that has opened RPC and whose replies the test reads itself.
  int rawConnection() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server_.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};  // a guard against a hung test, not a timing check
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const std::string_view connect = "CONNECT /_goRPC_ HTTP/1.0\n\n";
    EXPECT_EQ(::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL), static_cast<ssize_t>(connect.size()));
    const std::string_view connected = "HTTP/1.0 200 Connected to Go RPC\n\n";
    std::string head(connected.size(), '\0');
    EXPECT_EQ(::recv(fd, head.data(), head.size(), MSG_WAITALL), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(head, connected);
    return fd;
  }

  // What after_send reported, in order.
  struct Outcomes {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> seen;
    void push(bool v) {
      std::lock_guard lock(mu);
      seen.push_back(v);
      cv.notify_all();
    }
    std::optional<bool> next(size_t i) {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return seen.size() > i; })) return std::nullopt;
      return seen[i];
    }
  };

  // Sends one call on a raw RPC connection.
  void sendCall(int fd, const char* method, int64_t a) {
    gob::Encoder enc;
    gob::Chunks out;
    gob::Value head = gob::Value::Struct(2);
    head.field(0).v = std::string(method);
    head.field(1).v = uint64_t{7};
    ASSERT_TRUE(enc.Encode(RequestType(), head, out));
    ASSERT_TRUE(enc.Encode(kArgs, args(a, 0), out));
    std::string bytes = out.flatten();
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void waitStarted(int n) {
    for (int i = 0; i < 1000 && tracked_started_ < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(tracked_started_, n);
  }

  // Enough threads for Slow to fill one connection's bound of calls within one user's share of
  // them (all but a quarter).
  static constexpr size_t kLongThreads = kMaxCallsPerConnection * 4 / 3 + 8;
  Server server_{Limits{.long_running_threads = kLongThreads, .delivery_wait = std::chrono::seconds(2)}};
  Outcomes delivered_;
  std::atomic<int> tracked_started_{0};
  std::atomic<int> slow_started_{0};
  std::atomic<int> big_started_{0};
  std::thread serving_;
  std::promise<void> release_promise_;
  std::shared_future<void> release_ = release_promise_.get_future().share();
};

std::string withoutDate(std::string s) {
  size_t at = s.find("\r\nDate: ");
  if (at == std::string::npos) return s;
  size_t end = s.find("\r\n", at + 2);
  return s.replace(at + 2, end - at - 2, "Date: D");
}

TEST_F(NetrpcServer, RoutesPlainRequestsAsGoDoes) {
  struct Case {
    const char* request;
    std::string response;
  } cases[] = {
      {"GET /_goRPC_ HTTP/1.0\r\n\r\n",
       "HTTP/1.0 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n"
       "Content-Length: 17\r\n\r\n405 must CONNECT\n"},
      {"POST /_goRPC_ HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nDate: D\r\n"
       "Content-Length: 17\r\nConnection: close\r\n\r\n405 must CONNECT\n"},
      {"GET /nothing HTTP/1.0\n\n",
       "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
       "Date: D\r\nContent-Length: 19\r\n\r\n404 page not found\n"},
      {"CONNECT /elsewhere HTTP/1.0\n\n",
       "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
       "Date: D\r\nContent-Length: 19\r\n\r\n404 page not found\n"},
      {"garbage\n\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n",  // HTTP/1.1 without Host
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request"},
      {"GET / SPDY/3\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutDate(exchange(c.request)), c.response) << c.request;
}

TEST_F(NetrpcServer, KeepsHttp11ConnectionsOpenAndBoundsTheHead) {
  std::string two = exchange("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t first = two.find("404 page not found\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(two.find("404 page not found\n", first + 1), std::string::npos);

  std::string huge = "GET / HTTP/1.0\r\nX: " + std::string(kMaxHeadBytes + 8192, 'a') + "\r\n\r\n";
  EXPECT_TRUE(exchange(huge).starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
}

TEST_F(NetrpcServer, ServesTheDebugPageWithCallCounts) {
  auto c = dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Call("Arith.Sum", kArgs, args(1, 2), kReply));
  ASSERT_TRUE(c->Call("Arith.Sum", kArgs, args(1, 2), kReply));
  std::string page = exchange("GET /debug/rpc HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.0 200 OK\r\nDate: ")) << page;
  EXPECT_NE(page.find("\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html>\n\t<body>\n\t<title>Services</title>"),
            std::string::npos);
  size_t big = page.find("Big(main.Args, *main.Reply) error</td>\n\t\t\t<td align=center>0</td>");
  size_t sum = page.find("Sum(main.Args, *main.Reply) error</td>\n\t\t\t<td align=center>2</td>");
  ASSERT_NE(big, std::string::npos);
  ASSERT_NE(sum, std::string::npos);
  EXPECT_LT(big, sum);  // sorted by name
}

TEST_F(NetrpcServer, AnswersCallsOverIpv4AndIpv6) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto c = dial(host);
    ASSERT_TRUE(c) << host;
    auto r = c->Call("Arith.Sum", kArgs, args(40, 2), kReply);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->field(0).asInt(), 42);
  }
  EXPECT_EQ(server_.listening().size(), 2u);
}

TEST_F(NetrpcServer, ReportsBadNamesAndMethodErrorsAndGoesOn) {
  auto c = dial();
  ASSERT_TRUE(c);
  struct Case {
    const char* method;
    std::string error;
  } cases[] = {
      {"Arith.Nope", "rpc: can't find method Arith.Nope"},
      {"Other.Sum", "rpc: can't find service Other.Sum"},
      {"NoDot", "rpc: service/method request ill-formed: NoDot"},
      {"Arith.Fail", "open /x: no such file or directory"},
  };
  for (const auto& k : cases) {
    auto r = c->Call(k.method, kArgs, args(1, 1), kReply);
    ASSERT_FALSE(r) << k.method;
    EXPECT_EQ(r.error().kind(), Errc::ServerError);
    EXPECT_EQ(r.error().text(), k.error);
    auto ok = c->Call("Arith.Sum", kArgs, args(2, 3), kReply);
    ASSERT_TRUE(ok) << k.method << ": " << ok.error().text();
    EXPECT_EQ(ok->field(0).asInt(), 5);
  }
}

TEST_F(NetrpcServer, ASlowCallDoesNotHoldUpAnother) {
  auto c = dial();
  ASSERT_TRUE(c);
  auto slow = std::async(std::launch::async, [&] { return c->Call("Arith.Slow", kArgs, args(7, 0), kReply); });
  // Answered while Slow is still running on the same connection.
  auto fast = c->Call("Arith.Sum", kArgs, args(1, 1), kReply);
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->field(0).asInt(), 2);
  release_promise_.set_value();
  release_promise_ = {};
  auto s = slow.get();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->field(0).asInt(), 7);
}

// Methods that wait for minutes run on threads of their own: with every one of those blocked and
// more such calls waiting, a quick call on another connection is still answered.
TEST_F(NetrpcServer, CallsThatWaitForMinutesHoldUpNoQuickCall) {
  const int threads = static_cast<int>(kLongThreads);
  const int blocked = threads + 2;
  std::vector<std::unique_ptr<Client>> callers;
  std::vector<std::future<Result<gob::Value>>> slow;
  for (int i = 0; i < blocked; ++i) {
    callers.push_back(dial());
    ASSERT_TRUE(callers.back());
    slow.push_back(std::async(std::launch::async,
                              [c = callers.back().get(), i] { return c->Call("Arith.Slow", kArgs, args(i, 0), kReply); }));
  }
  // One user (this test's) holds all of them but a quarter, which wait for other users.
  const int held = threads - std::max(1, threads / 4);
  for (int i = 0; i < 1000 && slow_started_ < held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (slow_started_ != held) release_promise_.set_value();  // so that the test ends either way
  ASSERT_EQ(slow_started_, held);
  auto other = dial();
  ASSERT_TRUE(other);
  auto r = other->Call("Arith.Sum", kArgs, args(2, 3), kReply);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->field(0).asInt(), 5);
  release_promise_.set_value();
  release_promise_ = {};
  for (auto& f : slow) EXPECT_TRUE(f.get());
}

// Calls run on threads that are kept and reused; the kernel never hands out a thread id again
// soon, so a thread per call would show as many ids. A thread still finishing the last call
// when the next arrives makes the pool start another, so a few ids are fine.
TEST_F(NetrpcServer, RunsCallsOnReusedThreads) {
  auto c = dial();
  ASSERT_TRUE(c);
  std::set<int64_t> tids;
  for (int i = 0; i < 100; ++i) {
    auto r = c->Call("Arith.Tid", kArgs, args(0, 0), kReply);
    ASSERT_TRUE(r) << r.error().text();
    tids.insert(r->field(0).asInt());
  }
  EXPECT_LE(tids.size(), 10u);
}

TEST_F(NetrpcServer, SendsLargeRepliesWhole) {
  auto c = dial();
  ASSERT_TRUE(c);
  auto r = c->Call("Arith.Big", kArgs, args(8 << 20, 0), kReply);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->field(1).asString(), std::string(8 << 20, 'x'));
}

TEST_F(NetrpcServer, BadBytesEndOnlyTheirConnection) {
  auto other = dial();
  ASSERT_TRUE(other);
  std::mt19937 rng(7);
  std::string noise(4096, '\0');
  for (auto& ch : noise) ch = static_cast<char>(rng());
  // A struct type whose field is itself, and a value nested a thousand deep.
  std::string deep = std::string("\x16\xff\x81\x03\x01\x01\x01\x53\x01\xff\x82\x00\x01\x01\x01\x01\x58\x01\xff\x82\x00\x00\x00", 23);
  std::string value = "\xff\x82" + std::string(1000, '\x01') + std::string(1001, '\x00');
  deep += std::string("\xfe") + static_cast<char>(value.size() >> 8) + static_cast<char>(value.size() & 0xff) + value;
  const std::string connect = "CONNECT /_goRPC_ HTTP/1.0\n\n";
  const std::string connected = "HTTP/1.0 200 Connected to Go RPC\n\n";
  struct Case {
    const char* name;
    std::string after_connect;
  } cases[] = {
      {"random bytes", noise},
      {"message length of 2^40", std::string("\xfa\x01\x00\x00\x00\x00\x00", 7) + "\xff\x81"},
      {"request over the limit", std::string("\xfd\x50\x00\x00", 4) + std::string(4096, 'a')},
      {"malformed type definition", std::string("\x05\xff\x81\x09\x00\x00", 6)},
      {"deep nesting", deep},
  };
  for (const auto& k : cases) {
    std::string got = exchange(connect + k.after_connect);
    EXPECT_EQ(got, connected) << k.name;  // answered the CONNECT, then closed
    auto r = other->Call("Arith.Sum", kArgs, args(1, 2), kReply);
    ASSERT_TRUE(r) << k.name;
  }
}

class FdSource : public gob::Source {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<char> buf) override {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return fail("recv failed");
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

// A caller that sends requests faster than its calls end, or stops reading replies, must not
// take every call thread: past the bound the server stops reading that connection.
TEST_F(NetrpcServer, BoundsTheCallsInFlightOnOneConnection) {
  int fd = rawConnection();
  constexpr uint64_t kUnknownSeq = 1'000'000;
  gob::Encoder enc;
  gob::Chunks out;
  auto request = [&](const char* method, uint64_t seq) {
    gob::Value head = gob::Value::Struct(2);
    head.field(0).v = std::string(method);
    head.field(1).v = seq;
    ASSERT_TRUE(enc.Encode(RequestType(), head, out));
    ASSERT_TRUE(enc.Encode(kArgs, args(1, 0), out));
  };
  for (uint64_t seq = 0; seq <= kMaxCallsPerConnection; ++seq) request("Arith.Slow", seq);
  request("Arith.Nope", kUnknownSeq);  // read only once a slow call has ended
  std::string bytes = out.flatten();
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));

  for (int i = 0; i < 1000 && slow_started_ < static_cast<int>(kMaxCallsPerConnection); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(slow_started_, static_cast<int>(kMaxCallsPerConnection));
  // Other connections are served meanwhile.
  auto other = dial();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Call("Arith.Sum", kArgs, args(1, 2), kReply));
  EXPECT_EQ(slow_started_, static_cast<int>(kMaxCallsPerConnection));

  release_promise_.set_value();
  release_promise_ = {};
  FdSource source(fd);
  gob::Decoder dec(source);
  std::vector<uint64_t> seqs;
  for (uint64_t i = 0; i <= kMaxCallsPerConnection + 1; ++i) {
    auto head = dec.Decode(ResponseType());
    ASSERT_TRUE(head) << head.error().text();
    seqs.push_back(head->field(1).asUint());
    ASSERT_TRUE(dec.Skip());
  }
  ::close(fd);
  // The unknown method came after the bound, so a slow call had to end before it was read.
  EXPECT_NE(seqs.front(), kUnknownSeq);
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(seqs.back(), kUnknownSeq);
  EXPECT_EQ(seqs[kMaxCallsPerConnection], kMaxCallsPerConnection);
}

// Replies go out at once, as from Go's server: with Nagle's rule a reply would wait for the
// caller's acknowledgement of the one before it whenever calls overlap on one connection.
TEST_F(NetrpcServer, RepliesAreNotHeldForTheCallersAcknowledgement) {
  auto c = dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Call("Arith.Sum", kArgs, args(1, 2), kReply));
  int served = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || local.ss_family != AF_INET ||
        ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port) != server_.port() ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_EQ(on, 1) << "the server's end of the connection";
    ++served;
  }
  EXPECT_EQ(served, 1);
}

// A connection's socket reports only bytes that arrive after a read, so requests still in it once
// a turn of reading ends must be read all the same: those past a full read, and those that came
// while reading waited for the caller's calls to go below its bound.
TEST_F(NetrpcServer, RequestsLeftInTheSocketAfterATurnAreStillRead) {
  int fd = rawConnection();
  gob::Encoder enc;
  auto send = [&](const char* method, uint64_t seq, const gob::Type& type, const gob::Value& arg) {
    gob::Chunks out;
    gob::Value head = gob::Value::Struct(2);
    head.field(0).v = std::string(method);
    head.field(1).v = seq;
    ASSERT_TRUE(enc.Encode(RequestType(), head, out));
    ASSERT_TRUE(enc.Encode(type, arg, out));
    std::string bytes = out.flatten();
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  };
  FdSource source(fd);
  gob::Decoder dec(source);
  auto replies = [&](size_t n) {
    std::vector<uint64_t> seqs;
    for (size_t i = 0; i < n; ++i) {
      auto head = dec.Decode(ResponseType());
      if (!head) {
        ADD_FAILURE() << "reply " << i << " of " << n << ": " << head.error().text();
        break;
      }
      seqs.push_back(head->field(1).asUint());
      EXPECT_TRUE(dec.Skip());
    }
    std::sort(seqs.begin(), seqs.end());
    return seqs;
  };

  // Far more than one read takes, and fewer calls than the connection's bound.
  gob::Value text = gob::Value::Struct(1);
  text.field(0).v = std::string(2 << 10, 't');
  std::vector<uint64_t> want;
  for (uint64_t seq = 0; seq < 40; ++seq) {
    send("Arith.Length", seq, kText, text);
    want.push_back(seq);
  }
  EXPECT_EQ(replies(want.size()), want);

  // At the bound, one more request is read and held; the next one stays in the socket.
  want.clear();
  for (uint64_t seq = 100; seq < 100 + kMaxCallsPerConnection; ++seq) {
    send("Arith.Slow", seq, kArgs, args(1, 0));
    want.push_back(seq);
  }
  for (int i = 0; i < 1000 && slow_started_ < static_cast<int>(kMaxCallsPerConnection); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(slow_started_, static_cast<int>(kMaxCallsPerConnection));
  send("Arith.Sum", 200, kArgs, args(1, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lets the server hold it first
  send("Arith.Sum", 201, kArgs, args(1, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  release_promise_.set_value();
  release_promise_ = {};
  want.push_back(200);
  want.push_back(201);
  EXPECT_EQ(replies(want.size()), want);
  ::close(fd);
}

// Replies to a caller that reads none of them fill the socket and block its writers; that
// holds up neither other callers nor Stop.
TEST_F(NetrpcServer, ACallerThatStopsReadingHoldsUpNoOneElse) {
  int fd = rawConnection();
  constexpr int kCalls = 32;  // 32 MiB of replies: more than loopback sockets buffer
  gob::Encoder enc;
  gob::Chunks out;
  for (int seq = 0; seq < kCalls; ++seq) {
    gob::Value head = gob::Value::Struct(2);
    head.field(0).v = std::string("Arith.Big");
    head.field(1).v = static_cast<uint64_t>(seq);
    ASSERT_TRUE(enc.Encode(RequestType(), head, out));
    ASSERT_TRUE(enc.Encode(kArgs, args(1 << 20, 0), out));
  }
  std::string bytes = out.flatten();
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  for (int i = 0; i < 1000 && big_started_ < kCalls; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(big_started_, kCalls);

  auto other = dial();
  ASSERT_TRUE(other);
  auto r = other->Call("Arith.Sum", kArgs, args(2, 2), kReply);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->field(0).asInt(), 4);
  server_.Stop();  // returns although writers of the silent connection are blocked
  ::close(fd);
}

TEST_F(NetrpcServer, ServesManyConnectionsAtOnce) {
  constexpr int kConns = 64;
  std::vector<std::future<bool>> done;
  for (int i = 0; i < kConns; ++i) {
    done.push_back(std::async(std::launch::async, [this, i] {
      auto c = Client::DialHTTP("127.0.0.1", server_.port());
      if (!c) return false;
      for (int k = 0; k < 4; ++k) {
        auto r = (*c)->Call("Arith.Sum", kArgs, args(i, k), kReply);
        if (!r || r->field(0).asInt() != i + k) return false;
      }
      return true;
    }));
  }
  for (auto& d : done) EXPECT_TRUE(d.get());
}

// A method learns whether its reply reached the caller: only a caller that took every byte counts.
TEST_F(NetrpcServer, TellsAMethodWhetherItsReplyWasDelivered) {
  release_promise_.set_value();
  release_promise_ = {};
  {
    SCOPED_TRACE("a caller that reads the reply");
    auto c = dial();
    ASSERT_TRUE(c);
    auto r = c->Call("Arith.Tracked", kArgs, args(5 << 20, 0), kReply);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->field(1).asString().size(), size_t{5} << 20);
    EXPECT_EQ(delivered_.next(0), true);
  }
  {
    SCOPED_TRACE("a caller gone before the reply");
    std::promise<void> hold;
    release_ = hold.get_future().share();
    int fd = rawConnection();
    sendCall(fd, "Arith.Tracked", 100);
    waitStarted(2);
    ::close(fd);
    hold.set_value();
    EXPECT_EQ(delivered_.next(1), false);
  }
  {
    SCOPED_TRACE("a caller that reads part of a large reply and closes");
    int fd = rawConnection();
    sendCall(fd, "Arith.Tracked", 64 << 20);
    std::string part(1 << 20, '\0');
    ASSERT_EQ(::recv(fd, part.data(), part.size(), MSG_WAITALL), static_cast<ssize_t>(part.size()));
    ::close(fd);
    EXPECT_EQ(delivered_.next(2), false);
  }
  {
    SCOPED_TRACE("a caller that has the bytes in its socket and never reads them");
    int fd = rawConnection();
    sendCall(fd, "Arith.Tracked", 1000);
    EXPECT_EQ(delivered_.next(3), false);  // once the delivery wait has run out
    ::close(fd);
  }
  {
    SCOPED_TRACE("a caller killed with the reply unread in its socket");
    int fd = rawConnection();
    sendCall(fd, "Arith.Tracked", 1000);
    // Its socket holds the reply; closing it with the bytes unread resets the connection.
    for (int i = 0; i < 500; ++i) {
      int unread = 0;
      ::ioctl(fd, FIONREAD, &unread);
      if (unread >= 1000) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fd);
    EXPECT_EQ(delivered_.next(4), false);
  }
  {
    SCOPED_TRACE("a caller that half-closed, then reads");
    int fd = rawConnection();
    sendCall(fd, "Arith.Tracked", 3000);
    ::shutdown(fd, SHUT_WR);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<size_t>(n));
    EXPECT_GT(all.size(), 3000u);  // every byte, then the server's end of the stream
    EXPECT_EQ(delivered_.next(5), true);
    ::close(fd);
  }
}

// The diagnostics answered at Listen, so a reply counts only once the caller has read it: while
// every query fails (here: no descriptor left for the kernel's socket), a reply the caller's kernel
// has acknowledged is not delivered, and the check after the failure asks again.
TEST_F(NetrpcServer, AFailedDiagnosticsQueryIsAskedAgainNeverTakenForARead) {
  ASSERT_TRUE(server_.Diagnostics()) << server_.Diagnostics().error().text();
  release_promise_.set_value();
  release_promise_ = {};
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  auto starve = [&] {
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  };
  auto unreadAtLeast = [](int fd, int n) {
    for (int i = 0; i < 5000; ++i) {
      int unread = 0;
      ::ioctl(fd, FIONREAD, &unread);
      if (unread >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  {
    SCOPED_TRACE("closed unread while the queries fail");
    int fd = rawConnection();
    starve();
    sendCall(fd, "Arith.Tracked", 1000);
    EXPECT_TRUE(unreadAtLeast(fd, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::close(fd);
    const auto fate = delivered_.next(0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(fate, false);
  }
  {
    SCOPED_TRACE("read once the queries answer again");
    int fd = rawConnection();
    starve();
    sendCall(fd, "Arith.Tracked", 1000);
    EXPECT_TRUE(unreadAtLeast(fd, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a few checks, every one failing
    {
      std::lock_guard lock(delivered_.mu);
      EXPECT_EQ(delivered_.seen.size(), 1u) << "a reply acknowledged by the caller's kernel counted as read";
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    std::string all(1000, '\0');
    EXPECT_GT(::recv(fd, all.data(), all.size(), MSG_WAITALL), 0);
    char rest[256];
    while (::recv(fd, rest, sizeof rest, MSG_DONTWAIT) > 0) {
    }
    EXPECT_EQ(delivered_.next(1), true);
    ::close(fd);
  }
}

// Without diagnostics when it began listening, the server says so (Diagnostics) and counts a
// reply as delivered once the caller's kernel has acknowledged it: the one mode it announced.
TEST(NetrpcDiagnostics, WithoutThemAtListenARepliesCountsOnceAcknowledged) {
  std::promise<bool> told;
  auto tracked = [&told](const gob::Value&) -> Result<Reply> {
    gob::Value r = gob::Value::Struct(2);
    r.field(1).v = std::string(1000, 'y');
    return Reply(std::move(r), [&told](bool d) { told.set_value(d); });
  };
  // Descriptors enough to listen (the event loop's own, the listening socket) and too few for
  // the probe: from plenty down, the first room where the probe fails. Never fewer, where the
  // event loop could not make its own (and asio would throw).
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  std::unique_ptr<Server> owned;
  for (int room = 16; room > 0 && !owned; --room) {
    auto s = std::make_unique<Server>(Limits{.delivery_wait = std::chrono::seconds(30)});
    ASSERT_TRUE(s->Register("Arith", {{"Tracked", &kArgs, "main.Args", &kReply, "*main.Reply", tracked}}));
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree + room);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto listened = s->Listen({"127.0.0.1"}, 0);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(listened) << "room " << room << ": " << listened.error().text();
    if (!s->Diagnostics()) owned = std::move(s);
  }
  ASSERT_TRUE(owned);
  Server& server = *owned;
  ASSERT_FALSE(server.Diagnostics());
  EXPECT_EQ(server.Diagnostics().error().kind(), sockdiag::Errc::Unavailable);
  EXPECT_NE(server.Diagnostics().error().text().find("too many open files"), std::string::npos)
      << server.Diagnostics().error().text();
  std::thread serving([&] { server.Serve(); });

  // A caller that never reads its reply.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(server.port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  gob::Encoder enc;
  gob::Chunks out;
  gob::Value head = gob::Value::Struct(2);
  head.field(0).v = std::string("Arith.Tracked");
  head.field(1).v = uint64_t{1};
  ASSERT_TRUE(enc.Encode(RequestType(), head, out));
  ASSERT_TRUE(enc.Encode(kArgs, args(0, 0), out));
  const std::string bytes = "CONNECT /_goRPC_ HTTP/1.0\n\n" + out.flatten();
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  auto fate = told.get_future();
  ASSERT_EQ(fate.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(fate.get()) << "unread, yet acknowledged by the caller's kernel";
  ::close(fd);
  server.Stop();
  serving.join();
}

// Arguments arrive over many reads, on a fresh connection behind the definitions of their types:
// whatever their size up to the bound, they decode whole. Past it, the call gets the refusal.
TEST_F(NetrpcServer, ArgumentsLargerThanOneReadDecodeWhole) {
  {
    auto c = dial();
    ASSERT_TRUE(c);
    gob::Value t = gob::Value::Struct(1);
    t.field(0).v = std::string(kMaxRequestMessage, 'p');
    auto r = c->Call("Arith.Length", kText, t, kReply);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("exceeds the limit of 65536 bytes"), std::string::npos) << r.error().text();
  }
  for (size_t n : {size_t{0}, size_t{100}, size_t{16} << 10, kMaxRequestMessage - 64}) {
    auto c = dial();
    ASSERT_TRUE(c);
    gob::Value t = gob::Value::Struct(1);
    t.field(0).v = std::string(n, 'p');
    auto r = c->Call("Arith.Length", kText, t, kReply);
    ASSERT_TRUE(r) << n << ": " << r.error().text();
    EXPECT_EQ(r->field(0).asInt(), static_cast<int64_t>(n));
  }
}

TEST_F(NetrpcServer, AnErrorWithoutTextSendsAZeroReplyAsGoDoes) {
  auto c = dial();
  ASSERT_TRUE(c);
  auto r = c->Call("Arith.Silent", kArgs, args(1, 2), kReply);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->field(0).asInt(), 0);
  ASSERT_TRUE(c->Call("Arith.Sum", kArgs, args(1, 2), kReply));
}

TEST(NetrpcClient, ReportsAServerThatIsNotThere) {
  Server s;
  ASSERT_TRUE(s.Listen({"127.0.0.1"}, 0));
  uint16_t port = s.port();
  s.Stop();
  auto c = Client::DialHTTP("127.0.0.1", port);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().text().starts_with("dial tcp 127.0.0.1:")) << c.error().text();
}

// A server with small bounds, whose Hold calls wait until the test lets them go.
class BoundedServer {
 public:
  explicit BoundedServer(Limits limits) : server_(limits) {
    auto hold = [this](const gob::Value&) -> Result<gob::Value> {
      ++held;
      open_.wait();
      return gob::Value::Struct(2);
    };
    auto sum = [](const gob::Value& a) -> Result<gob::Value> {
      gob::Value r = gob::Value::Struct(2);
      r.field(0).v = a.field(0).asInt() + a.field(1).asInt();
      return r;
    };
    auto big = [](const gob::Value& a) -> Result<gob::Value> {
      gob::Value r = gob::Value::Struct(2);
      r.field(1).v = std::string(static_cast<size_t>(a.field(0).asInt()), 'x');
      return r;
    };
    EXPECT_TRUE(server_.Register("Arith", {{"Hold", &kArgs, "main.Args", &kReply, "*main.Reply", hold},
                                           {"Sum", &kArgs, "main.Args", &kReply, "*main.Reply", sum},
                                           {"Big", &kArgs, "main.Args", &kReply, "*main.Reply", big}}));
    EXPECT_TRUE(server_.Listen({"127.0.0.1"}, 0));
    serving_ = std::thread([this] { server_.Serve(); });
  }
  ~BoundedServer() {
    letGo();
    server_.Stop();
    serving_.join();
  }
  void letGo() { std::call_once(once_, [this] { opener_.set_value(); }); }
  void waitHeld(int n) {
    for (int i = 0; i < 1000 && held < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(held, n);
  }
  std::unique_ptr<Client> dial() {
    auto c = Client::DialHTTP("127.0.0.1", server_.port());
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return c ? std::move(*c) : nullptr;
  }
  // Dials and calls Sum on a thread of its own: it may have to wait for a bound.
  std::future<int64_t> sumLater() {
    return std::async(std::launch::async, [this]() -> int64_t {
      auto c = Client::DialHTTP("127.0.0.1", server_.port());
      if (!c) return -1;
      auto r = (*c)->Call("Arith.Sum", kArgs, args(20, 22), kReply);
      return r ? r->field(0).asInt() : -1;
    });
  }
  uint16_t port() const { return server_.port(); }

  std::atomic<int> held{0};

 private:
  Server server_;
  std::thread serving_;
  std::once_flag once_;
  std::promise<void> opener_;
  std::shared_future<void> open_ = opener_.get_future().share();
};

// Past a bound new work waits, and is served once there is room: nothing is refused. One user
// (this test's) holds at most three of the four call slots.
TEST(NetrpcBounds, CallsPastTheServerBoundWaitAndAreThenAnswered) {
  BoundedServer s(Limits{.max_calls = 4, .method_threads = 4});
  std::vector<std::unique_ptr<Client>> callers;
  std::vector<std::future<Result<gob::Value>>> held;
  for (int i = 0; i < 3; ++i) {
    callers.push_back(s.dial());
    ASSERT_TRUE(callers.back());
    held.push_back(std::async(std::launch::async,
                              [c = callers.back().get()] { return c->Call("Arith.Hold", kArgs, args(0, 0), kReply); }));
  }
  s.waitHeld(3);
  auto fourth = s.sumLater();
  EXPECT_EQ(fourth.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);  // waits, unrefused
  s.letGo();
  EXPECT_EQ(fourth.get(), 42);
  for (auto& h : held) EXPECT_TRUE(h.get());
}

// At the bound a newcomer is served, and the connection idle longest of the user holding the most
// gives way: here one user holds them all, and its connection that made a call stays.
TEST(NetrpcBounds, AtTheConnectionBoundTheLongestIdleConnectionGivesWay) {
  BoundedServer s(Limits{.max_connections = 2});
  auto idle = s.dial();
  auto busy = s.dial();
  ASSERT_TRUE(idle && busy);
  ASSERT_TRUE(busy->Call("Arith.Sum", kArgs, args(1, 1), kReply));
  EXPECT_EQ(s.sumLater().get(), 42);
  EXPECT_FALSE(idle->Call("Arith.Sum", kArgs, args(1, 1), kReply));
  auto r = busy->Call("Arith.Sum", kArgs, args(2, 2), kReply);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->field(0).asInt(), 4);
}

// Long-running calls past their threads wait in their own connections and take none of the call
// slots: with more of them than slots waiting, a quick call on another connection is answered.
TEST(NetrpcBounds, LongRunningCallsHoldNoneOfTheQuickCallsSlots) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> started{0};
  Server server(Limits{.max_calls = 4, .long_running_threads = 2});
  auto wait = [&](const gob::Value&) -> Result<gob::Value> {
    ++started;
    gate.wait();
    return gob::Value::Struct(2);
  };
  auto sum = [](const gob::Value& a) -> Result<gob::Value> {
    gob::Value r = gob::Value::Struct(2);
    r.field(0).v = a.field(0).asInt() + a.field(1).asInt();
    return r;
  };
  ASSERT_TRUE(server.Register("Arith", {{"Register", &kArgs, "main.Args", &kReply, "*main.Reply", wait, true},
                                        {"Sum", &kArgs, "main.Args", &kReply, "*main.Reply", sum}}));
  ASSERT_TRUE(server.Listen({"127.0.0.1"}, 0));
  std::thread serving([&] { server.Serve(); });
  auto c = Client::DialHTTP("127.0.0.1", server.port());
  ASSERT_TRUE(c) << c.error().text();
  std::vector<std::future<Result<gob::Value>>> long_calls;
  // One runs (the other thread is kept for other users), the others wait: more than the four slots.
  for (int i = 0; i < 6; ++i) {
    long_calls.push_back(std::async(std::launch::async, [&] { return (*c)->Call("Arith.Register", kArgs, args(0, 0), kReply); }));
  }
  for (int i = 0; i < 1000 && started < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(started, 1);
  auto other = Client::DialHTTP("127.0.0.1", server.port());
  ASSERT_TRUE(other) << other.error().text();
  auto quick = std::async(std::launch::async, [&] { return (*other)->Call("Arith.Sum", kArgs, args(2, 3), kReply); });
  const bool answered = quick.wait_for(std::chrono::seconds(10)) == std::future_status::ready;  // a guard
  open.set_value();
  ASSERT_TRUE(answered);
  auto r = quick.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->field(0).asInt(), 5);
  for (auto& f : long_calls) EXPECT_TRUE(f.get());
  server.Stop();
  serving.join();
}

// A head must come whole within its deadline; an RPC connection, once open, has no idle timeout.
TEST(NetrpcBounds, OnlyTheHttpHeadHasADeadline) {
  BoundedServer s(Limits{.head_deadline = std::chrono::milliseconds(100)});
  auto rpc = s.dial();
  ASSERT_TRUE(rpc);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(s.port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};  // a guard against a hung test, not a timing check
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::string_view partial = "CONNECT /_goRPC_ HTTP/1.0\n";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));
  char buf[64];
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);  // closed, unanswered
  ::close(fd);
  auto r = rpc->Call("Arith.Sum", kArgs, args(1, 2), kReply);  // idle well past the head deadline
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->field(0).asInt(), 3);
}

// Opens an RPC connection to port on loopback; -1 when the socket cannot be had.
int openRpc(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};  // a guard against a hung test, not a timing check
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string_view connect = "CONNECT /_goRPC_ HTTP/1.0\n\n";
  if (::send(fd, connect.data(), connect.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(connect.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool readConnected(int fd) {
  const std::string_view connected = "HTTP/1.0 200 Connected to Go RPC\n\n";
  std::string head(connected.size(), '\0');
  return ::recv(fd, head.data(), head.size(), MSG_WAITALL) == static_cast<ssize_t>(head.size()) && head == connected;
}

// Requests with seq from, from+1, ... as one stream of bytes (type definitions ahead of the first).
std::string requests(const char* method, uint64_t from, size_t n, int64_t a) {
  gob::Encoder enc;
  gob::Chunks out;
  for (size_t i = 0; i < n; ++i) {
    gob::Value head = gob::Value::Struct(2);
    head.field(0).v = std::string(method);
    head.field(1).v = from + i;
    EXPECT_TRUE(enc.Encode(RequestType(), head, out));
    EXPECT_TRUE(enc.Encode(kArgs, args(a, 1), out));
  }
  return out.flatten();
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The seqs of n replies read from fd (the CONNECT answer already read).
std::vector<uint64_t> readReplies(int fd, size_t n) {
  FdSource source(fd);
  gob::Decoder dec(source);
  std::vector<uint64_t> seqs;
  for (size_t i = 0; i < n; ++i) {
    auto head = dec.Decode(ResponseType());
    if (!head) break;
    seqs.push_back(head->field(1).asUint());
    if (!dec.Skip()) break;
  }
  return seqs;
}

// Callers that ask for more than they read: one large reply never read, and callers that
// pipeline calls and read none of the replies. Their replies wait in their own queues and their
// further requests in their sockets; every other caller is answered meanwhile, on a connection
// opened before them and on a new one.
TEST(NetrpcLiveness, CallersThatNeverReadHoldUpNoOneElse) {
  BoundedServer s(Limits{.max_queued_reply_bytes = 256 << 10});
  auto before = s.dial();
  ASSERT_TRUE(before);
  struct Case {
    const char* name;
    int callers;
    size_t calls;
    int64_t reply_bytes;
  } cases[] = {
      {"one large reply never read", 1, 1, 8 << 20},
      {"4 callers pipelining", 4, 400, 16 << 10},
      {"64 callers pipelining", 64, 400, 16 << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> silent;
    std::vector<std::thread> senders;
    for (int i = 0; i < c.callers; ++i) {
      int fd = openRpc(s.port());
      ASSERT_GE(fd, 0);
      // Sent from a thread of its own: a server that stops reading leaves the send blocked.
      senders.emplace_back([fd, bytes = requests("Arith.Big", 0, c.calls, c.reply_bytes)] { (void)sendAll(fd, bytes); });
      silent.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // lets them fill what they can
    auto r = before->Call("Arith.Sum", kArgs, args(2, 3), kReply);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->field(0).asInt(), 5);
    auto fresh = s.dial();
    ASSERT_TRUE(fresh);
    auto f = fresh->Call("Arith.Sum", kArgs, args(4, 4), kReply);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->field(0).asInt(), 8);
    for (int fd : silent) ::shutdown(fd, SHUT_RDWR);  // ends the blocked senders
    for (auto& t : senders) t.join();
    for (int fd : silent) ::close(fd);
  }
}

// A caller that sends its calls and then closes its sending side gets every reply; then the
// server closes its own side, so no connection is left half-closed on the server.
TEST(NetrpcLiveness, AHalfClosedCallerGetsEveryReplyAndThenTheEnd) {
  BoundedServer s(Limits{});
  for (size_t n : {size_t{1}, size_t{20}, size_t{500}}) {
    SCOPED_TRACE(n);
    int fd = openRpc(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(readConnected(fd));
    std::thread sender([fd, bytes = requests("Arith.Sum", 0, n, 1)] {
      (void)sendAll(fd, bytes);
      ::shutdown(fd, SHUT_WR);
    });
    auto seqs = readReplies(fd, n);
    sender.join();
    EXPECT_EQ(seqs.size(), n);
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);  // the server's end of the stream, not a timeout
    ::close(fd);
  }
}

TEST(NetrpcLiveness, ARequestSentOneByteAtATimeIsAnswered) {
  BoundedServer s(Limits{});
  int fd = openRpc(s.port());
  ASSERT_GE(fd, 0);
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ASSERT_TRUE(readConnected(fd));
  const std::string bytes = requests("Arith.Sum", 9, 2, 20);
  for (char b : bytes) {
    ASSERT_EQ(::send(fd, &b, 1, MSG_NOSIGNAL), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Both may end up read at once and run side by side: their replies come in the order they end.
  auto seqs = readReplies(fd, 2);
  std::sort(seqs.begin(), seqs.end());
  EXPECT_EQ(seqs, (std::vector<uint64_t>{9, 10}));
  ::close(fd);
}

TEST(NetrpcLiveness, TenThousandCallsPipelinedOnOneConnection) {
  BoundedServer s(Limits{});
  int fd = openRpc(s.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(readConnected(fd));
  constexpr size_t kCalls = 10'000;
  std::thread sender([fd, bytes = requests("Arith.Sum", 0, kCalls, 1)] { (void)sendAll(fd, bytes); });
  auto seqs = readReplies(fd, kCalls);
  sender.join();
  ::close(fd);
  ASSERT_EQ(seqs.size(), kCalls);
  std::sort(seqs.begin(), seqs.end());
  for (size_t i = 0; i < kCalls; ++i) ASSERT_EQ(seqs[i], i);
}

// Raises the process's descriptor limit for the test and puts it back after.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit want = saved_;
    want.rlim_cur = soft;
    if (want.rlim_max < soft) want.rlim_max = soft;  // root may raise it
    ok_ = ::setrlimit(RLIMIT_NOFILE, &want) == 0;
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// The default bound of 4,096 connections: the next caller is served, and one idle connection
// ends to make room for it.
TEST(NetrpcLiveness, AtTheConnectionBoundTheNextCallerIsServed) {
  DescriptorLimit limit(16384);
  if (!limit.ok()) GTEST_SKIP() << "cannot raise the descriptor limit";
  BoundedServer s(Limits{});
  const size_t bound = Limits{}.max_connections;
  std::vector<int> open;
  for (size_t i = 0; i < bound; ++i) {
    int fd = openRpc(s.port());
    ASSERT_GE(fd, 0) << i;
    open.push_back(fd);
  }
  for (int fd : open) ASSERT_TRUE(readConnected(fd));
  EXPECT_EQ(s.sumLater().get(), 42);
  std::vector<pollfd> polled;
  for (int fd : open) polled.push_back({fd, POLLIN, 0});
  ASSERT_EQ(::poll(polled.data(), polled.size(), 10'000), 1);  // a guard against a hung test
  for (const auto& p : polled) {
    char byte;
    if (p.revents != 0) {
      EXPECT_EQ(::recv(p.fd, &byte, 1, MSG_DONTWAIT), 0);  // closed by the server
    }
  }
  for (int fd : open) ::close(fd);
}

// Out of descriptors, accepting pauses and tries again; callers are served once there are some.
TEST(NetrpcLiveness, RunningOutOfDescriptorsPausesAcceptingAndNothingElse) {
  BoundedServer s(Limits{});
  auto before = s.dial();
  ASSERT_TRUE(before);
  std::vector<int> hogs;
  std::vector<int> callers;
  {
    // Just enough for a few callers; the server's end of their connections finds none left.
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    DescriptorLimit limit(static_cast<rlim_t>(highest) + 8);
    ASSERT_TRUE(limit.ok());
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0 && hogs.size() < 4;) hogs.push_back(fd);
    for (int i = 0; i < 3; ++i) {
      int fd = openRpc(s.port());
      if (fd >= 0) callers.push_back(fd);
    }
    ASSERT_FALSE(callers.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // accepts fail meanwhile
    auto r = before->Call("Arith.Sum", kArgs, args(1, 1), kReply);  // an open caller is still served
    ASSERT_TRUE(r) << r.error().text();
  }
  for (int fd : hogs) ::close(fd);
  for (int fd : callers) {
    ASSERT_TRUE(readConnected(fd));
    ASSERT_TRUE(sendAll(fd, requests("Arith.Sum", 3, 1, 1)));
    EXPECT_EQ(readReplies(fd, 1), std::vector<uint64_t>{3});
    ::close(fd);
  }
}

// A caller dialling the port by name may reach either family: the server takes every address or
// none, so that no other process answers in its name.
TEST(NetrpcServerListen, BindsEveryAddressOrNone) {
  Server first;
  ASSERT_TRUE(first.Listen({"::1"}, 0));
  const uint16_t port = first.port();
  {
    Server second;
    auto st = second.Listen({"127.0.0.1", "::1"}, port);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("listen tcp [::1]:" + std::to_string(port)), std::string::npos) << st.error().text();
    EXPECT_TRUE(second.listening().empty());
    EXPECT_EQ(second.port(), 0);
    // Nothing was left bound: the IPv4 port is still free.
    Server third;
    ASSERT_TRUE(third.Listen({"127.0.0.1"}, port));
  }
  // An address the host lacks is left out; the others still serve.
  Server fourth;
  ASSERT_TRUE(fourth.Listen({"127.0.0.1", "192.0.2.1"}, 0));
  EXPECT_EQ(fourth.listening(), std::vector<std::string>{"127.0.0.1:" + std::to_string(fourth.port())});
  Server fifth;
  EXPECT_FALSE(fifth.Listen({"192.0.2.1"}, 0));
}

// --- Admission -------------------------------------------------------------------------------

// A server whose admission answers as the test says and records whom it was asked about.
class NetrpcAdmission : public ::testing::Test {
 protected:
  void start(std::optional<bool> quick, bool decide, bool serve = true) {
    Admission a;
    a.quick = [this, quick](std::optional<uint32_t> uid) {
      std::lock_guard lock(mu_);
      quick_uids_.push_back(uid);
      return quick;
    };
    a.decide = [this, decide](std::optional<uint32_t> uid) {
      EXPECT_NE(::gettid(), serving_tid_.load());  // never on the loop
      std::lock_guard lock(mu_);
      decide_uids_.push_back(uid);
      return decide;
    };
    a.notes = [] { return std::vector<std::string>{"uid 1001 (<bob>): 3 refused"}; };
    server_ = std::make_unique<Server>(Limits{}, std::move(a));
    auto sum = [](const gob::Value& v) -> Result<gob::Value> {
      gob::Value r = gob::Value::Struct(2);
      r.field(0).v = v.field(0).asInt() + v.field(1).asInt();
      return r;
    };
    ASSERT_TRUE(server_->Register("Arith", {{"Sum", &kArgs, "main.Args", &kReply, "*main.Reply", sum}}));
    ASSERT_TRUE(server_->Listen({"127.0.0.1"}, 0));
    if (serve) serveNow();
  }
  void serveNow() {
    serving_ = std::thread([this] {
      serving_tid_ = ::gettid();
      server_->Serve();
    });
  }
  void TearDown() override {
    if (server_) server_->Stop();
    if (serving_.joinable()) serving_.join();
  }
  int connectTo() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server_->port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};  // a guard against a hung test, not a timing check
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }
  // Sends the bytes and reads until the server closes (an error shows as "<its text>"), or until
  // the answer holds enough.
  std::string exchange(std::string_view bytes, std::string_view enough = {}) {
    int fd = connectTo();
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    std::string out;
    char buf[4096];
    while (enough.empty() || out.size() < enough.size()) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) out += "<" + std::string(std::strerror(errno)) + ">";
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::atomic<pid_t> serving_tid_{0};
  std::mutex mu_;
  std::vector<std::optional<uint32_t>> quick_uids_, decide_uids_;
};

constexpr std::string_view kForbidden =
    "HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "403 Forbidden: this user may not use this service\n";

TEST_F(NetrpcAdmission, AsksOnceBeforeTheHeadAndServesOrRefuses) {
  struct Case {
    const char* name;
    std::optional<bool> quick;
    bool decide;
    bool served;
    bool decided;  // decide was asked
  };
  const Case cases[] = {
      {"quick admits", true, false, true, false},
      {"quick refuses", false, true, false, false},
      {"decide admits", std::nullopt, true, true, true},
      {"decide refuses", std::nullopt, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.quick, c.decide);
    // Two requests in one go: a refused caller gets the refusal for the first and nothing more.
    constexpr std::string_view kConnected = "HTTP/1.0 200 Connected to Go RPC\n\n";
    std::string got = exchange("CONNECT /_goRPC_ HTTP/1.0\n\nGET /debug/rpc HTTP/1.0\r\n\r\n",
                               c.served ? kConnected : std::string_view());
    if (c.served) {
      EXPECT_EQ(got, kConnected);
      auto client = Client::DialHTTP("127.0.0.1", server_->port());
      ASSERT_TRUE(client) << client.error().text();
      for (int i = 0; i < 3; ++i) {
        auto r = (*client)->Call("Arith.Sum", kArgs, args(40, i), kReply);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->field(0).asInt(), 40 + i);
      }
    } else {
      EXPECT_EQ(got, kForbidden);
      auto client = Client::DialHTTP("127.0.0.1", server_->port());
      ASSERT_FALSE(client);
      EXPECT_NE(client.error().text().find("403 Forbidden"), std::string::npos) << client.error().text();
    }
    {
      // Once per connection, with the caller's own user, whatever it calls afterwards.
      std::lock_guard lock(mu_);
      ASSERT_EQ(quick_uids_.size(), 2u);
      for (const auto& uid : quick_uids_) EXPECT_EQ(uid, std::optional<uint32_t>(::geteuid()));
      EXPECT_EQ(decide_uids_.size(), c.decided ? 2u : 0u);
      for (const auto& uid : decide_uids_) EXPECT_EQ(uid, std::optional<uint32_t>(::geteuid()));
      quick_uids_.clear();
      decide_uids_.clear();
    }
    TearDown();
  }
}

TEST_F(NetrpcAdmission, ACallerGoneBeforeTheCheckIsUnknownAndRefusedQuietly) {
  start(false, false, /*serve=*/false);
  // Connected and closed while the server accepts nothing yet: by the check its socket is orphaned.
  for (int i = 0; i < 5; ++i) ::close(connectTo());
  int reset = connectTo();
  linger hard{1, 0};
  ::setsockopt(reset, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(reset);
  serveNow();
  std::string got = exchange("CONNECT /_goRPC_ HTTP/1.0\n\n");
  EXPECT_EQ(got, kForbidden);
  // The five closed ones are unknown; the reset one may be gone before the accept. Loops take
  // them in side by side, so in any order, and the last may be answered before the others.
  auto asked = [&] {
    std::lock_guard lock(mu_);
    return quick_uids_.size();
  };
  for (int i = 0; i < 500 && asked() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard lock(mu_);
  ASSERT_GE(quick_uids_.size(), 6u);
  EXPECT_EQ(std::count(quick_uids_.begin(), quick_uids_.end(), std::nullopt), std::ssize(quick_uids_) - 1);
  EXPECT_EQ(std::count(quick_uids_.begin(), quick_uids_.end(), std::optional<uint32_t>(::geteuid())), 1);
}

// A refused caller that keeps its end open holds nothing: the server's end is closed as soon as
// the refusal is written, not when the caller closes or a deadline passes.
TEST_F(NetrpcAdmission, ARefusedConnectionIsClosedOnceAnswered) {
  start(false, false);
  const int fd = connectTo();
  const std::string_view head = "CONNECT /_goRPC_ HTTP/1.0\n\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, size_t(n));
  EXPECT_EQ(got, kForbidden);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len), 0);
  // The server's sockets in this process whose peer is this caller.
  auto serverEnds = [&] {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int other = std::stoi(entry.path().filename().string());
      sockaddr_in local{}, peer{};
      socklen_t a = sizeof local, b = sizeof peer;
      if (other == fd || ::getsockname(other, reinterpret_cast<sockaddr*>(&local), &a) != 0 ||
          local.sin_family != AF_INET || ntohs(local.sin_port) != server_->port() ||
          ::getpeername(other, reinterpret_cast<sockaddr*>(&peer), &b) != 0) {
        continue;
      }
      n += peer.sin_port == mine.sin_port;
    }
    return n;
  };
  for (int i = 0; i < 200 && serverEnds() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(serverEnds(), 0);
  ::close(fd);
}

TEST_F(NetrpcAdmission, TheDebugPageShowsTheNotesEscaped) {
  start(true, true);
  std::string page = exchange("GET /debug/rpc HTTP/1.0\r\n\r\n");
  EXPECT_NE(page.find("\n\t\t</table>\n\t\n\t<hr>\n\t<pre>\nuid 1001 (&lt;bob&gt;): 3 refused\n</pre>\n\t\n\t</body>"),
            std::string::npos)
      << page;
}

// ---- Replies whose body is made in pieces as it is written ----

char patternByte(uint64_t i) { return char('a' + (i / 1000) % 26); }

// What the test learns of a streamed reply's body and fate.
struct StreamProbe {
  std::atomic<bool> in_next{false};
  std::atomic<uint64_t> made{0};
  std::atomic<int> told_during_next{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> delivered;
  std::optional<bool> fate(size_t i) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return delivered.size() > i; })) return std::nullopt;
    return delivered[i];
  }
};

// size bytes of a known pattern; from cut on it fails, or gives nothing (a body that ends short).
class PatternBody : public Body {
 public:
  enum Mode { Whole, FailAtHalf, ShortAtHalf };
  PatternBody(uint64_t size, Mode mode, std::chrono::milliseconds pause, StreamProbe& probe)
      : size_(size), cut_(mode == Whole ? size : size / 2), mode_(mode), pause_(pause), probe_(probe) {}
  Status Next(std::string& out, size_t max) override {
    probe_.in_next = true;
    std::this_thread::sleep_for(pause_);
    Status st;
    if (made_ >= cut_ && mode_ == FailAtHalf) st = fail("the file /spool/x changed while it was sent");
    const uint64_t n = std::min<uint64_t>(max, cut_ - made_);
    for (uint64_t i = 0; st && i < n; ++i) out.push_back(patternByte(made_ + i));
    if (st) made_ += n;
    probe_.made = made_;
    probe_.in_next = false;
    return st;
  }

 private:
  const uint64_t size_, cut_;
  const Mode mode_;
  const std::chrono::milliseconds pause_;
  StreamProbe& probe_;
  uint64_t made_ = 0;
};

// A server whose Stream method answers A bytes made in pieces (B: the body's Mode; a pause in
// each Next when C), with short stall and delivery bounds.
class StreamServer {
 public:
  StreamServer() : server_(Limits{.reply_stall = std::chrono::seconds(1), .delivery_wait = std::chrono::seconds(2)}) {
    auto stream = [this](const gob::Value& a) -> Result<Reply> {
      const auto size = static_cast<uint64_t>(a.field(0).asInt());
      gob::Value r = gob::Value::Struct(2);
      r.field(0).v = int64_t{7};
      r.field(1).v = gob::Gap{size};
      Reply reply(std::move(r), [this](bool delivered) {
        if (probe.in_next) ++probe.told_during_next;
        std::lock_guard lock(probe.mu);
        probe.delivered.push_back(delivered);
        probe.cv.notify_all();
      });
      const auto mode = static_cast<PatternBody::Mode>(a.field(1).asInt() % 10);
      const auto pause = std::chrono::milliseconds(a.field(1).asInt() / 10);
      reply.body = std::make_shared<PatternBody>(size, mode, pause, probe);
      return reply;
    };
    auto sum = [](const gob::Value& a) -> Result<gob::Value> {
      gob::Value r = gob::Value::Struct(2);
      r.field(0).v = a.field(0).asInt() + a.field(1).asInt();
      return r;
    };
    EXPECT_TRUE(server_.Register("Arith", {{"Stream", &kArgs, "main.Args", &kReply, "*main.Reply", stream},
                                           {"Sum", &kArgs, "main.Args", &kReply, "*main.Reply", sum}}));
    EXPECT_TRUE(server_.Listen({"127.0.0.1"}, 0));
    serving_ = std::thread([this] { server_.Serve(); });
  }
  ~StreamServer() {
    server_.Stop();
    serving_.join();
  }
  uint16_t port() const { return server_.port(); }
  // Opens a connection and sends the calls; -1 on failure.
  int call(std::string_view bytes) {
    int fd = openRpc(port());
    if (fd < 0 || !readConnected(fd) || !sendAll(fd, bytes)) return -1;
    return fd;
  }

  StreamProbe probe;

 private:
  Server server_;
  std::thread serving_;
};

std::string streamCall(uint64_t seq, int64_t size, int64_t mode) {
  gob::Encoder enc;
  gob::Chunks out;
  gob::Value head = gob::Value::Struct(2);
  head.field(0).v = std::string("Arith.Stream");
  head.field(1).v = seq;
  EXPECT_TRUE(enc.Encode(RequestType(), head, out));
  EXPECT_TRUE(enc.Encode(kArgs, args(size, mode), out));
  return out.flatten();
}

// The body arrives whole, in order, inside a reply a gob decoder reads as any other; a reply
// that finished meanwhile on the same connection comes after it, whole.
TEST(NetrpcStream, ABodyMadeInPiecesArrivesWholeAndRepliesBehindItWait) {
  StreamServer s;
  constexpr int64_t kSize = (10 << 20) + 123;
  gob::Encoder enc;
  auto encodeCall = [&](uint64_t seq, const char* method, int64_t a) {
    gob::Chunks call;
    gob::Value head = gob::Value::Struct(2);
    head.field(0).v = std::string(method);
    head.field(1).v = seq;
    EXPECT_TRUE(enc.Encode(RequestType(), head, call));
    EXPECT_TRUE(enc.Encode(kArgs, args(a, seq == 1 ? PatternBody::Whole : 3), call));
    return call.flatten();
  };
  int fd = s.call(encodeCall(1, "Arith.Stream", kSize));
  ASSERT_GE(fd, 0);
  FdSource source(fd);
  gob::Decoder dec(source, gob::Limits{.max_message = 64 << 20});
  auto h1 = dec.Decode(ResponseType());
  ASSERT_TRUE(h1) << h1.error().text();
  EXPECT_EQ(h1->field(1).asUint(), 1u);
  // The body is on its way (the socket holds far less than it), and a quick call finishes now.
  ASSERT_TRUE(sendAll(fd, encodeCall(2, "Arith.Sum", 2)));
  auto r1 = dec.Decode(kReply);
  ASSERT_TRUE(r1) << r1.error().text();
  EXPECT_EQ(r1->field(0).asInt(), 7);
  const std::string& data = r1->field(1).asString();
  ASSERT_EQ(data.size(), size_t(kSize));
  size_t wrong = 0;
  for (size_t i = 0; i < data.size(); ++i) wrong += data[i] != patternByte(i);
  EXPECT_EQ(wrong, 0u);
  auto h2 = dec.Decode(ResponseType());
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->field(1).asUint(), 2u);
  auto r2 = dec.Decode(kReply);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->field(0).asInt(), 5);
  EXPECT_EQ(s.probe.fate(0), true);
  EXPECT_EQ(s.probe.told_during_next, 0);
  ::close(fd);
}

// A caller that stops reading, goes away, or a body that fails or ends short: the connection
// ends before the reply's last byte, the method learns it was not delivered, and only once no
// Next runs. A caller that stops reading holds a few pieces, not the body, and no thread.
TEST(NetrpcStream, AReplyCutShortIsNotDeliveredAndHoldsNothing) {
  struct Case {
    const char* name;
    int64_t size;
    int64_t mode;        // PatternBody::Mode, plus ten times a pause in ms per piece
    size_t read_before;  // bytes the caller reads
    bool close;          // then closes; else stops reading and waits
  } cases[] = {
      {"body fails half way", 4 << 20, PatternBody::FailAtHalf, SIZE_MAX, false},
      {"body ends short", 4 << 20, PatternBody::ShortAtHalf, SIZE_MAX, false},
      {"caller stops reading", int64_t{1} << 30, PatternBody::Whole, 1 << 20, false},
      {"caller goes away while pieces are made", 256 << 20, PatternBody::Whole + 50, 2 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamServer s;
    int fd = s.call(streamCall(1, c.size, c.mode));
    ASSERT_GE(fd, 0);
    std::string got;
    char buf[65536];
    while (got.size() < c.read_before) {
      const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, c.read_before - got.size()), 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    if (c.close) ::close(fd);
    EXPECT_EQ(s.probe.fate(0), false);
    EXPECT_EQ(s.probe.told_during_next, 0);
    EXPECT_LT(got.size(), size_t(c.size));
    if (c.read_before == SIZE_MAX) {
      EXPECT_GE(got.size(), size_t(c.size / 2));  // read to the connection's end
    }
    // Stopped within a few pieces of what the caller and the sockets hold.
    EXPECT_LT(s.probe.made.load(), got.size() + (32 << 20));
    // Others are served meanwhile and after.
    int other = s.call(requests("Arith.Sum", 5, 1, 4));
    ASSERT_GE(other, 0);
    EXPECT_EQ(readReplies(other, 1), std::vector<uint64_t>{5});
    ::close(other);
    if (!c.close) ::close(fd);
  }
}

}  // namespace
}  // namespace platform::netrpc
