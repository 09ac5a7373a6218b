/*
 * Runs setUpRPCServer for real: the fixture starts it on a thread, and a netrpc client dials it
 * over loopback and calls methods by name. TestHandler supplies the method bodies, so the tests
 * can tell a filled reply, an untouched one and an error apart at the caller. The tests dial only
 * after on_listening has reported the port, and the fixture's stop source ends the serving thread.
 * Log lines go to a file that the tests read back as text. The last test needs no server and
 * checks the codec alone.
 */
#include "telemetry/rpc/methods.h"
#include "telemetry/rpc/rpc_service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/log/log.h"
#include "platform/netrpc/client.h"
#include "platform/netrpc/server.h"
#include "telemetry/rpc/codec.h"

namespace telemetry::agent {
namespace {

class TestHandler : public Handler {
 public:
  TestHandler() {
    Serve(kGetTelemetryHandler, this, &TestHandler::GetTelemetryHandler);
    Serve(kTelemetryOptInHandler, this, &TestHandler::TelemetryOptInHandler);
    Serve(kUpdateAgentConfig, this, &TestHandler::UpdateAgentConfig);
  }
  platform::Status GetTelemetryHandler(const GetHealthReq& req, RPCResp& reply, AfterSend&) {
    // RunID 404 selects the error path; other ids get a success reply with a document.
    if (req.RunID == 404) return platform::fail("open /spool/: no such file or directory");
    reply = SuccessResp();
    reply.JsonBytes = "{\"ServerGUID\":\"g\"}";
    return {};
  }
  platform::Status TelemetryOptInHandler(const OptInReq& req, RPCResp& reply) {
    reply = FailureResp(ErrOpeningTelConf);
    // Echoing the argument shows that it was decoded: OptInInfo "yes" comes back as "got yes".
    reply.HttpErrorMessage = "got " + req.OptInInfo;
    return {};
  }
  // Leaves the reply as it was handed over, so last_port is the evidence that the argument
  // arrived.
  platform::Status UpdateAgentConfig(const AgtQorInfo& info, RPCResp&) {
    last_port = info.Asi.AgtPort;
    return {};
  }
  std::string last_port;
};

// A file that cannot be opened reads as an empty string, so a polling caller simply tries again.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the service on loopback with a log file of its own.
class RpcService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    dir_ = std::filesystem::temp_directory_path() / ("rpc_service_test." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    log_ = (dir_ / "agent.log").string();
    auto out = platform::log::OpenFile(log_);
    ASSERT_TRUE(out);
    platform::log::SetOutput(*out);
  }
  void TearDown() override {
    // The order matters: the serving thread uses handler_ and the log, so it must have ended
    // before the log output is reset and the folder removed. A test that never started it leaves
    // serving_ not joinable.
    stop_.request_stop();
    if (serving_.joinable()) serving_.join();
    platform::log::SetOutput(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // Returns the port actually bound, which matters when options ask for port 0. Blocking on the
  // future also keeps the local promise alive until the callback, which holds it by reference, has
  // delivered the port.
  uint16_t start(RPCServerOptions options) {
    std::promise<uint16_t> port;
    options.stop = stop_.get_token();
    options.on_listening = [&](platform::netrpc::Server& s) { port.set_value(s.port()); };
    serving_ = std::thread([this, options] { setUpRPCServer(handler_, options); });
    return port.get_future().get();
  }

  // Opens a new connection for each call. A failed dial and a failed method both come back as the
  // error, so tests look at its kind to tell them apart.
  platform::Result<RPCResp> call(uint16_t port, const char* method, const platform::gob::Type& type,
                                 platform::gob::Value arg) {
    auto c = platform::netrpc::Client::DialHTTP("127.0.0.1", port);
    if (!c) return std::unexpected(c.error());
    auto r = (*c)->Call(method, type, arg, RPCRespType());
    if (!r) return std::unexpected(r.error());
    return RPCRespFrom(std::move(*r));
  }

  std::filesystem::path dir_;
  std::string log_;
  TestHandler handler_;
  std::stop_source stop_;
  std::thread serving_;
};

TEST_F(RpcService, CallsEachMethodAndCarriesTheReply) {
  uint16_t port = start({.port = 0});
  // The line shows the port asked for, 0, not the one the system picked.
  EXPECT_NE(slurp(log_).find("Starting RPC server in port no 0"), std::string::npos);

  auto got = call(port, "Handler.GetTelemetryHandler", GetHealthReqType(), ToValue(GetHealthReq{1}));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->Err);
  EXPECT_EQ(got->HttpRespCode, 200);
  EXPECT_EQ(got->JsonBytes, "{\"ServerGUID\":\"g\"}");

  got = call(port, "Handler.TelemetryOptInHandler", OptInReqType(), ToValue(OptInReq{"yes"}));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Err);
  EXPECT_EQ(got->HttpErrorCode, "ErrOpeningTelConf");
  EXPECT_EQ(got->HttpErrorMessage, "got yes");
  EXPECT_EQ(got->HttpRespCode, 500);

