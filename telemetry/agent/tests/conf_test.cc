/*
 * Checks how the agent reads and writes its two small JSON files, the telemetry record and the
 * agent port file. Tables of small inputs fix the lenient reading and the exact bytes written, and
 * the golden tables pin down the decoder's error texts. The remaining tests concern replacing the
 * record on disk: failures, file mode, several writers at once and a writer killed midway. Each
 * test works in its own TempDir, and LogCapture holds the lines logged meanwhile.
 */
#include "telemetry/agent/conf.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "tests/support/test_support.h"

namespace telemetry::agent {
namespace {

using testsupport::LogCapture;
using testsupport::TempDir;

// The platform decoder's own results for both files, made by platform/json/tests/golden.
namespace golden {
using namespace std::string_literals;
// Nested(3) gives [[[]]], an array nested three deep.
std::string Nested(int n) { return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']'); }
struct QuoteCase {
  std::string in, want;
};
struct SyntaxCase {
  std::string in, err;
};
// opt_in and guid are what the record holds after decoding, also where err is not empty.
struct ConfCase {
  std::string in, opt_in, guid, err;
};
struct PortCase {
  std::string in, port, err;
};
struct InfoCase {
  std::string in, err;
};
struct RawCase {
  std::string in, want;
};
#include "platform/json/tests/golden_cases.inc"
}  // namespace golden

TEST(TelemetryConf, WritesExactLayoutWithEscapes) {
  struct Case {
    TelemetryConf conf;
    std::string bytes;
  } cases[] = {
      {{"yes", "0f8fad5b-d9cb-469f-a165-70867728950e"},
       "{\n \"opt-in\": \"yes\",\n \"guid\": \"0f8fad5b-d9cb-469f-a165-70867728950e\"\n}"},
      {{"", ""}, "{\n \"opt-in\": \"\",\n \"guid\": \"\"\n}"},
      {{"<a>&\"\\\n\t\x01", "g"}, "{\n \"opt-in\": \"\\u003ca\\u003e\\u0026\\\"\\\\\\n\\t\\u0001\",\n \"guid\": \"g\"\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeTelemetryConf(c.conf), c.bytes);
}

TEST(TelemetryConf, ReadsLenientlyAndRejectsWhatDoesNotDecode) {
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    TelemetryConf want;  // on failure: the partly decoded record shown in the log line
  } cases[] = {
      {"both keys", R"({"opt-in":"yes","guid":"abc"})", true, {"yes", "abc"}},
      {"other letter case and extra keys", R"({"OPT-IN":"no","GUID":"G","x":[1,{}]})", true, {"no", "G"}},
      {"last occurrence wins across letter cases", R"({"guid":"exact","GUID":"folded"})", true, {"", "folded"}},
      {"null guid", R"({"opt-in":"yes","guid":null})", true, {"yes", ""}},
      {"only null", "null", true, {"", ""}},
      {"only opt-in", R"({"opt-in":"maybe"})", true, {"maybe", ""}},
      {"boolean opt-in still decodes guid", R"({"opt-in":true,"guid":"kept"})", false, {"", "kept"}},
      {"empty file", "", false, {"", ""}},
      {"array", "[]", false, {"", ""}},
      {"trailing data", R"({"opt-in":"yes"} x)", false, {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("telemetry.json", c.content);
    LogCapture log;
    // The old values show that a successful read replaces the record instead of merging into it:
    // with only opt-in in the file, GUID must end up empty and not "before".
    TelemetryConf record{"before", "before"};
    auto st = readTelemetryConf(record, dir / "telemetry.json");
    EXPECT_EQ(st.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(record.OptIn, c.want.OptIn);
      EXPECT_EQ(record.GUID, c.want.GUID);
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(record.OptIn, "before");  // the caller's record is left as it was
      // The log shows the partly decoded record although the caller never gets it: for a boolean
      // opt-in the line carries the GUID "kept".
      EXPECT_EQ(log.lines(), std::vector<std::string>{"Error in Unmarshalling the data : " + FormatPlusV(c.want)});
    }
  }
}

// Decoder errors reach the log as the platform words them, records named with their package.
TEST(TelemetryConf, DecodesAndFailsAsThePlatformDoes) {
  for (const auto& c : golden::kConfGolden) {
    // The record starts with old values and is compared after failures too, so the tables also fix
    // what a failed decode leaves in it.
    TelemetryConf conf{"old", "oldg"};
    auto st = DecodeTelemetryConf(c.in, conf);
    EXPECT_EQ(st ? "" : st.error().text(), c.err) << c.in;
    EXPECT_EQ(conf.OptIn, c.opt_in) << c.in;
    EXPECT_EQ(conf.GUID, c.guid) << c.in;
  }
  for (const auto& c : golden::kPortGolden) {
    TempDir dir;
    dir.write(".configipc.conf", c.in);
    auto got = readConfigFile(dir / ".configipc.conf");
    EXPECT_EQ(got ? "" : got.error().text(), c.err) << c.in;
    if (got) {
      EXPECT_EQ(*got, c.port) << c.in;
    }
  }
}

TEST(TelemetryConf, MissingFileLogsTheReadError) {
  TempDir dir;
  LogCapture log;
  TelemetryConf record;
  auto st = readTelemetryConf(record, dir / "none.json");
  ASSERT_FALSE(st);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Error in reading the telemetry conf file, err : open " +
                                                  (dir / "none.json") + ": no such file or directory"});
}

// The record is read first because the file is rewritten from it: "Opt-In" is matched in spite of
// its capitals and comes back as "opt-in", while "stale" has no field to live in. The pattern asks
// for a version 4 UUID, with 4 leading the third group and 8, 9, a or b leading the fourth.
TEST(TelemetryConf, NewGuidIsStoredWithBothKeysAndExtraKeysDropped) {
  TempDir dir;
  dir.write("telemetry.json", R"({"Opt-In":"yes","stale":1})");
  TelemetryConf record;
  ASSERT_TRUE(readTelemetryConf(record, dir / "telemetry.json"));
  ASSERT_TRUE(GenerateAndStoreServerGUID(record, dir / "telemetry.json"));
  EXPECT_TRUE(std::regex_match(record.GUID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(dir.read("telemetry.json"), "{\n \"opt-in\": \"yes\",\n \"guid\": \"" + record.GUID + "\"\n}");
}

TEST(TelemetryConf, FailingRandomSourceLeavesTheFileAlone) {
  TempDir dir;
  dir.write("telemetry.json", "{}");
  LogCapture log;
  TelemetryConf record;
  // Stands in for the random source and fails at once. Its error must reach the caller unchanged,
  // and before the file is touched.
  auto broken = [](std::span<uint8_t>) -> platform::Status { return platform::fail("getrandom: no entropy"); };
  auto st = GenerateAndStoreServerGUID(record, dir / "telemetry.json", broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "getrandom: no entropy");
  EXPECT_EQ(dir.read("telemetry.json"), "{}");
}

TEST(TelemetryConf, WriteFailureIsLogged) {
  TempDir dir;
  LogCapture log;
  auto st = UpdateOptinConfigInfo("g", "yes", dir / "missing-dir/telemetry.json");
  ASSERT_FALSE(st);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Error in writing the conf file"});
}

TEST(TelemetryConf, RewriteKeepsModeOfExistingFile) {
  TempDir dir;
  dir.write("telemetry.json", "{}");
  ::chmod((dir / "telemetry.json").c_str(), 0640);
  // A file that takes the place of another brings its own mode, so the writer has to carry over
  // the old bits, here 0640.
  ASSERT_TRUE(UpdateOptinConfigInfo("g", "yes", dir / "telemetry.json"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "telemetry.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Writers from several threads never mix: every state of the file decodes to one whole record.
TEST(TelemetryConf, ConcurrentWritesNeverMix) {
  TempDir dir;
  const std::string path = dir / "telemetry.json";
  // Gives the reader a whole record to find even if it runs before the first writer.
  ASSERT_TRUE(UpdateOptinConfigInfo("guid-0", "start", path));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each writer uses one letter and changing lengths, from 1 up to at most 3000, so a short
        // record written over a longer one would leave a visible tail.
        std::string v(static_cast<size_t>(1 + (t * 997 + i * 31) % 3000), static_cast<char>('a' + t));
        ASSERT_TRUE(UpdateOptinConfigInfo("guid-" + std::to_string(t), v, path));
      }
    });
  }
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      TelemetryConf c;
      auto data = TempDir::slurp(path);
      ASSERT_TRUE(DecodeTelemetryConf(data, c)) << data;
      // The letter names the writer, so "ccc" must come with guid-2. The first record is set apart
      // because "start" begins with an s, which is no writer's letter.
      ASSERT_EQ(c.GUID, "guid-" + std::string(1, static_cast<char>('0' + (c.OptIn == "start" ? 0 : c.OptIn[0] - 'a'))));
    }
  });
  for (auto& t : threads) t.join();
  reader.join();
}

