/*
 * Checks the text protocol between the daemon and its network helper, and the NetSteps class that
 * runs the helper. The first tests encode and decode in memory. The middle ones point NetSteps at
 * a shell script that plays the helper and records what it was given. The last one runs the real
 * helper program, so both ends of the protocol meet there.
 */
#include "telemetry/net/netstep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "platform/https/client.h"
#include "platform/process/spawn.h"
#include "telemetry/kesk/discover.h"
#include "telemetry/net/register.h"
#include "tests/support/test_support.h"

namespace telemetry::net {
namespace {

using testsupport::LogCapture;
using testsupport::TempDir;

// The text of an outcome is whatever follows the first newline, so newlines and a NUL inside it
// must survive unescaped. The explicit length 5 keeps the NUL from ending the literal early.
TEST(NetStepOutcome, CarriesValuesAndErrorKindsWhole) {
  const std::vector<platform::Result<std::string>> outcomes = {
      std::string("ts.corp.test:19000"),
      std::string(""),
      std::string("a\nb\0c", 5),
      platform::fail("Attribute telemetry-server-info not found, ctx O=corp", kesk::Errc::AttributeNotFound),
      platform::fail("line one\nline two"),
      platform::fail(""),
  };
  for (const auto& want : outcomes) {
    auto got = DecodeOutcome(EncodeOutcome(want));
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().text(), want.error().text());
      EXPECT_EQ(got.error().kind(), want.error().kind());
    }
  }
  // A bare "ok" is refused because its newline is missing, although an empty value is valid. The
  // error lines fail on a kind that is not a known domain followed by a known name. Each refusal
  // gives the same text and no kind, so a garbled answer cannot pass for a real error kind.
  for (std::string bad : {"", "ok", "error", "error x\ntext", "error kesk\ntext", "error kesk Nope\ntext",
                          "error 3301\ntext", "errors\n", "fine\n"}) {
    auto got = DecodeOutcome(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().text(), "unreadable outcome from the network step") << bad;
    EXPECT_EQ(got.error().kind(), platform::ErrorKind()) << bad;
  }
}

// Every kind the protocol carries arrives as itself, by name; a kind it does not carry arrives as
// an error without one, its text whole.
TEST(NetStepOutcome, CarriesEveryKindOfItsDomainsByName) {
  size_t kinds = 0;
  for (const platform::ErrorDomain* domain : kCarriedDomains) {
    for (std::string_view name : domain->kinds) {
      // Looks the kind up by its two names, as a decoder must; an unknown name would give an empty
      // kind and stop the test here.
      const platform::ErrorKind kind = platform::ErrorKind::Named(kCarriedDomains, domain->name, name);
      ASSERT_TRUE(kind) << domain->name << " " << name;
      const std::string encoded = EncodeOutcome(platform::fail("text of " + std::string(name), kind));
      EXPECT_EQ(encoded, "error " + std::string(domain->name) + " " + std::string(name) + "\ntext of " +
                             std::string(name));
      auto got = DecodeOutcome(encoded);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), kind);
      EXPECT_EQ(got.error().text(), "text of " + std::string(name));
      ++kinds;
    }
  }
  // Keeps the loops from passing without having checked anything, should the domain list be empty.
  EXPECT_GE(kinds, 2u);  // at least discovery's and registration's
  EXPECT_TRUE(DecodeOutcome(EncodeOutcome(platform::fail("x", kesk::Errc::AttributeNotFound))).error().is(
      kesk::Errc::AttributeNotFound));
  EXPECT_TRUE(DecodeOutcome(EncodeOutcome(platform::fail("x", Errc::NoClient))).error().is(Errc::NoClient));

  // This kind belongs to the HTTPS client's domain, which is not carried: only its text crosses
  // over.
  auto other = DecodeOutcome(EncodeOutcome(platform::fail("parse \"x\"", platform::https::Errc::InvalidURL)));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "parse \"x\"");
  EXPECT_EQ(other.error().kind(), platform::ErrorKind());
}

// Each field travels as its length, a colon and its bytes, so "h:1" becomes "3:h:1" and an empty
// field "0:". Colons, newlines and NULs inside a field therefore need no escaping.
TEST(NetStepFields, RoundTripAnyBytesAndRefuseAnythingElse) {
  const std::vector<std::string> fields = {"h:1", "", std::string("g\0\n:9", 5)};
  auto got = DecodeFields(EncodeFields(fields), 3);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, fields);
  // In turn: no input, one field where three are wanted, a byte left over, a length that swallows
  // the next field's digit, and lengths that are no number, negative or too large. In "4:abc0:0:"
  // the first field takes "abc0", and the ":0:" that remains starts with no length.
  for (std::string bad : {"", "3:abc", "3:abc0:0:x", "4:abc0:0:", "x:abc0:0:", "-1:a0:0:", "99999999999999999999:a"}) {
    EXPECT_FALSE(DecodeFields(bad, 3)) << bad;
  }
}

using Answers = std::map<std::string, std::string>;

