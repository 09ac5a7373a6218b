/*
 * Tests the handlers behind the agent's RPC calls: storing an opt-in value, changing the agent
 * port, and pointing the logger at its file when a call begins. The opt-in tests work on a record
 * in a scratch folder, while the port tests set the globals agentPort and telemetryServerAddr and
 * pass in a registration function that notes its calls. Several tests run calls in parallel,
 * because the handlers share the record file, the port and the logger.
 */
#include "telemetry/agent/handlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "telemetry/agent/conf.h"
#include "telemetry/agent/globals.h"
#include "tests/support/test_support.h"

namespace telemetry::agent {
namespace {

using testsupport::LogCapture;
using testsupport::TempDir;

// The value is not limited to yes and no; an empty one is stored as well. Comparing the file with
// a fresh encoding of the decoded record proves that the extra key is gone and the layout is the
// usual one.
TEST(TelemetryOptInHandler, StoresAnyValueKeepsGuidAndDropsOtherKeys) {
  for (std::string value : {"yes", "", "<&>"}) {
    TempDir dir;
    dir.write("telemetry.json", R"({"opt-in":"no","guid":"g-1","extra":{"a":1}})");
    LogCapture log;
    RPCResp reply;
    TelemetryOptIn(OptInReq{value}, reply, dir / "telemetry.json");
    EXPECT_FALSE(reply.Err);
    EXPECT_EQ(reply.HttpRespCode, 200);
    TelemetryConf stored;
    ASSERT_TRUE(DecodeTelemetryConf(dir.read("telemetry.json"), stored));
    EXPECT_EQ(stored.OptIn, value);
    EXPECT_EQ(stored.GUID, "g-1");
    EXPECT_EQ(dir.read("telemetry.json"), EncodeTelemetryConf(stored));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Received the OptIn change request : {" + value + "}"});
  }
}

TEST(TelemetryOptInHandler, FailuresReplyWithTheirRecordAndLeaveTheFile) {
  // The code, the message and the log line differ with the step that failed, while the status is
  // 500 throughout. In the last case the GUID was decoded before the bad opt-in, so the logged
  // record shows it.
  struct Case {
    const char* name;
    std::string content;  // "-" means missing
    const char* code;
    const char* message;
    std::string log_line;
  } cases[] = {
      {"missing file", "-", ErrOpeningTelConf, "Error while reading the telemetry conf file",
       "Error while reading the telemetry conf file, err : open {dir}/telemetry.json: no such file or directory"},
      {"invalid json", "{not json", ErrUnmarshallingFailed, "Error in Unmarshalling the telemety conf",
       "Error in Unmarshalling the telemety conf, data : {OptIn: GUID:}"},
      {"wrong type shows what decoded", R"({"guid":"g","opt-in":1})", ErrUnmarshallingFailed,
       "Error in Unmarshalling the telemety conf", "Error in Unmarshalling the telemety conf, data : {OptIn: GUID:g}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.content != "-") dir.write("telemetry.json", c.content);
    LogCapture log;
    RPCResp reply;
    TelemetryOptIn(OptInReq{"yes"}, reply, dir / "telemetry.json");
    EXPECT_TRUE(reply.Err);
    EXPECT_EQ(reply.HttpErrorCode, c.code);
    EXPECT_EQ(reply.HttpErrorMessage, c.message);
    EXPECT_EQ(reply.HttpRespCode, 500);
    std::string want = c.log_line;
    // The scratch folder's name is known only at run time, so the five characters of {dir} are
    // swapped for it here.
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.path());
    // Only the last line is compared, since the line about the received request comes before it.
    EXPECT_EQ(log.lines().back(), want);
    // A failed call must not create the missing file, nor rewrite one that it could not decode.
    if (c.content == "-") {
      EXPECT_FALSE(std::filesystem::exists(dir / "telemetry.json"));
    } else {
      EXPECT_EQ(dir.read("telemetry.json"), c.content);
    }
  }
}

TEST(TelemetryOptInHandler, OverlappingCallsAndStartupWritesLoseNoUpdate) {
  TempDir dir;
  const std::string path = dir / "telemetry.json";
  ASSERT_TRUE(UpdateOptinConfigInfo("g", "start", path));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        RPCResp reply;
        TelemetryOptIn(OptInReq{"t" + std::to_string(t) + "-" + std::to_string(i)}, reply, path);
        // The handler reads the record before it writes it, so a reply without error also means
        // that it never met a half-written file.
        ASSERT_FALSE(reply.Err) << reply.HttpErrorMessage;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(UpdateOptinConfigInfo("g", "startup", path));
  });
  for (auto& t : threads) t.join();
  TelemetryConf stored;
  ASSERT_TRUE(DecodeTelemetryConf(TempDir::slurp(path), stored));
  // The last writer is not fixed, so the final opt-in value is left unchecked; the GUID must
  // survive whichever one it was.
  EXPECT_EQ(stored.GUID, "g");
}