// A writer killed at arbitrary moments leaves either the old or the new file, never a torn one.
TEST(TelemetryConf, KilledWriterNeverLeavesATornFile) {
  TempDir dir;
  const std::string path = dir / "telemetry.json";
  ASSERT_TRUE(UpdateOptinConfigInfo("g", "initial", path));
  for (int round = 0; round < 20; ++round) {
    pid_t pid = fork();
    if (pid == 0) {
      // The child never leaves this loop, so it cannot run on into the rest of the test; the
      // parent's SIGKILL ends it. The parent waits between 1 ms and 14.3 ms, longer each round, to
      // hit different points of a write, and reaps the child before reading.
      for (int i = 0;; ++i) (void)UpdateOptinConfigInfo("g", std::string(static_cast<size_t>(i % 5000), 'v'), path);
    }
    ::usleep(static_cast<useconds_t>(1000 + round * 700));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    TelemetryConf c;
    auto data = TempDir::slurp(path);
    ASSERT_TRUE(DecodeTelemetryConf(data, c)) << "round " << round << ": " << data;
    ASSERT_EQ(c.GUID, "g");
  }
}

// A missing or null Asi and a missing agtport count as success with an empty port. A value of the
// wrong type is an error, so a port written as a number is refused.
TEST(AgentPortFile, ReadsThePortAsText) {
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    std::string port;
  } cases[] = {
      {"port", R"({"Asi":{"agtport":"8001"}})", true, "8001"},
      {"letter case", R"({"asi":{"AGTPORT":"9"}})", true, "9"},
      {"no Asi", R"({"other":1})", true, ""},
      {"Asi without agtport", R"({"Asi":{}})", true, ""},
      {"null Asi", R"({"Asi":null})", true, ""},
      {"number port", R"({"Asi":{"agtport":8001}})", false, ""},
      {"Asi not an object", R"({"Asi":"8001"})", false, ""},
      {"not json", "port=8001", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write(".configipc.conf", c.content);
    auto got = readConfigFile(dir / ".configipc.conf");
    EXPECT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.port);
    }
  }
  TempDir dir;
  EXPECT_FALSE(readConfigFile(dir / "missing"));
}

}  // namespace
}  // namespace telemetry::agent