  got = call(port, "Handler.UpdateAgentConfig", AgtQorInfoType(), ToValue(AgtQorInfo{{"8001"}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(handler_.last_port, "8001");
  EXPECT_EQ(got->HttpRespCode, 0);  // untouched: all zero
  EXPECT_FALSE(got->Err);
}

TEST_F(RpcService, AMethodErrorReachesTheCallerAsTextAlone) {
  uint16_t port = start({.port = 0});
  auto got = call(port, "Handler.GetTelemetryHandler", GetHealthReqType(), ToValue(GetHealthReq{404}));
  ASSERT_FALSE(got);
  // ServerError marks a failure reported by the method; its text must arrive with nothing added
  // around it.
  EXPECT_EQ(got.error().kind(), platform::netrpc::Errc::ServerError);
  EXPECT_EQ(got.error().text(), "open /spool/: no such file or directory");
}

// A service registers every method of the table; one its handler gives no body answers with an
// error, and the others still serve.
TEST_F(RpcService, AMethodWithoutABodyIsListedAndAnswersWithAnError) {
  Handler only_get;
  only_get.Serve(kGetTelemetryHandler, [](const GetHealthReq&, RPCResp& reply, AfterSend&) -> platform::Status {
    reply = SuccessResp();
    return {};
  });
  std::promise<platform::netrpc::Server*> listening;
  RPCServerOptions options{.port = 0};
  options.stop = stop_.get_token();
  options.on_listening = [&](platform::netrpc::Server& s) { listening.set_value(&s); };
  serving_ = std::thread([&only_get, options] { setUpRPCServer(only_get, options); });
  const uint16_t port = listening.get_future().get()->port();

  auto got = call(port, "Handler.UpdateAgentConfig", AgtQorInfoType(), ToValue(AgtQorInfo{{"8001"}}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), platform::netrpc::Errc::ServerError);
  EXPECT_EQ(got.error().text(), "Handler.UpdateAgentConfig is not served here");
  EXPECT_TRUE(call(port, "Handler.GetTelemetryHandler", GetHealthReqType(), ToValue(GetHealthReq{1})));
}

TEST_F(RpcService, WaitsForABusyPortAndLogsTheFailureOnce) {
  auto blocker = std::make_unique<platform::netrpc::Server>();
  // Holds a free port on both loopback addresses, so that the service's first attempts to listen
  // there fail.
  ASSERT_TRUE(blocker->Listen({"127.0.0.1", "::1"}, 0));
  uint16_t busy = blocker->port();
  std::promise<uint16_t> listening;
  RPCServerOptions options{.port = busy, .retry_pause = std::chrono::milliseconds(20)};
  options.stop = stop_.get_token();
  options.on_listening = [&](platform::netrpc::Server& s) { listening.set_value(s.port()); };
  serving_ = std::thread([this, options] { setUpRPCServer(handler_, options); });
  // Must equal the logged text letter for letter, since the wait below ends only when it appears.
  const std::string failed = "not abole to open port : " + std::to_string(busy) + "\n";
  while (slurp(log_).find(failed) == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // With a pause of 20 ms, 100 ms leaves room for about five more attempts, each of which could
  // log again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it retry a few times
  blocker.reset();
  EXPECT_EQ(listening.get_future().get(), busy);
  std::string log = slurp(log_);
  // The wait above saw the text at least once; equal first and last positions then mean exactly
  // once.
  EXPECT_EQ(log.find(failed), log.rfind(failed)) << log;
  EXPECT_NE(log.find("Starting RPC server in port no " + std::to_string(busy)), std::string::npos);
  auto got = call(busy, "Handler.UpdateAgentConfig", AgtQorInfoType(), ToValue(AgtQorInfo{{"1"}}));
  EXPECT_TRUE(got);
}

TEST(RpcCodec, MovesTheDocumentIntoTheReply) {
  RPCResp r = SuccessResp();
  // At 1 MiB the text lives on the heap, so a move hands over the same block while a copy would
  // have another address. Comparing data() at both conversions therefore detects a copy.
  r.JsonBytes = std::string(1 << 20, 'j');
  const char* data = r.JsonBytes.data();
  platform::gob::Value v = ToValue(std::move(r));
  // Fields count from 0, and JsonBytes is the sixth.
  EXPECT_EQ(v.field(5).asString().data(), data);
  RPCResp back = RPCRespFrom(std::move(v));
  EXPECT_EQ(back.JsonBytes.data(), data);
  EXPECT_EQ(back.HttpRespCode, 200);
}

}  // namespace
}  // namespace telemetry::agent
