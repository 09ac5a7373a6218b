/*
 * Tests GetUserNamePwd against small shell scripts that stand in for the credential tool. A script
 * is written by tool(), run for the user name and, when that gave one, again for the password;
 * files the script leaves behind show which runs took place and what they got on standard input.
 * The cases cover cleaning of the output, failing, hanging and flooding tools, and root's refusal
 * of a tool that others can change. A last test covers wiping the password.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/spawn.h"
#include "telemetry/kesk/discover.h"

namespace tk = telemetry::kesk;
using namespace std::chrono_literals;

namespace {

class CredentialTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path lacks the test's name, so the tests of one process reuse this folder, and leftovers
    // are removed before it is made anew.
    dir_ = std::filesystem::temp_directory_path() / ("kesk_creds_test_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A stand-in tool: records what each run got on standard input, then runs the case's body
  // with $1 = "username" or "password".
  std::string tool(const std::string& body) {
    auto path = (dir_ / "tarnwick").string();
    // The noise on standard error would show up in the compared texts if the caller mixed it with
    // standard output.
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\ncat > \"" << dir_.string() << "/stdin.$1\"\n"
                                         << "echo noise >&2\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    // Records of the previous case must go, or stdinOf would report a run that this case did not
    // make.
    for (const char* run : {"username", "password"}) std::filesystem::remove(dir_ / (std::string("stdin.") + run));
    return path;
  }
  std::string stdinOf(const std::string& run) {
    std::ifstream in(dir_ / ("stdin." + run), std::ios::binary);
    if (!in) return "<not run>";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
};

TEST_F(CredentialTool, CleansNewlinesAndTabsOnly) {
  struct Case {
    std::string body;
    std::string user;
    std::string password;
  };
  // Tabs and newlines go wherever they stand, so the user name split by both becomes
  // cn=admin,o=corp, while the space and the carriage return in the second password stay. A
  // password made of nothing but tabs and newlines becomes empty, which is no error.
  const std::vector<Case> cases = {
      {R"(case $1 in username) echo cn=admin,o=corp;; password) echo 's3cret';; esac)", "cn=admin,o=corp", "s3cret"},
      {R"(case $1 in username) printf 'cn=ad\tmin\n,o=corp\n';; password) printf 'pa ss\r\n';; esac)",
       "cn=admin,o=corp", "pa ss\r"},
      {R"(case $1 in username) printf 'u';; password) printf '\n\t\n';; esac)", "u", ""},
  };
  for (const auto& c : cases) {
    auto creds = tk::GetUserNamePwd({.path = tool(c.body)});
    ASSERT_TRUE(creds) << c.body << ": " << creds.error().text();
    EXPECT_EQ(creds->userName, c.user) << c.body;
    EXPECT_EQ(creds->password, c.password) << c.body;
    EXPECT_EQ(stdinOf("username"), "dummy reader");
    EXPECT_EQ(stdinOf("password"), "dummy reader");
  }
}

TEST_F(CredentialTool, FailuresAndEmptyOutput) {
  struct Case {
    std::string why;
    std::string body;
    std::string error;  // empty: success with empty texts
    bool password_run;
  };
  // Output of a failed run does not count: the fourth case prints half before it exits with 4, and
  // the caller gets the error.
  const std::vector<Case> cases = {
      {"user name run fails", "exit 3", "exit status 3", false},
      {"user name run killed", "kill -KILL $$", "signal: killed", false},
      {"user name run prints nothing", "exit 0", "", false},
      {"password run fails", R"(case $1 in username) echo admin;; password) echo half; exit 4;; esac)",
       "exit status 4", true},
      {"password run prints nothing", R"(case $1 in username) echo admin;; esac)", "", true},
  };
  for (const auto& c : cases) {
    auto creds = tk::GetUserNamePwd({.path = tool(c.body)});
    if (!c.error.empty()) {
      ASSERT_FALSE(creds) << c.why;
      EXPECT_EQ(creds.error().text(), c.error) << c.why;
    } else {
      ASSERT_TRUE(creds) << c.why << ": " << creds.error().text();
      EXPECT_TRUE(creds->password.empty()) << c.why;
      if (!c.password_run) {
        EXPECT_TRUE(creds->userName.empty()) << c.why;
      }
    }
    EXPECT_EQ(stdinOf("password") == "dummy reader", c.password_run) << c.why;
  }
}

TEST_F(CredentialTool, MissingOrHangingTool) {
  auto missing = (dir_ / "absent").string();
  auto creds = tk::GetUserNamePwd({.path = missing});
  ASSERT_FALSE(creds);
  EXPECT_EQ(creds.error().text(), "fork/exec " + missing + ": no such file or directory");

  auto path = tool("sleep 30");
  auto hung = tk::GetUserNamePwd({.path = path, .time_limit = 300ms});
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().text(), platform::process::RunTimedOutText(path, 300ms));
}

// One fixture per fault: none of them may hold discovery past the limit, fill memory, or be run
// by root when someone else can change it.
TEST_F(CredentialTool, FaultsThatMustNotReachTheAgent) {
  struct Case {
    std::string why;
    std::string body;
    mode_t mode;
    std::string error;
  };
  const std::string path = (dir_ / "tarnwick").string();
  // In the first case the shell exits at once, but the background sleep inherits its standard
  // output, so reading to the end of output would take 30 seconds; the 500 ms limit has to cover
  // the reading too.
  const std::vector<Case> cases = {
      {"a grandchild keeps the output open", "sleep 30 & exit 0", 0755,
       platform::process::RunTimedOutText(path, 500ms)},
      {"output flood", "yes hunter2", 0755, platform::process::OutputTooLargeText(path, tk::kCredentialToolMaxOutput)},
      {"writable by others", "echo admin", 0757,
       "refusing to run " + path + " as root: " + path + " is writable by others (mode 0757)"},
  };
  for (const auto& c : cases) {
    if (c.mode & S_IWOTH && !platform::process::RunningAsRoot()) continue;  // only root refuses
    // tool() sets mode 0755, so the case's own mode has to be applied after it.
    auto t = tool(c.body);
    ::chmod(t.c_str(), c.mode);
    auto creds = tk::GetUserNamePwd({.path = t, .time_limit = 500ms});
    ASSERT_FALSE(creds) << c.why;
    EXPECT_EQ(creds.error().text(), c.error) << c.why;
    // The flood's text plays the part of a login, which an error must not quote.
    EXPECT_EQ(creds.error().text().find("hunter2"), std::string::npos) << c.why;
    EXPECT_EQ(stdinOf("password"), "<not run>") << c.why;
  }
}

TEST(Credentials, WipePasswordClearsIt) {
  tk::Credentials creds("user", "a secret long enough to live on the heap, not inline");
  creds.WipePassword();
  EXPECT_TRUE(creds.password.empty());
  EXPECT_EQ(creds.userName, "user");
}

}  // namespace