// want_registered lists the ports handed to the registration function, in order; an empty list
// means that it must not be called.
struct PortCase {
  const char* name;
  std::string current;
  std::string requested;
  bool registration_ok;
  std::vector<std::string> want_registered;
  std::string want_port_after;
};

// A port counts only as plain decimal digits from 1 to 65535, without sign, blank or leading zero.
// 4294967297 is 2^32 + 1 and would turn into port 1 if it were cut to 32 bits. While start-up has
// not set the port, a request changes nothing. After a failed registration the old port stays, so
// the same request can be tried again.
TEST(UpdateAgentConfig, RegistersOnlyForANewPortNumber) {
  const PortCase cases[] = {
      {"new port", "8000", "8001", true, {"8001"}, "8001"},
      {"same port", "8000", "8000", true, {}, "8000"},
      {"not yet set by start-up", "", "8001", true, {}, ""},
      {"empty port is ignored", "8000", "", true, {}, "8000"},
      {"highest port", "8000", "65535", true, {"65535"}, "65535"},
      {"letters", "8000", "abc", true, {}, "8000"},
      {"zero", "8000", "0", true, {}, "8000"},
      {"past the last port", "8000", "65536", true, {}, "8000"},
      {"far past the last port", "8000", "4294967297", true, {}, "8000"},
      {"leading zero", "8000", "08001", true, {}, "8000"},
      {"sign", "8000", "+8001", true, {}, "8000"},
      {"blank", "8000", " 8001", true, {}, "8000"},
      {"trailing line feed", "8000", "8001\n", true, {}, "8000"},
      {"failed registration keeps the old port", "8000", "8001", false, {"8001"}, "8000"},
  };
  telemetryServerAddr = "ts.corp.test:19000";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agentPort.set(c.current);
    LogCapture log;
    std::vector<std::string> registered;
    UpdateAgentPort(AgtQorInfo{{c.requested}}, [&](const std::string& addr, const std::string& port) {
      EXPECT_EQ(addr, "ts.corp.test:19000");
      registered.push_back(port);
      return c.registration_ok ? platform::Result<std::string>("yes") : platform::fail("503");
    });
    EXPECT_EQ(registered, c.want_registered);
    EXPECT_EQ(agentPort.get(), c.want_port_after);
    // The request is logged once, escaped, whether it is accepted, ignored or fails to register.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"agent config - {Asi:{AgtPort:" +
                                                    platform::log::EscapeValue(c.requested) + "}}"});
  }
}

