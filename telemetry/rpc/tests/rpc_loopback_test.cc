// The service, started as the daemon starts it, answers on loopback and on no other address of
// the host. Runs in a private network namespace with addresses of its own, so that no traffic
// leaves this process's world.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/netrpc/client.h"
#include "platform/netrpc/server.h"
#include "telemetry/rpc/codec.h"
#include "telemetry/rpc/methods.h"
#include "telemetry/rpc/rpc_service.h"

namespace telemetry::agent {
namespace {

class PortHandler : public Handler {
 public:
  PortHandler() {
    Serve(kGetTelemetryHandler, this, &PortHandler::GetTelemetryHandler);
  }
  platform::Status GetTelemetryHandler(const GetHealthReq&, RPCResp& reply, AfterSend&) {
    reply = SuccessResp();
    return {};
  }
};

// Addresses of the namespace's own network interface; neither is loopback.
constexpr const char* kOtherV4 = "10.200.0.1";
constexpr const char* kOtherV6 = "fd00:200::1";

union SockAddr {
  sockaddr sa;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

SockAddr addressOf(const std::string& ip, uint16_t port) {
  SockAddr a{};
  if (ip.find(':') != std::string::npos) {
    a.v6.sin6_family = AF_INET6;
    a.v6.sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip.c_str(), &a.v6.sin6_addr);
  } else {
    a.v4.sin_family = AF_INET;
    a.v4.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.v4.sin_addr);
  }
  return a;
}

socklen_t lengthOf(const SockAddr& a) {
  return a.sa.sa_family == AF_INET6 ? sizeof a.v6 : sizeof a.v4;
}

// 0 when a connection to ip:port is accepted, else the errno of connect.
int connectErrno(const std::string& ip, uint16_t port) {
  SockAddr a = addressOf(ip, port);
  int fd = ::socket(a.sa.sa_family, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  int err = ::connect(fd, &a.sa, lengthOf(a)) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

class LoopbackOnly : public ::testing::Test {
 protected:
  // Before any thread starts: only this thread and those it starts enter the namespace.
  static void SetUpTestSuite() {
    if (::unshare(CLONE_NEWNET) != 0) {
      skip_ = std::string("no private network namespace: ") + std::strerror(errno);
      return;
    }
    // A veth pair, both ends in the namespace: an interface like a network card's.
    const std::string setup = std::string("ip link set lo up && ip link add ta0 type veth peer name ta1") +
                              " && ip link set ta1 up && ip link set ta0 up" +
                              " && ip addr add " + kOtherV4 + "/24 dev ta0" + " && ip -6 addr add " + kOtherV6 +
                              "/64 dev ta0 nodad";
    setup_status_ = std::system(setup.c_str());
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(setup_status_, 0) << "could not set up the namespace's addresses";
  }

  static inline std::string skip_;
  static inline int setup_status_ = -1;
};

TEST_F(LoopbackOnly, TheServiceIsNotReachableOnAnyOtherAddress) {
  PortHandler handler;
  std::stop_source stop;
  std::promise<void> listening;
  RPCServerOptions options;  // the daemon's own port and addresses
  options.stop = stop.get_token();
  options.on_listening = [&](platform::netrpc::Server&) { listening.set_value(); };
  std::thread serving([&] { setUpRPCServer(handler, options); });
  listening.get_future().wait();

  for (const char* loopback : {"127.0.0.1", "::1"}) {
    auto client = platform::netrpc::Client::DialHTTP(loopback, kRPCPort);
    ASSERT_TRUE(client) << loopback << ": " << client.error().text();
    auto reply = (*client)->Call("Handler.GetTelemetryHandler", GetHealthReqType(), ToValue(GetHealthReq{}),
                                 RPCRespType());
    ASSERT_TRUE(reply) << loopback << ": " << reply.error().text();
    EXPECT_EQ(RPCRespFrom(std::move(*reply)).HttpRespCode, 200) << loopback;
  }

  for (const char* other : {kOtherV4, kOtherV6}) {
    // The address itself takes connections: a listener of the test's own on it answers.
    SockAddr a = addressOf(other, 0);
    int control = ::socket(a.sa.sa_family, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(control, &a.sa, lengthOf(a)), 0) << other << ": " << std::strerror(errno);
    ASSERT_EQ(::listen(control, 1), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(control, &a.sa, &len), 0);
    uint16_t control_port = ntohs(a.sa.sa_family == AF_INET6 ? a.v6.sin6_port : a.v4.sin_port);
    EXPECT_EQ(connectErrno(other, control_port), 0) << other;
    ::close(control);

    // The service's port is not served there.
    EXPECT_EQ(connectErrno(other, kRPCPort), ECONNREFUSED) << other;
  }

  stop.request_stop();
  serving.join();
}

}  // namespace
}  // namespace telemetry::agent
