// The command-line client against the agent's real service on loopback.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <future>
#include <thread>

#include "platform/netrpc/server.h"
#include "telemetry/rpc/methods.h"
#include "telemetry/rpc/rpc_service.h"

namespace telemetry::agent {
namespace {

// Runs the built telemetry-agentctl through a shell against a service inside the test process, and
// compares its output and exit status. CtlHandler answers with fixed replies, which its two flags
// and the opt-in value "bad" switch to other outcomes. setUpRPCServer serves it on a thread, and a
// promise hands the chosen port to the test, which puts it into each command line. The commands
// run in a fixed order, because the status case expects the call counts left by those before it;
// stopping the server comes last, for the case where nobody listens.
class CtlHandler : public Handler {
 public:
  CtlHandler() {
    Serve(kGetTelemetryHandler, this, &CtlHandler::GetTelemetryHandler);
    Serve(kTelemetryOptInHandler, this, &CtlHandler::TelemetryOptInHandler);
    Serve(kUpdateAgentConfig, this, &CtlHandler::UpdateAgentConfig);
  }
  platform::Status GetTelemetryHandler(const GetHealthReq&, RPCResp& reply, AfterSend&) {
    // The method itself fails here, so the client reports "the call failed" instead of reading a
    // reply.
    if (fail_get) return platform::fail("open /spool/: no such file or directory");
    reply = SuccessResp();
    reply.JsonBytes = R"({"ServerGUID":"g","Telemetry":[1]})";
    if (big_get) reply.JsonBytes = "{\"pad\":\"" + std::string(1 << 20, 'x') + "\"}";  // past a pipe's buffer
    return {};
  }
  platform::Status TelemetryOptInHandler(const OptInReq& req, RPCResp& reply) {
    // The other kind of failure: the call succeeds and the reply carries Err. The message is
    // overwritten to give the expected output a fixed text.
    if (req.OptInInfo == "bad") {
      reply = FailureResp(ErrTelConfigWriteFailed);
      reply.HttpErrorMessage = "Error while writing the conf file";
      return {};
    }
    reply = SuccessResp();
    return {};
  }
  // Leaves the reply untouched, so the client has to accept an empty reply as success.
  platform::Status UpdateAgentConfig(const AgtQorInfo&, RPCResp&) { return {}; }
  bool fail_get = false;
  bool big_get = false;
};

struct Outcome {
  std::string out;
  int status;
};

// Needs TA_BINARY_DIR in the environment. The arguments reach the shell unquoted, and standard
// error is merged into `out`, so a case can expect either stream.
Outcome run(const std::string& args) {
  std::string cmd = std::string(std::getenv("TA_BINARY_DIR")) + "/tools/telemetry-agentctl " + args + " 2>&1";
  Outcome r;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  // -1 stands for a process that did not exit by itself, such as one killed by a signal; it
  // matches no expected status.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(Agentctl, PrintsRepliesAndFailuresWithTheirExitStatus) {
  CtlHandler handler;
  std::stop_source stop;
  std::promise<uint16_t> port;
  // Port 0 lets the system pick a free one; on_listening reports which it was.
  RPCServerOptions options{.port = 0};
  options.stop = stop.get_token();
  options.on_listening = [&](platform::netrpc::Server& s) { port.set_value(s.port()); };
  std::thread serving([&] { setUpRPCServer(handler, options); });
  // get() blocks until the server listens, so the first command cannot run too early.
  const std::string listening = "127.0.0.1:" + std::to_string(port.get_future().get());
  const std::string addr = "--addr " + listening;

  // Order matters: by the time status runs, there was one get, two optin calls (the failed "bad"
  // one counts too) and one port call.
  struct Case {
    std::string args;
    int status;
    std::string out;
  } cases[] = {
      {addr + " get", 0, "{\n  \"ServerGUID\": \"g\",\n  \"Telemetry\": [\n    1\n  ]\n}\n"},
      {addr + " optin yes", 0, "Opt-in set to \"yes\".\n"},
      {addr + " optin bad", 1,
       "telemetry-agentctl: the agent reports a failure: ErrTelConfigWriteFailed: Error while writing the conf file "
       "(status 500)\n"},
      {addr + " port 8001", 0, "Agent port 8001 handed to the agent; `telemetry-agentctl status` or the agent's log shows whether it registered.\n"},
      // The calls above, as the service counts them on its debug page.
      {addr + " status --json", 0,
       R"({"check":"agent","status":"ok","found":"answers on )" + listening + R"(","address":")" + listening +
           R"(","calls":{"Handler.GetTelemetryHandler":1,"Handler.TelemetryOptInHandler":2,)"
           R"("Handler.UpdateAgentConfig":1}})" "\n"},
      {addr + " status --yaml", 2, "telemetry-agentctl: bad command line for status\n"},
      {addr + " optin", 2, "telemetry-agentctl: bad command line for optin\n"},
      {"--addr nowhere get", 2, "telemetry-agentctl: bad address nowhere: want HOST:PORT\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    // Compares the beginning only, as the usage text follows a usage error and further lines
    // follow the agent's status line.
    EXPECT_TRUE(r.out.starts_with(c.out)) << c.args << "\n" << r.out;
  }
  // The document cannot be written out: a full disk, a reader that went away.
  handler.big_get = true;
  const std::string tool = std::string(std::getenv("TA_BINARY_DIR")) + "/tools/telemetry-agentctl " + addr;
  // In the first command standard error is redirected before standard output, so the message
  // reaches the test while the document goes to /dev/full. In the second, `true` exits without
  // reading, and descriptor 3 carries the message and the status around the pipe.
  for (const std::string& cmd : {tool + " get 2>&1 >/dev/full; echo \" status=$?\"",
                                 "{ { " + tool + " get 2>&3; echo \" status=$?\" >&3; } | true; } 3>&1"}) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    EXPECT_TRUE(out.starts_with("telemetry-agentctl: the telemetry could not be written to standard output: "))
        << cmd << "\n" << out;
    EXPECT_TRUE(out.ends_with(" status=74\n")) << cmd << "\n" << out;
  }
  handler.big_get = false;

  handler.fail_get = true;
  Outcome r = run(addr + " get");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "telemetry-agentctl: the call failed: open /spool/: no such file or directory\n");

  // The join makes sure that the server has ended before the next command dials; otherwise that
  // command might still be answered.
  stop.request_stop();
  serving.join();
  r = run(addr + " get");  // nobody listens any more
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("cannot be reached: dial tcp 127.0.0.1:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("connection refused"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace telemetry::agent