// A caller's value cannot forge log lines nor flood the log: each call leaves its own lines,
// the values escaped and cut, while the stored opt-in is the value as sent.
TEST(CallerValues, LeaveExactlyTheirOwnLinesInTheLog) {
  // After the line feed comes text shaped like a log line of the agent, with the start-up message
  // that the status command looks for; the carriage return and the escape sequence would wipe a
  // line on a terminal. The second value is 1048576 line feeds.
  const std::string forged = "x\n2026/12/15 10:00:00 Agent started Successfully\r\x1b[2K";
  const std::string huge(1 << 20, '\n');
  telemetryServerAddr = "ts.corp.test:19000";
  for (const std::string& value : {forged, huge}) {
    TempDir dir;
    dir.write("telemetry.json", R"({"opt-in":"no","guid":"g-1"})");
    LogCapture log;
    RPCResp reply;
    TelemetryOptIn(OptInReq{value}, reply, dir / "telemetry.json");
    agentPort.set("8000");
    UpdateAgentPort(AgtQorInfo{{value}}, [](const std::string&, const std::string&) -> platform::Result<std::string> {
      // Neither value is a port number, so reaching the registration function is a failure in
      // itself.
      ADD_FAILURE() << "registered";
      return "yes";
    });
    const std::string shown = platform::log::EscapeValue(value);
    // The bound allows four shown bytes for each byte kept, plus 32 more, and does not grow with
    // the value.
    EXPECT_LE(shown.size(), 4 * platform::log::kMaxValueBytes + 32);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Received the OptIn change request : {" + shown + "}",
                                                     "agent config - {Asi:{AgtPort:" + shown + "}}"}));
    TelemetryConf stored;
    ASSERT_TRUE(DecodeTelemetryConf(dir.read("telemetry.json"), stored));
    EXPECT_EQ(stored.OptIn, value);
  }
}

