/*
 * Drives GetTelemetry over a scratch spool folder and checks the reply, the log and the files left
 * behind. The broad comparison runs a Go program over the same files and expects the same document
 * and the same decoder errors. The other tests fix what such a comparison does not reach:
 * failures, entries that are not plain files, the time text and overlapping calls. The fixture
 * points the process-wide logger at a file in the scratch folder, so tests can read back what a
 * call logged.
 */
#include "telemetry/agent/collect.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "platform/log/log.h"

namespace fs = std::filesystem;
using namespace std::string_literals;
using telemetry::agent::CollectOptions;
using telemetry::agent::GetTelemetry;
using telemetry::agent::RPCResp;

namespace {

constexpr const char* kGuid = "3f2c1a9e-7b4d-4e8a-9c1f-0a2b3c4d5e6f";

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// search for its line.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An existing file is truncated first. The content goes out by length, so NUL bytes would survive.
void WriteFile(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// A scratch spool directory and a log file for each test.
class Collect : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a literal.
    char tmpl[] = "/tmp/collect_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    spool_ = root_ / "data";
    fs::create_directory(spool_);
    auto out = platform::log::OpenFile((root_ / "agent.log").string());
    ASSERT_TRUE(out);
    platform::log::SetOutput(*out);
  }
  void TearDown() override {
    // Takes the log file away from the process-wide logger before its folder is deleted.
    platform::log::SetOutput(nullptr);
    fs::remove_all(root_);
  }
  CollectOptions Options(std::string guid = kGuid) {
    CollectOptions o;
    // The closing slash is part of the folder name as GetTelemetry gets it, and it shows up again
    // in the error texts checked below.
    o.spool_dir = spool_.string() + "/";
    o.server_guid = std::move(guid);
    return o;
  }
  std::string Log() { return ReadAll(root_ / "agent.log"); }
  // The spool folder's entries, and those of the claim folder as ".claimed/NAME".
  std::vector<std::string> Remaining() {
    std::vector<std::string> names;
    const std::string claim(telemetry::agent::kClaimDir);
    for (const auto& e : fs::directory_iterator(spool_)) {
      // The claim folder itself is left out, so an empty one that stays behind does not count as a
      // leftover, while a file stuck inside it does.
      if (e.path().filename() != claim) names.push_back(e.path().filename().string());
    }
    if (fs::exists(spool_ / claim)) {
      for (const auto& e : fs::directory_iterator(spool_ / claim)) names.push_back(claim + "/" + e.path().filename().string());
    }
    // Directory iteration has no fixed order; sorting lets tests compare with a plain list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_, spool_;
};

// ---- The reference: the standard library's encoder over the same folder ----

std::string RunCapture(const std::string& cmd) {
  // Collects standard output only and ignores the exit status, so the caller has to send standard
  // error elsewhere and judge the text. A command that cannot be started gives an empty string.
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Builds the reference program once per test run; empty when Go is missing.
const std::string& ReferenceBinary() {
  // The static is initialised by the first call and reused later. Unset variables and a failed
  // build both give an empty path, which makes the comparison skip instead of fail. The Go caches
  // are placed below the build folder, so the build needs no home folder for them.
  static const std::string bin = [] {
    const char* src = std::getenv("TA_SOURCE_DIR");
    const char* bdir = std::getenv("TA_BINARY_DIR");
    if (src == nullptr || bdir == nullptr) return ""s;
    const std::string work = std::string(bdir) + "/collect_ref";
    fs::create_directories(work);
    const std::string out = work + "/collect_ref";
    const std::string cmd = "cd " + work + " && GOCACHE=" + work + "/gocache GOPATH=" + work +
                            "/gopath GO111MODULE=off GOFLAGS=-mod=mod go build -o " + out + " " + src +
                            "/telemetry/agent/tests/golden/collect_ref.go 2>&1";
    if (std::system(cmd.c_str()) != 0) return ""s;
    return out;
  }();
  return bin;
}

// Replaces the time value, which differs between two runs: "Timestamp": "2021-06-15 ..." becomes
// "Timestamp": "T". The first match is the document's own field, since it stands ahead of the
// Telemetry list. Text without the key, such as an empty reply, comes back unchanged.
std::string MaskTimestamp(std::string doc) {
  constexpr std::string_view kKey = "\"Timestamp\": \"";
  const size_t at = doc.find(kKey);
  if (at == std::string::npos) return doc;
  const size_t from = at + kKey.size();
  return doc.replace(from, doc.find('"', from) - from, "T");
}

struct SpoolFile {
  std::string name, content;
};
// The subfolders in dirs are expected to survive the call, and they must be listed in sorted order
// because Remaining sorts its result.
struct DiffCase {
  std::string name;
  std::vector<SpoolFile> files;
  std::vector<std::string> dirs = {};
};

// The table holds inputs only; which files are accepted, and with what error the rest are refused,
// is decided by running the reference.
std::vector<DiffCase> DiffCases() {
  std::vector<DiffCase> cases = {
      {"empty folder", {}},
      {"only subfolders", {}, {"sub1", "sub2"}},
      {"all invalid",
       {{"a.json", "[1,2]"}, {"b.json", ""}, {"c.json", "{\"timestamp\":1.5}"}, {"d.json", "{} x"}}},
      {"null document", {{"n.json", "null"}, {"ws.json", " \n null \t"}}},
      {"extra members of every type",
       {{"e.json", "{}"},
        {"x.json",
         R"({"YAVService":"svc","timestamp":1623742867,"s":"x","n":-0.5e-3,"b":true,"f":false,"z":null,)"
         R"("o":{"k":[1,{"d":{}}]},"a":[],"big":1e400,"long":123456789012345678901234567890})"}}},
      {"timestamps",
       {{"t1", R"({"timestamp":1.5})"},
        {"t2", R"({"timestamp":1e3})"},
        {"t3", R"({"timestamp":"1623742867"})"},
        {"t4", R"({"TIMESTAMP":"now"})"},
        {"t5", R"({"timestamp":-0})"},
        {"t6", R"({"timestamp":9223372036854775807})"},
        {"t7", R"({"timestamp":9223372036854775808})"},
        {"t8", R"({"timestamp":-9223372036854775808,"timestamp":null})"},
        {"t9", R"({"timestamp":1,"TimeStamp":true})"},
        {"t10", "{\"time\\u0073tamp\":\"esc\"}"},
        {"t11", "{\"time\xc5\xbftamp\":\"long s\"}"},
        {"t12", R"({"YAVService":5})"},
        {"t13", R"({"yavservice":null,"YAVSERVICE":"ok"})"},
        {"t14", R"({"YAVService":["a"],"timestamp":"x"})"}}},
      {"not documents",
       {{"arr", "[{\"YAVService\":\"s\"}]"},
        {"str", "\"text\""},
        {"num", "42"},
        {"bool", "true"},
        {"empty", ""},
        {"spaces", "  \n"},
        {"trailing", "{\"a\":1}\n{\"b\":2}"},
        {"bom", "\xef\xbb\xbf{\"a\":1}"},
        {"cut", "{\"a\":[1,2"},
        {"ok", "{\"ok\":true}"}}},
      {"layout",
       {{"indented", "{\n  \"YAVService\" : \"svc\",\n\t\"list\" : [ 1 , 2 ,\n [ ] , { } ],\r\n  \"o\": {\"a\": {\"b\": [null]}}\n}\n"},
        {"html", R"({"q":"<script>&amp;</script>","<k>":"\u003c kept \u0026","esc":"\n\t\\\"\/\ud83d\ude00"})"},
        {"separators", "{\"s\":\"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\",\"u\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\"}"}}},
      {"dot files and no extensions", {{".hidden", "{\"h\":1}"}, {"..dots", "{}"}, {"noext", "{\"n\":2}"}}},
  };
  DiffCase order{"listing order", {}};
  // 17 and 40 share no factor, so the 40 names are distinct while their order of creation is
  // scrambled: f0, f17, f34, f11 and so on. A document in creation order would therefore differ
  // from one in name order.
  for (int i = 0; i < 40; ++i) {
    order.files.push_back({"f" + std::to_string((i * 17) % 40) + ".json", "{\"i\":" + std::to_string(i) + "}"});
  }
  cases.push_back(order);
  return cases;
}

TEST_F(Collect, DocumentMatchesTheReferenceEncoder) {
  const std::string& ref = ReferenceBinary();
  if (ref.empty()) GTEST_SKIP() << "Go toolchain not available";
  for (const auto& c : DiffCases()) {
    SCOPED_TRACE(c.name);
    // Starting from a new folder also clears away a claim folder left by the case before.
    fs::remove_all(spool_);
    fs::create_directory(spool_);
    for (const auto& d : c.dirs) fs::create_directory(spool_ / d);
    for (const auto& f : c.files) WriteFile(spool_ / f.name, f.content);

    const std::string ref_err = (root_ / "ref.err").string();
    // The reference has to run first, because GetTelemetry removes the files it has delivered or
    // refused.
    std::string want = RunCapture(ref + " " + spool_.string() + "/ " + kGuid + " 2>" + ref_err);
    // Output that begins with one of these words is a failure of the reference itself, not a
    // document to compare with.
    ASSERT_FALSE(want.starts_with("ERROR") || want.starts_with("MARSHAL")) << want;

    // A new log file for each case keeps a line from an earlier case from satisfying the search
    // below. SetOutput must follow the removal, or lines would still go to the deleted file.
    fs::remove(root_ / "agent.log");
    platform::log::SetOutput(*platform::log::OpenFile((root_ / "agent.log").string()));
    RPCResp reply;
    ASSERT_TRUE(GetTelemetry(reply, Options()));
    EXPECT_FALSE(reply.Err);
    EXPECT_EQ(reply.HttpRespCode, 200);
    // The word stands for a folder without a usable file; GetTelemetry then still answers 200,
    // with an empty body and a log line.
    if (want == "NOFILES") {
      EXPECT_TRUE(reply.JsonBytes.empty());
      EXPECT_NE(Log().find(telemetry::agent::kMsgNoTelemetry), std::string::npos);
    } else {
      EXPECT_EQ(MaskTimestamp(reply.JsonBytes), MaskTimestamp(want));
    }
    // Every file the reference rejected is logged with the same decoder error.
    std::istringstream errs(ReadAll(ref_err));
    const std::string log = Log();
    for (std::string line; std::getline(errs, line);) {
      // Each line on the reference's standard error is a file path, a tab and the decoder's error
      // text.
      const size_t tab = line.find('\t');
      const std::string expected = "Error while unmarshal the json, file : " + line.substr(0, tab) +
                                   " is not json or format is not as per telemetry, err : " + line.substr(tab + 1);
      EXPECT_NE(log.find(expected), std::string::npos) << expected;
    }
    // Delivered and refused files are both gone; subfolders stay.
    EXPECT_EQ(Remaining(), std::vector<std::string>(c.dirs.begin(), c.dirs.end()));
  }
}

TEST_F(Collect, MissingSpoolFolderGivesOnlyTheOpenError) {
  fs::remove_all(spool_);
  RPCResp reply;
  auto st = GetTelemetry(reply, Options());
  ASSERT_FALSE(st);
  // The caller gets the bare open error, while the log lines checked below add the context.
  EXPECT_EQ(st.error().text(), "open " + spool_.string() + "/: no such file or directory");
  const std::string log = Log();
  EXPECT_NE(log.find("failed opening directory: " + spool_.string() + "/, err: open "), std::string::npos);
  EXPECT_NE(log.find("Error in reading the direcotry or no json file found"), std::string::npos);
}

// The call itself succeeds and the failure travels in the reply. Even bad.json stays, though a
// call with a GUID would have removed it as undecodable, so a refused call loses no data.
TEST_F(Collect, EmptyGuidGivesInternalErrorAndRemovesNothing) {
  WriteFile(spool_ / "a.json", "{}");
  WriteFile(spool_ / "bad.json", "[");
  RPCResp reply;
  ASSERT_TRUE(GetTelemetry(reply, Options("")));
  EXPECT_TRUE(reply.Err);
  EXPECT_EQ(reply.HttpErrorCode, "ErrInternalError");
  EXPECT_EQ(reply.HttpErrorMessage, "Error in processing json");
  EXPECT_EQ(reply.HttpRespCode, 500);
  EXPECT_TRUE(reply.JsonBytes.empty());
  EXPECT_EQ(Remaining(), (std::vector<std::string>{"a.json", "bad.json"}));
}

// The links go, their targets stay. dirlink points at a folder but is itself a link, so it is
// removed, unlike a real subfolder. All three entries are logged in the same words as a file that
// does not decode, and the regular file beside them is still delivered.
TEST_F(Collect, LinksAndFifosAreRemovedWithoutBeingRead) {
  const fs::path secret = root_ / "secret.json";
  WriteFile(secret, R"({"secret":"root only"})");
  fs::create_symlink(secret, spool_ / "link.json");
  fs::create_directory(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", spool_ / "dirlink");
  ASSERT_EQ(mkfifo((spool_ / "fifo.json").c_str(), 0600), 0);
  WriteFile(spool_ / "real.json", R"({"real":1})");

  RPCResp reply;
  ASSERT_TRUE(GetTelemetry(reply, Options()));  // would block forever on the FIFO otherwise
  EXPECT_EQ(reply.JsonBytes.find("secret"), std::string::npos);
  EXPECT_NE(reply.JsonBytes.find("\"real\": 1"), std::string::npos);
  EXPECT_TRUE(Remaining().empty());
  EXPECT_TRUE(fs::exists(secret));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere"));
  const std::string log = Log();
  for (const char* name : {"link.json", "dirlink", "fifo.json"}) {
    EXPECT_NE(log.find("Error while unmarshal the json, file : " + (spool_ / name).string()), std::string::npos)
        << name;
  }
}

TEST_F(Collect, UnopenableFileIsLoggedAndKept) {
  // A socket cannot be opened as a file by anyone, root included.
  const std::string sock_path = (spool_ / "sock.json").string();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path has to fit sun_path, 108 bytes on Linux; with the short scratch folder it takes about
  // 40.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  WriteFile(spool_ / "ok.json", "{}");

  RPCResp reply;
  ASSERT_TRUE(GetTelemetry(reply, Options()));
  // Closing the descriptor does not remove the name that bind created, so the entry is still there
  // to be listed.
  close(fd);
  // The bare name, not .claimed/sock.json, shows that the entry ends up in the spool folder
  // itself.
  EXPECT_EQ(Remaining(), std::vector<std::string>{"sock.json"});
  EXPECT_NE(Log().find("Error while reading the json file : " + sock_path + ", err: open " + sock_path),
            std::string::npos);
}

TEST_F(Collect, TimestampIsTheInjectedLocalTime) {
  setenv("TZ", "Europe/Berlin", 1);
  // Makes the C library take up the changed TZ; the same is needed after the variable is removed
  // again.
  tzset();
  WriteFile(spool_ / "a.json", "null");
  // A quote and angle brackets in the GUID show that the head of the document is escaped like the
  // rest.
  auto opts = Options("g\"<uid>");
  // Seconds, nanoseconds and a monotonic reading in nanoseconds. 1623742867 is 07:41:07 UTC, so
  // 09:41:07 in Berlin's summer time; 250000000 prints as .25 without its trailing zeros;
  // 5316482913207 becomes m=+5316.482913207.
  opts.now = [] { return platform::clock::Instant{1623742867, 250000000, 5316482913207}; };
  RPCResp reply;
  ASSERT_TRUE(GetTelemetry(reply, opts));
  unsetenv("TZ");
  tzset();
  EXPECT_EQ(reply.JsonBytes,
            "{\n    \"ServerGUID\": \"g\\\"\\u003cuid\\u003e\",\n"
            "    \"Timestamp\": \"2021-06-15 09:41:07.25 +0200 CEST m=+5316.482913207\",\n"
            "    \"Telemetry\": [\n        {\n            \"ServiceTelemetryInfo\": null\n        }\n    ]\n}");
}

TEST_F(Collect, HeadFitsWhetherTheTimeTextIsShorterLongerOrAsLongAsGuessed) {
  // Room for the head is guessed from the time at the start of the call; the text taken later
  // can be shorter (trailing zeros dropped) or longer (more seconds digits) than the guess.
  using platform::clock::Instant;
  // Against the guess, "shorter" loses seven characters, as .123456789 becomes .25, and "longer"
  // gains one, as 9.999999999 becomes 10.000000000. Whole documents are compared, so a gap or an
  // overwritten byte at the join of head and list would show.
  struct Case {
    const char* name;
    Instant first, last;
    const char* text;
  } cases[] = {
      {"shorter", {1623742867, 123456789, 5316482913207}, {1623742867, 250000000, 5316482913207},
       "2021-06-15 07:41:07.25 +0000 UTC m=+5316.482913207"},
      {"longer", {1623742867, 123456789, 9999999999}, {1623742868, 123456789, 10000000000},
       "2021-06-15 07:41:08.123456789 +0000 UTC m=+10.000000000"},
      {"same", {1623742867, 123456789, 5316482913207}, {1623742867, 123456789, 5316482913207},
       "2021-06-15 07:41:07.123456789 +0000 UTC m=+5316.482913207"},
  };
  setenv("TZ", "UTC", 1);
  tzset();
  for (const auto& c : cases) {
    WriteFile(spool_ / "a.json", "{\"k\": [1, {}]}");
    int calls = 0;
    auto opts = Options("guid");
    // The first reading in a call gives c.first and later ones give c.last; the document must
    // carry the later time.
    opts.now = [&] { return calls++ == 0 ? c.first : c.last; };
    RPCResp reply;
    ASSERT_TRUE(GetTelemetry(reply, opts)) << c.name;
    EXPECT_EQ(reply.JsonBytes, std::string("{\n    \"ServerGUID\": \"guid\",\n    \"Timestamp\": \"") + c.text +
                                   "\",\n    \"Telemetry\": [\n        {\n            \"ServiceTelemetryInfo\": {\n"
                                   "                \"k\": [\n                    1,\n                    {}\n"
                                   "                ]\n            }\n        }\n    ]\n}")
        << c.name;
  }
  unsetenv("TZ");
  tzset();
}

TEST_F(Collect, OverlappingCallsDeliverEachFileOnce) {
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) WriteFile(spool_ / ("f" + std::to_string(i)), "{\"id\":" + std::to_string(i) + "}");
  constexpr int kCallers = 4;
  // Sized before the threads start, so each one writes to its own element and the vector never
  // reallocates under them.
  std::vector<RPCResp> replies(kCallers);
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&, t] { ASSERT_TRUE(GetTelemetry(replies[t], Options())); });
  }
  for (auto& th : threads) th.join();
  std::multiset<int> seen;
  // The blank after the colon exists only in the indented reply; the spool files are written
  // without it.
  constexpr std::string_view kId = "\"id\": ";
  for (const auto& r : replies) {
    for (size_t at = r.JsonBytes.find(kId); at != std::string::npos; at = r.JsonBytes.find(kId, at + 1)) {
      // Eight characters are more than the longest id needs, and stoi stops at the first character
      // that is not a digit: "42" followed by a line feed and blanks gives 42.
      seen.insert(std::stoi(r.JsonBytes.substr(at + kId.size(), 8)));
    }
  }
  // The multiset counts repeats. 300 entries here and 300 distinct ones on the next line together
  // mean that no file was lost and none was delivered twice. How the files are shared out among
  // the callers is left open.
  EXPECT_EQ(seen.size(), size_t(kFiles));
  EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), size_t(kFiles));
  EXPECT_TRUE(Remaining().empty());
  EXPECT_EQ(Log().find("Error while removing"), std::string::npos);
}

}  // namespace
