/*
 * Runs GetServerName on small config files and checks both the name it returns and what it logs.
 * The fixture points the process-wide logger at a file in a folder named after the process id, and
 * conf() overwrites one config file there and hands back its path. log() rereads everything logged
 * since SetUp, so checks on it build on the calls made earlier in the same test.
 */
#include "telemetry/net/server_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/log/log.h"

namespace telemetry::net {
namespace {

namespace fs = std::filesystem;

// Captures the logger's lines in a file for the length of a test.
class ServerNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ta-srvname-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    auto out = platform::log::OpenFile((dir_ / "log").string());
    ASSERT_TRUE(out);
    platform::log::SetOutput(*out);
  }
  void TearDown() override {
    platform::log::SetOutput(nullptr);
    fs::remove_all(dir_);
  }
  std::string conf(const std::string& content) {
    std::string p = (dir_ / "vtq.conf").string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string log() {
    std::ifstream in(dir_ / "log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(ServerNameTest, TakesTheSecondPieceOfTheFirstMatchingLine) {
  struct Case {
    std::string content;
    std::string name;
  };
  // The key is matched anywhere in a line, so the commented line wins with "OLD". The value is the
  // piece between the first and second '=', as "SRV1=x" gives "SRV1". Blanks in it are kept, a
  // "\r" before the newline is not, and a matching line without '=' is passed over.
  const std::vector<Case> cases = {
      {"vtq.server-name=SRV1\n", "SRV1"},
      {"a=b\nvtq.server-name=SRV1=x\nvtq.server-name=SRV2\n", "SRV1"},
      {"#vtq.server-name=OLD\nvtq.server-name=NEW\n", "OLD"},
      {"server-name\nmy-server-name = SRV3 \n", " SRV3 "},
      {"vtq.server-name=SRV1\r\n", "SRV1"},
      {"vtq.server-name=\n", ""},
      {"vtq.server-name=LAST", "LAST"},
      {"no match here\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetServerName(conf(c.content)), c.name) << c.content;
  EXPECT_EQ(log(), "") << "none of these logs anything";
}

TEST_F(ServerNameTest, LogsOpenAndReadErrorsAndAnswersEmpty) {
  std::string missing = (dir_ / "absent.conf").string();
  EXPECT_EQ(GetServerName(missing), "");
  EXPECT_NE(log().find("Failed to get server name, error = open " + missing + ": no such file or directory\n"),
            std::string::npos)
      << log();

  // 65536 bytes is the shortest line that fails; the last check shows that 65535 still pass.
  std::string longLine(65536, 'x');
  EXPECT_EQ(GetServerName(conf("a=b\n" + longLine + "\nvtq.server-name=S\n")), "");
  EXPECT_NE(log().find("Failed to get server name, error = bufio.Scanner: token too long\n"), std::string::npos);

  // A match before the over-long line ends the walk first: nothing more is logged.
  size_t before = log().size();
  EXPECT_EQ(GetServerName(conf("vtq.server-name=S\n" + longLine + "\n")), "S");
  EXPECT_EQ(log().size(), before);
  EXPECT_EQ(GetServerName(conf(std::string(65535, 'y') + "\nvtq.server-name=T\n")), "T");
}

}  // namespace
}  // namespace telemetry::net