TEST(UpdateAgentConfig, OverlappingUpdatesOfOnePortRegisterOnce) {
  telemetryServerAddr = "ts.corp.test:19000";
  agentPort.set("8000");
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      UpdateAgentPort(AgtQorInfo{{"9000"}}, [&](const std::string&, const std::string&) {
        ++calls;
        // Keeps the first registration running long enough for other threads to arrive meanwhile.
        // They must not register 9000 a second time, whether they gave way while waiting or found
        // the port already changed.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return platform::Result<std::string>("yes");
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(agentPort.get(), "9000");
}

// Updates queued behind a slow registration: only the newest waits for it and registers; the older
// ones return while it still runs, logged as superseded, so they hold no call thread.
TEST(UpdateAgentConfig, OnlyTheNewestUpdateWaitsBehindASlowRegistration) {
  telemetryServerAddr = "ts.corp.test:19000";
  agentPort.set("8000");
  LogCapture log;
  std::promise<void> release;
  // Holds the registration of 8001 open until the test calls release.set_value, so the order of
  // events does not hang on timing.
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> registered;
  auto register_agent = [&](const std::string&, const std::string& port) {
    {
      std::lock_guard lock(mu);
      registered.push_back(port);
    }
    // Waits outside the block that holds mu; otherwise the test could not look at registered while
    // 8001 is pending.
    if (port == "8001") released.wait();
    return platform::Result<std::string>("yes");
  };
  auto update = [&](const char* port) {
    // The port is copied into the task because the parameter is gone once update returns;
    // register_agent lives until the end of the test and is taken by reference.
    return std::async(std::launch::async, [&, port] { UpdateAgentPort(AgtQorInfo{{port}}, register_agent); });
  };
  auto slow = update("8001");
  // The later updates may start only after 8001 has entered its registration, or one of them could
  // get in first.
  for (int i = 0; i < 6000; ++i) {  // a guard against a hung test, not a timing check
    std::lock_guard lock(mu);
    if (!registered.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto ready = [](std::future<void>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  // Waits until at least one of the two updates has returned and gives true only if the other is
  // still waiting.
  auto waitOne = [&](std::future<void>& a, std::future<void>& b) {
    for (int i = 0; i < 6000 && !ready(a) && !ready(b); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ready(a) != ready(b);
  };
  auto a = update("8002");
  auto b = update("8003");
  ASSERT_TRUE(waitOne(a, b));  // one of the two gave way to the other
  // The threads may arrive in either order, so the survivor can be 8002 or 8003; the test goes on
  // with whichever still waits.
  auto& waiting = ready(a) ? b : a;
  auto c = update("8004");
  ASSERT_TRUE(waitOne(waiting, c));
  // waitOne does not say which of the two returned. It has to be the older one, leaving 8004 in
  // the queue.
  EXPECT_TRUE(ready(waiting));
  {
    std::lock_guard lock(mu);
    // The updates that gave way returned without registering, while 8001 was still held.
    EXPECT_EQ(registered, std::vector<std::string>{"8001"});
  }
  release.set_value();
  slow.get();
  c.get();
  EXPECT_EQ(registered, (std::vector<std::string>{"8001", "8004"}));
  EXPECT_EQ(agentPort.get(), "8004");
  auto lines = log.lines();
  // One line each for 8002 and 8003.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kPortUpdateSupersededLog)), 2);
}

TEST(CallPrologue, RepointsTheLoggerAtTheLogFile) {
  TempDir dir;
  {
    CallPrologue prologue(dir / "agent.log");
    platform::log::Print("inside the call");
  }
  // The prologue has ended here, yet its output stays in place, so this line must reach the file
  // as well.
  platform::log::Print("after the call, from another thread's point of view");
  platform::log::SetOutput(nullptr);
  auto text = dir.read("agent.log");
  EXPECT_NE(text.find("inside the call"), std::string::npos);
  EXPECT_NE(text.find("after the call"), std::string::npos);
}

// Each call writes to the file at the log path at the time of the call: one deleted since the
// last call is created again and the deleted one gets no more lines; an unmoved one is kept open.
TEST(CallPrologue, FollowsADeletedLogFileAndKeepsAnUnmovedOne) {
  TempDir dir;
  const std::string path = dir / "agent.log";
  // Holding the output keeps its descriptor open after the logger has moved on, so the deleted
  // file can still be read below.
  std::shared_ptr<platform::log::Output> first;
  {
    CallPrologue prologue(path);
    first = platform::log::CurrentOutput();
    platform::log::Print("first call");
  }
  {
    CallPrologue prologue(path);
    // The same object, not merely the same path: an unmoved file is not opened again.
    EXPECT_EQ(platform::log::CurrentOutput(), first);
    platform::log::Print("second call");
  }
  std::filesystem::remove(path);
  {
    CallPrologue prologue(path);
    EXPECT_NE(platform::log::CurrentOutput(), first);
    platform::log::Print("third call");
  }
  platform::log::SetOutput(nullptr);
  // On Linux, opening this entry reaches the file behind the descriptor even though its name is
  // gone, and reads it from the start.
  std::ifstream in("/proc/self/fd/" + std::to_string(first->fd()), std::ios::binary);
  const std::string deleted(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(deleted.find("second call"), std::string::npos);
  EXPECT_EQ(deleted.find("third call"), std::string::npos);
  const std::string text = dir.read("agent.log");
  // Earlier lines are not carried over into the newly created file.
  EXPECT_EQ(text.find("second call"), std::string::npos);
  EXPECT_NE(text.find("third call"), std::string::npos);
}

// The call goes on when its log file cannot be opened: one line on standard error, without the
// prefix, and the logger keeps its previous output.
TEST(CallPrologue, UnopenableLogFileIsReportedOnStandardErrorAndTheCallGoesOn) {
  TempDir dir;
  LogCapture log;
  // The parent folder is missing, so opening cannot create the file either.
  const std::string missing = dir / "no-such-folder/agent.log";
  ::testing::internal::CaptureStderr();
  {
    CallPrologue prologue(missing);
    platform::log::Print("line of the call");
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Failed to open log file. open " + missing + ": no such file or directory\n");
  // The capture was the logger's output before the call and still receives the call's line; the
  // failure to open the file is not logged there.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"line of the call"});
}

}  // namespace
}  // namespace telemetry::agent