// A stand-in helper: records its arguments and input, writes a line to its standard error and
// answers each step with the output given for it, exiting with the given status.
class FakeHelper {
 public:
  explicit FakeHelper(const Answers& answers, int status = 0) {
    for (const auto& [step, output] : answers) dir_.write("answer." + step, output);
    // The script picks its answer file by its first argument, the step's name. Arguments are
    // appended, so several runs can be read back in order, while the input file is overwritten and
    // shows the last run only.
    dir_.write("helper", "#!/bin/sh\n"
                         "echo \"$@\" >> " + dir_ / "args" + "\n"
                         "cat > " + dir_ / "input" + "\n"
                         "echo \"helper line\" >&2\n"
                         "cat " + dir_ / "answer.$1" + "\n"
                         "exit " + std::to_string(status) + "\n");
    ::chmod((dir_ / "helper").c_str(), 0755);
  }
  [[nodiscard]] std::string path() const { return dir_ / "helper"; }
  [[nodiscard]] std::string args() const { return dir_.read("args"); }
  [[nodiscard]] std::string input() const { return dir_.read("input"); }

 private:
  TempDir dir_;
};

TEST(NetSteps, DiscoveryOutcomesAndTheHelpersLinesReachTheDaemon) {
  {
    FakeHelper helper(Answers{{"discover", "ok\nts.corp.test:19000"}});
    LogCapture log;
    auto addr = NetSteps(helper.path()).Discover();
    ASSERT_TRUE(addr) << addr.error().text();
    EXPECT_EQ(*addr, "ts.corp.test:19000");
    EXPECT_EQ(helper.args(), "discover\n");
    // The script's cat reads to the end of its input, so the step must also close that input for
    // the helper to finish.
    EXPECT_EQ(helper.input(), "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"helper line"});  // the helper writes its own prefix
  }
  {
    FakeHelper helper(Answers{{"discover", "error kesk AttributeNotFound\nAttribute telemetry-server-info not found, ctx O=corp"}});
    auto addr = NetSteps(helper.path()).Discover();
    ASSERT_FALSE(addr);
    // The kind has crossed the process boundary by name and is recognised again on the daemon's
    // side.
    EXPECT_TRUE(kesk::IsAttributeNotFound(addr.error()));
    EXPECT_EQ(addr.error().text(), "Attribute telemetry-server-info not found, ctx O=corp");
  }
}

TEST(NetSteps, RegisterSendsItsValuesOnInputAndWhetherStartUpHadAClient) {
  for (bool client : {true, false}) {
    SCOPED_TRACE(client ? "client" : "no client");
    // A failed client step does not stop the registration; NetSteps remembers it and passes
    // "--no-client" to the next helper run, which is a new process.
    FakeHelper helper(Answers{{"client", client ? "ok\nclient" : "error\nno telemetry client"}, {"register", "ok\nyes"}});
    NetSteps steps(helper.path());
    LogCapture log;
    steps.SetUpClient();
    auto opt_in = steps.Register("ts.corp.test:19000", "8001", "guid-2");
    ASSERT_TRUE(opt_in) << opt_in.error().text();
    EXPECT_EQ(*opt_in, "yes");
    EXPECT_EQ(helper.args(), client ? "client\nregister\n" : "client\nregister --no-client\n");
    // Reads as 18 bytes "ts.corp.test:19000", 4 bytes "8001" and 6 bytes "guid-2".
    EXPECT_EQ(helper.input(), "18:ts.corp.test:190004:80016:guid-2");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"helper line", "helper line"}));
  }
}

// A helper that is missing, fails or answers nonsense fails the step, and the log says why.
TEST(NetSteps, AHelperThatCannotAnswerFailsTheStepWithALoggedCause) {
  TempDir dir;
  // Prints a well-formed answer but exits with 3: the exit status must outweigh the output.
  FakeHelper crashes(Answers{{"discover", "ok\nhalf"}}, 3);
  FakeHelper garbles(Answers{{"discover", "maybe"}});
  struct Case {
    std::string path;
    std::string line;
  } cases[] = {
      {dir / "missing", "Cannot run the network step discover: fork/exec " + dir / "missing" +
                            ": no such file or directory"},
      {crashes.path(), "Cannot run the network step discover: exit status 3"},
      {garbles.path(), "Cannot run the network step discover: unreadable outcome from the network step"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture log;
    auto addr = NetSteps(c.path).Discover();
    ASSERT_FALSE(addr);
    // A helper that could not answer must stay distinct from a discovery that ran and found no
    // attribute.
    EXPECT_FALSE(kesk::IsAttributeNotFound(addr.error()));
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // Only the last line is compared, because the two scripts that do run also pass on their own
    // "helper line" first.
    EXPECT_EQ(lines.back(), c.line);
  }
}

// The real helper: a registration without a client fails before anything is sent, with the line
// the in-process registration logs, and anything but the daemon's own arguments is refused.
TEST(NetStepHelper, RegistersWithoutAClientAsTheDaemonDidAndRefusesStrangeArguments) {
  NetSteps steps(TA_NET_STEP_HELPER);  // SetUpClient not run: no client
  LogCapture log;
  auto opt_in = steps.Register("ts.corp.test:19000", "8001", "guid-3");
  ASSERT_FALSE(opt_in);
  EXPECT_EQ(opt_in.error().text(), kErrNoClientText);
  EXPECT_EQ(opt_in.error().kind(), Errc::NoClient);
  auto lines = log.lines();
  ASSERT_FALSE(lines.empty());  // first, the server name this host lacks
  EXPECT_EQ(lines.back(), "Error sending request to TCV, URI: https://ts.corp.test:19000/api/v1/telemetry/register, "
                          "err: telemetry client is not initialised");

  // No step at all, an unknown flag, a surplus argument and an unknown step: each must end with
  // exit status 2.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"register", "--client"}, {"discover", "x"}, {"other"}}) {
    auto out = platform::process::Run(TA_NET_STEP_HELPER, args);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), "exit status 2");
  }
}

}  // namespace
}  // namespace telemetry::net
