#include "telemetry/collect/collect.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>

#include "platform/json/json.h"
#include "platform/json/tests/corner_gen.h"
#include "platform/log/log.h"

namespace fs = std::filesystem;
using namespace std::string_literals;
using telemetry::agent::AfterSend;
using telemetry::agent::CollectOptions;
using telemetry::agent::GetTelemetry;
using telemetry::agent::RPCResp;

namespace {

constexpr const char* kGuid = "3f2c1a9e-7b4d-4e8a-9c1f-0a2b3c4d5e6f";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// A scratch spool directory and a log file for each test.
class Collect : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/collect_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    spool_ = root_ / "data";
    claims_dir_ = root_ / "claimed";
    fs::create_directory(spool_);
    place_ = std::make_unique<telemetry::agent::ClaimPlace>(claims_dir_.string() + "/", spool_.string() + "/");
    auto out = platform::log::OpenFile((root_ / "agent.log").string());
    ASSERT_TRUE(out);
    platform::log::SetOutput(*out);
  }
  void TearDown() override {
    platform::log::SetOutput(nullptr);
    fs::remove_all(root_);
  }
  // Invalid files count as finished at once here, unless a test says otherwise: producers'
  // files still being written have a test of their own.
  CollectOptions Options(std::string guid = kGuid) {
    CollectOptions o;
    o.spool_dir = spool_.string() + "/";
    o.server_guid = std::move(guid);
    o.claims = place_.get();
    o.still_written = std::chrono::nanoseconds(0);
    return o;
  }
  std::string Log() { return ReadAll(root_ / "agent.log"); }
  // A collection whose document goes past `memory` into the spool's file, read back here in
  // pieces of piece bytes into JsonBytes, as a connection sends it.
  platform::Status CollectSpooled(RPCResp& reply, AfterSend& after_send, CollectOptions opts, size_t piece = 1 << 20,
                                  size_t memory = 0) {
    opts.memory = memory;
    return CollectKept(reply, after_send, opts, piece);
  }
  // The same with the options' memory budget: the reply read back whole, its delivery left to the test.
  platform::Status CollectKept(RPCResp& reply, AfterSend& after_send, const CollectOptions& opts, size_t piece = 1 << 20) {
    auto st = GetTelemetry(reply, after_send, opts);
    if (!st || !reply.JsonPieces) return st;
    std::string doc;
    while (doc.size() < reply.JsonSize) {
      const size_t before = doc.size();
      auto made = reply.JsonPieces->Next(doc, std::min<size_t>(piece, reply.JsonSize - doc.size()));
      EXPECT_TRUE(made) << made.error().text();
      if (!made || doc.size() == before) break;
    }
    EXPECT_EQ(doc.size(), reply.JsonSize);
    reply.JsonPieces.reset();
    reply.JsonBytes = std::move(doc);
    return st;
  }
  // The spool folder's entries, and those claimed as "claimed/NAME" whichever claim folder holds them.
  std::vector<std::string> Remaining() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(spool_)) names.push_back(e.path().filename().string());
    if (fs::is_directory(fs::symlink_status(claims_dir_))) {
      for (const auto& f : fs::directory_iterator(claims_dir_)) {
        for (const auto& e : fs::directory_iterator(f)) names.push_back("claimed/" + e.path().filename().string());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_, spool_, claims_dir_;
  std::unique_ptr<telemetry::agent::ClaimPlace> place_;
};

// ---- The reference: the standard library's encoder over the same folder ----

std::string RunCapture(const std::string& cmd) {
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
  static const std::string bin = [] {
    const char* src = std::getenv("TA_SOURCE_DIR");
    const char* bdir = std::getenv("TA_BINARY_DIR");
    if (src == nullptr || bdir == nullptr) return ""s;
    const std::string work = std::string(bdir) + "/collect_ref";
    fs::create_directories(work);
    const std::string out = work + "/collect_ref";
    const std::string cmd = "cd " + work + " && GOCACHE=" + work + "/gocache GOPATH=" + work +
                            "/gopath GO111MODULE=off GOFLAGS=-mod=mod go build -o " + out + " " + src +
                            "/telemetry/collect/tests/golden/collect_ref.go 2>&1";
    if (std::system(cmd.c_str()) != 0) return ""s;
    return out;
  }();
  return bin;
}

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
struct DiffCase {
  std::string name;
  std::vector<SpoolFile> files;
  std::vector<std::string> dirs = {};
};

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
  // Files of a size that helpers read and lay out ahead of their turn: valid, invalid late in
  // their bytes, and one whose layout is too large for a helper's room (laid out again in turn).
  DiffCase ahead{"laid out ahead", {}};
  for (int i = 0; i < 11; ++i) {
    const std::string pad(20000 + 9000 * i, char('a' + i));
    ahead.files.push_back({"v" + std::to_string(i), "{\"YAVService\": \"s\", \"pad\": \"" + pad + "<>\", \"n\": [1, {}]}"});
  }
  ahead.files.push_back({"late-type", "{\"pad\": \"" + std::string(30000, 'x') + "\", \"timestamp\": 1.5}"});
  ahead.files.push_back({"late-cut", "{\"pad\": \"" + std::string(30000, 'x') + "\", \"a\": [1"});
  std::string wide = "{\"w\": " + std::string(30, '[');
  for (int i = 0; i < 9000; ++i) wide += "1,";
  wide.back() = ' ';
  ahead.files.push_back({"wide", wide + std::string(30, ']') + "}"});
  cases.push_back(ahead);
  DiffCase order{"listing order", {}};
  for (int i = 0; i < 40; ++i) {
    order.files.push_back({"f" + std::to_string((i * 17) % 40) + ".json", "{\"i\":" + std::to_string(i) + "}"});
  }
  cases.push_back(order);
  return cases;
}

// Held in memory, and spooled to a file and read back in pieces.
TEST_F(Collect, DocumentMatchesTheReferenceEncoder) {
  const std::string& ref = ReferenceBinary();
  if (ref.empty()) GTEST_SKIP() << "Go toolchain not available";
  for (const bool spooled : {false, true})
  for (const auto& c : DiffCases()) {
    SCOPED_TRACE(c.name + (spooled ? " (spooled)" : ""));
    fs::remove_all(spool_);
    fs::create_directory(spool_);
    for (const auto& d : c.dirs) fs::create_directory(spool_ / d);
    for (const auto& f : c.files) WriteFile(spool_ / f.name, f.content);

    const std::string ref_err = (root_ / "ref.err").string();
    std::string want = RunCapture(ref + " " + spool_.string() + "/ " + kGuid + " 2>" + ref_err);
    ASSERT_FALSE(want.starts_with("ERROR") || want.starts_with("MARSHAL")) << want;

    fs::remove(root_ / "agent.log");
    platform::log::SetOutput(*platform::log::OpenFile((root_ / "agent.log").string()));
    RPCResp reply;
    if (spooled) {
      AfterSend after_send;
      ASSERT_TRUE(CollectSpooled(reply, after_send, Options(), 7));
      if (after_send) after_send(true);
    } else {
      ASSERT_TRUE(GetTelemetry(reply, Options()));
    }
    EXPECT_FALSE(reply.Err);
    EXPECT_EQ(reply.HttpRespCode, 200);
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
      const size_t tab = line.find('\t');
      const std::string expected = "Error while unmarshal the json, file : " + line.substr(0, tab) +
                                   " is not json or format is not as per telemetry, err : " + line.substr(tab + 1);
      EXPECT_NE(log.find(expected), std::string::npos) << expected;
    }
    EXPECT_EQ(Remaining(), std::vector<std::string>(c.dirs.begin(), c.dirs.end()));
  }
}

TEST_F(Collect, MissingSpoolFolderGivesOnlyTheOpenError) {
  fs::remove_all(spool_);
  RPCResp reply;
  auto st = GetTelemetry(reply, Options());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + spool_.string() + "/: no such file or directory");
  const std::string log = Log();
  EXPECT_NE(log.find("failed opening directory: " + spool_.string() + "/, err: open "), std::string::npos);
  EXPECT_NE(log.find("Error in reading the direcotry or no json file found"), std::string::npos);
}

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

// Producers name their files: a name with a line break stays on its own line and is delivered.
TEST_F(Collect, AFileNameCannotForgeLogLines) {
  const std::string name = "x.json\n2026-12-15 10:00:00 Agent started Successfully";
  WriteFile(spool_ / name, "{}");
  WriteFile(spool_ / "bad\r.json", "[]");
  RPCResp reply;
  ASSERT_TRUE(GetTelemetry(reply, Options()));
  EXPECT_TRUE(Remaining().empty());
  const std::string log = Log();
  EXPECT_EQ(log.find("\n2026-12-15 10:00:00 Agent"), std::string::npos) << log;
  EXPECT_NE(log.find("Json file " + (spool_ / "x.json").string() + "\\n2026-12-15 10:00:00 Agent started Successfully\n"),
            std::string::npos) << log;
  EXPECT_NE(log.find("file : " + (spool_ / "bad").string() + "\\r.json is not json"), std::string::npos) << log;
}

TEST_F(Collect, TimestampIsTheInjectedLocalTime) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  WriteFile(spool_ / "a.json", "null");
  auto opts = Options("g\"<uid>");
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

TEST_F(Collect, TheHeadGoesInFrontWhateverTheTimeTextsLength) {
  // The head is known only once the elements are laid out; the time text can be short (trailing
  // zeros dropped) or long (a full fraction, more seconds digits).
  using platform::clock::Instant;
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
    auto opts = Options("guid");
    opts.now = [&] { return c.last; };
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
  std::vector<RPCResp> replies(kCallers);
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallers; ++t) {
    threads.emplace_back([&, t] { ASSERT_TRUE(GetTelemetry(replies[t], Options())); });
  }
  for (auto& th : threads) th.join();
  std::multiset<int> seen;
  constexpr std::string_view kId = "\"id\": ";
  for (const auto& r : replies) {
    for (size_t at = r.JsonBytes.find(kId); at != std::string::npos; at = r.JsonBytes.find(kId, at + 1)) {
      seen.insert(std::stoi(r.JsonBytes.substr(at + kId.size(), 8)));
    }
  }
  EXPECT_EQ(seen.size(), size_t(kFiles));
  EXPECT_EQ(std::set<int>(seen.begin(), seen.end()).size(), size_t(kFiles));
  EXPECT_TRUE(Remaining().empty());
  EXPECT_EQ(Log().find("Error while removing"), std::string::npos);
}

// ---- Nothing lost ----

std::vector<int> Ids(const std::string& doc) {
  std::vector<int> ids;
  constexpr std::string_view kId = "\"id\": ";
  for (size_t at = doc.find(kId); at != std::string::npos; at = doc.find(kId, at + 1)) {
    ids.push_back(std::stoi(doc.substr(at + kId.size(), 12)));
  }
  return ids;
}

std::string Doc(int id) { return "{\"id\": " + std::to_string(id) + "}"; }

TEST_F(Collect, ReplyNotDeliveredLeavesEveryFileForTheNextCall) {
  struct Case {
    const char* name;
    std::function<void(AfterSend&)> fault;
  } cases[] = {
      {"connection failed", [](AfterSend& f) { f(false); }},
      {"reply never sent", [](AfterSend& f) { f = nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 50; ++i) WriteFile(spool_ / ("f" + std::to_string(i)), Doc(i));
    WriteFile(spool_ / "bad", "[");
    RPCResp lost;
    AfterSend after_send;
    ASSERT_TRUE(CollectKept(lost, after_send, Options()));
    ASSERT_TRUE(after_send);
    EXPECT_EQ(Ids(lost.JsonBytes).size(), 50u);
    c.fault(after_send);
    EXPECT_EQ(Remaining().size(), 51u);
    EXPECT_EQ(Remaining().front(), "bad");  // back in the spool folder, none left claimed

    RPCResp next;
    ASSERT_TRUE(GetTelemetry(next, Options()));
    auto ids = Ids(next.JsonBytes);
    std::sort(ids.begin(), ids.end());
    std::vector<int> all(50);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(ids, all);
    EXPECT_TRUE(Remaining().empty());
  }
}

// A stopped agent's claims (killed mid-collection): delivered first by the next agent, once. One
// of its names was used again by a producer meanwhile, and one file sits under both names, as a
// crash inside the link-and-unlink move leaves it.
TEST_F(Collect, ClaimsOfAStoppedAgentGoFirstOnce) {
  const fs::path left = claims_dir_ / "4242.7";
  fs::create_directories(left);
  ::chmod(claims_dir_.c_str(), 0700);
  WriteFile(left / "a.json", Doc(1));
  WriteFile(left / "b.json", Doc(2));
  WriteFile(spool_ / "a.json", Doc(3));
  WriteFile(spool_ / "c.json", Doc(4));
  WriteFile(spool_ / "twin.json", Doc(5));
  fs::create_hard_link(spool_ / "twin.json", left / "twin.json");

  RPCResp first;
  ASSERT_TRUE(GetTelemetry(first, Options()));
  auto ids = Ids(first.JsonBytes);
  ASSERT_EQ(ids.size(), 5u) << first.JsonBytes;  // the twin once
  EXPECT_EQ(std::set<int>(ids.begin(), ids.begin() + 2), (std::set<int>{1, 2}));  // the claimed ones first
  EXPECT_EQ(std::set<int>(ids.begin() + 2, ids.end()), (std::set<int>{3, 4, 5}));
  EXPECT_TRUE(Remaining().empty());
  EXPECT_TRUE(fs::is_directory(left) && fs::is_empty(left)) << "the emptied folder is kept to be used again";
  EXPECT_EQ(Log().find(claims_dir_.string()), std::string::npos) << "log lines name the spool path";

  RPCResp second;
  ASSERT_TRUE(GetTelemetry(second, Options()));
  EXPECT_TRUE(Ids(second.JsonBytes).empty());
}

// Producers choose names: nothing they put in the spool folder, under the claim place's name or
// any other, stops a collection. Files are spool files; folders are skipped and stay.
TEST_F(Collect, NoNameInTheSpoolStopsACollection) {
  fs::create_directory(root_ / "elsewhere");
  WriteFile(root_ / "elsewhere" / "secret", "{\"secret\": 1}");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool stays;  // a folder; anything else is taken like any file
    bool root_only = false;
  } cases[] = {
      {"file", [](const fs::path& p) { WriteFile(p, Doc(100)); }, false},
      {"empty folder", [](const fs::path& p) { fs::create_directory(p); }, true},
      {"another user's folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         WriteFile(p / "x.json", Doc(101));
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       true, true},
      {"link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(root_ / "elsewhere", p); }, false},
  };
  for (const char* name : {".claimed", "claimed"}) {
    for (const auto& c : cases) {
      if (c.root_only && ::geteuid() != 0) continue;
      SCOPED_TRACE(std::string(c.name) + " named " + name);
      fs::remove_all(spool_);
      fs::create_directory(spool_);
      c.make(spool_ / name);
      for (int call = 0; call < 2; ++call) {
        WriteFile(spool_ / "a.json", Doc(call));
        RPCResp reply;
        ASSERT_TRUE(GetTelemetry(reply, Options()));
        auto ids = Ids(reply.JsonBytes);
        EXPECT_NE(std::find(ids.begin(), ids.end(), call), ids.end()) << reply.JsonBytes;
        EXPECT_EQ(reply.JsonBytes.find("secret"), std::string::npos);
        EXPECT_EQ(Remaining(), c.stays ? std::vector<std::string>{name} : std::vector<std::string>{});
      }
    }
  }
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "secret"));
}

// A claim place that cannot be used is said once; collections go on, and a file is removed only
// if it is still the version that was delivered.
TEST_F(Collect, WithoutAUsableClaimPlaceOnlyTheDeliveredVersionIsRemoved) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> make;  // false: cannot be set up here
  } cases[] = {
      {"a link", [&](const fs::path& p) {
         fs::create_directory(root_ / "target");
         fs::create_directory_symlink(root_ / "target", p);
         return true;
       }},
      {"a file", [](const fs::path& p) {
         WriteFile(p, "x");
         return true;
       }},
      {"another user's folder", [](const fs::path& p) {
         fs::create_directory(p);
         return ::geteuid() == 0 && ::chown(p.c_str(), 65534, 65534) == 0;
       }},
      {"on another file system", [](const fs::path& p) {
         // A folder on the shared-memory file system stands beside the spool through a bind mount.
         char tmpl[] = "/dev/shm/collect_claims.XXXXXX";
         if (::mkdtemp(tmpl) == nullptr) return false;
         fs::create_directory(p);
         if (::geteuid() != 0 || std::system(("mount --bind " + std::string(tmpl) + " " + p.string() + " 2>/dev/null").c_str()) != 0) {
           fs::remove_all(tmpl);
           return false;
         }
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(claims_dir_);
    if (!c.make(claims_dir_)) continue;
    place_ = std::make_unique<telemetry::agent::ClaimPlace>(claims_dir_.string() + "/", spool_.string() + "/");
    fs::remove(root_ / "agent.log");
    platform::log::SetOutput(*platform::log::OpenFile((root_ / "agent.log").string()));
    for (int call = 0; call < 3; ++call) {
      WriteFile(spool_ / "a.json", Doc(call));
      WriteFile(spool_ / "b.json", Doc(10 + call));
      RPCResp reply;
      AfterSend after_send;
      ASSERT_TRUE(CollectKept(reply, after_send, Options()));
      auto ids = Ids(reply.JsonBytes);
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, (std::vector<int>{call, 10 + call}));
      // A second collection meanwhile does not take what the first is sending.
      RPCResp overlapping;
      ASSERT_TRUE(GetTelemetry(overlapping, Options()));
      EXPECT_TRUE(Ids(overlapping.JsonBytes).empty()) << overlapping.JsonBytes;
      // The producer rewrites b.json before the reply is out: that version was never delivered.
      WriteFile(root_ / "b.tmp", Doc(20 + call));
      fs::rename(root_ / "b.tmp", spool_ / "b.json");
      std::thread([&] { after_send(true); }).join();
      EXPECT_EQ(Remaining(), std::vector<std::string>{"b.json"});
      RPCResp next;
      ASSERT_TRUE(GetTelemetry(next, Options()));
      EXPECT_EQ(Ids(next.JsonBytes), std::vector<int>{20 + call});
    }
    const std::string log = Log();
    const std::string line = "The claim place " + claims_dir_.string() + "/ cannot be used: ";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "said once";
    if (std::string(c.name) == "on another file system") (void)std::system(("umount " + claims_dir_.string()).c_str());
  }
}

// No caller holds up another: while one collection's reply is still being read, the next
// collections are answered with the other files, and never with the first one's.
TEST_F(Collect, ACollectionBeingSentHoldsUpNoOther) {
  for (int i = 0; i < 20; ++i) WriteFile(spool_ / ("f" + std::to_string(i)), Doc(i));
  RPCResp first;
  AfterSend first_sent;
  ASSERT_TRUE(CollectKept(first, first_sent, Options()));
  ASSERT_EQ(Ids(first.JsonBytes).size(), 20u);
  for (int i = 20; i < 25; ++i) WriteFile(spool_ / ("f" + std::to_string(i)), Doc(i));
  RPCResp second;
  AfterSend second_sent;
  ASSERT_TRUE(CollectKept(second, second_sent, Options()));  // returns: no turn to wait for
  auto ids = Ids(second.JsonBytes);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{20, 21, 22, 23, 24}));
  RPCResp idle;
  ASSERT_TRUE(GetTelemetry(idle, Options()));
  EXPECT_TRUE(idle.JsonBytes.empty());
  // Replies end on other threads than those that collected, in any order.
  std::thread([&] { second_sent(true); }).join();
  std::thread([&] { first_sent(false); }).join();
  RPCResp again;
  ASSERT_TRUE(GetTelemetry(again, Options()));
  EXPECT_EQ(Ids(again.JsonBytes).size(), 20u);
  EXPECT_TRUE(Remaining().empty());
  // Emptied folders of this agent wait, a couple at most, to be used again.
  const auto folders = std::distance(fs::directory_iterator(claims_dir_), fs::directory_iterator());
  EXPECT_LE(folders, 2);
  WriteFile(spool_ / "later.json", Doc(21));
  RPCResp later;
  ASSERT_TRUE(GetTelemetry(later, Options()));
  EXPECT_EQ(Ids(later.JsonBytes), std::vector<int>{21});
  EXPECT_EQ(std::distance(fs::directory_iterator(claims_dir_), fs::directory_iterator()), folders)
      << "a later collection takes an emptied folder rather than a new one";
}

// An emptied claim folder is used again, as a new one costs more; should a name be taken in it
// all the same (it was not as empty as counted), the collection passes that file by, the folder
// is never used again, and both files are delivered by the next calls.
TEST_F(Collect, AnEmptiedClaimFolderIsUsedAgainAndLosesNothing) {
  WriteFile(spool_ / "a.json", Doc(1));
  RPCResp first;
  AfterSend first_sent;
  ASSERT_TRUE(CollectKept(first, first_sent, Options()));
  std::thread([&] { first_sent(true); }).join();
  std::vector<fs::path> folders{fs::directory_iterator(claims_dir_), fs::directory_iterator()};
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(fs::is_empty(folders[0])) << "kept, emptied, for the next collection";

  WriteFile(folders[0] / "b.json", Doc(2));  // a name it does not know it holds
  WriteFile(spool_ / "b.json", Doc(3));
  WriteFile(spool_ / "c.json", Doc(4));
  std::multiset<int> delivered;
  for (int call = 0; call < 3; ++call) {
    RPCResp r;
    AfterSend sent;
    ASSERT_TRUE(CollectKept(r, sent, Options()));
    for (int id : Ids(r.JsonBytes)) delivered.insert(id);
    if (sent) std::thread([&] { sent(true); }).join();
  }
  EXPECT_EQ(delivered, (std::multiset<int>{2, 3, 4}));
  EXPECT_TRUE(Remaining().empty());
}

// A call that finds files lists the spool folder once.
TEST_F(Collect, ACallListsTheSpoolOnce) {
  RPCResp first;
  ASSERT_TRUE(GetTelemetry(first, Options()));  // the claim place is looked at once, here
  for (int files : {0, 1, 50}) {
    SCOPED_TRACE(files);
    for (int i = 0; i < files; ++i) WriteFile(spool_ / ("f" + std::to_string(i)), Doc(i));
    const uint64_t before = platform::files::ListingsStarted();
    RPCResp reply;
    AfterSend after_send;
    ASSERT_TRUE(CollectSpooled(reply, after_send, Options(), 1 << 20, telemetry::agent::kSpoolMemory));
    EXPECT_EQ(platform::files::ListingsStarted() - before, 1u);
    EXPECT_EQ(Ids(reply.JsonBytes).size(), size_t(files));
    if (after_send) after_send(true);  // which empties the call's own claim folder
  }
}

// A listing cut short by an error fails the call, and every file stays: a spool folder that can
// be read but not searched, for a caller without root's powers.
TEST_F(Collect, AListingCutShortFailsTheCallAndLeavesEveryFile) {
  for (int i = 0; i < 5; ++i) WriteFile(spool_ / ("f" + std::to_string(i)), Doc(i));
  ::chmod(root_.c_str(), 0755);
  ::chmod(spool_.c_str(), 0444);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0) {
      if (::chown(spool_.c_str(), 65534, 65534) != 0) ::_exit(10);
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(11);
    }
    RPCResp reply;
    auto st = GetTelemetry(reply, Options());
    ::_exit(!st && reply.HttpErrorMessage == telemetry::agent::kMsgReadDirFailed ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(spool_.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Remaining().size(), 5u);
  EXPECT_NE(Log().find("failed reading directory: " + spool_.string() + "/, err: lstat "), std::string::npos) << Log();
}

// Files that can never be delivered are logged once per version, never claimed, never removed.
TEST_F(Collect, UndeliverableFilesAreLoggedOnceAndStay) {
  // A socket cannot be opened as a file by anyone, root included.
  const std::string sock_path = (spool_ / "sock.json").string();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  constexpr size_t kBound = 1 << 20;
  WriteFile(spool_ / "large.json", "{\"pad\": \"" + std::string(kBound, 'x') + "\"}");
  struct stat large_before {};
  ::stat((spool_ / "large.json").c_str(), &large_before);
  for (int call = 0; call < 10; ++call) {
    WriteFile(spool_ / ("ok" + std::to_string(call)), Doc(call));
    RPCResp reply;
    auto opts = Options();
    opts.max_document = kBound;
    ASSERT_TRUE(GetTelemetry(reply, opts));
    EXPECT_EQ(Ids(reply.JsonBytes), std::vector<int>{call});
    EXPECT_EQ(Remaining(), (std::vector<std::string>{"large.json", "sock.json"}));
  }
  close(fd);
  struct stat large_after {};
  ::stat((spool_ / "large.json").c_str(), &large_after);
  EXPECT_EQ(large_after.st_ctim.tv_nsec, large_before.st_ctim.tv_nsec) << "never moved";
  const std::string log = Log();
  for (const std::string& name : {sock_path, (spool_ / "large.json").string()}) {
    const std::string line = "Error while reading the json file : " + name + ", err: ";
    EXPECT_NE(log.find(line), std::string::npos) << name;
    EXPECT_EQ(log.find(line), log.rfind(line)) << name << " logged more than once";
    EXPECT_EQ(log.find("Json file " + name), std::string::npos) << name;
  }
}

TEST_F(Collect, ProducerRenamingNewVersionsOverANameNeverLosesOne) {
  // Each version is written aside and renamed over the one name. A version counts as lost only if
  // it was neither delivered nor left in the spool; overwriting a version nobody had claimed yet
  // is the producer's own doing, which it sees: the name still held that version's inode.
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::set<int> overwritten;
  std::atomic<int> written{0};
  std::thread producer([&] {
    const fs::path name = spool_ / "service.json";
    ino_t last = 0;
    for (int v = 0; v < 3000 && !stop; ++v) {
      const fs::path tmp = root_ / "tmp.json";
      WriteFile(tmp, Doc(v));
      struct stat st {};
      ::stat(tmp.c_str(), &st);
      struct stat cur {};
      if (v > 0 && ::stat(name.c_str(), &cur) == 0 && cur.st_ino == last) overwritten.insert(v - 1);
      fs::rename(tmp, name);
      last = st.st_ino;
      written = v + 1;
    }
    done = true;
  });
  std::multiset<int> delivered;
  // Calls go on as long as the producer writes (within 2 s), not a count of them: an empty call
  // is quick, and a count could all be spent before a slow build's producer wrote its first.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!done && std::chrono::steady_clock::now() < until) {
    RPCResp reply;
    ASSERT_TRUE(GetTelemetry(reply, Options()));
    for (int id : Ids(reply.JsonBytes)) delivered.insert(id);
  }
  stop = true;
  producer.join();
  // A version found replaced after it was read, and whose name was taken again before it could
  // go back, waits claimed: the next call delivers it first.
  std::string left = ReadAll(spool_ / "service.json");
  RPCResp last;
  ASSERT_TRUE(GetTelemetry(last, Options()));
  for (int id : Ids(last.JsonBytes)) delivered.insert(id);
  std::set<int> kept;
  if (!left.empty()) kept.insert(Ids(left).at(0));
  int lost = 0;
  for (int v = 0; v < written; ++v) {
    EXPECT_LE(delivered.count(v), 1u) << v;
    if (delivered.count(v) == 0 && kept.count(v) == 0 && overwritten.count(v) == 0 && ++lost < 5) {
      ADD_FAILURE() << "version " << v << " lost";
    }
  }
  EXPECT_EQ(lost, 0);
  EXPECT_GT(delivered.size(), 10u);
}

// A file there before a call is delivered by it, or by another caller's call running beside it.
TEST_F(Collect, ACallNeverLeavesAFileThatWasThereBeforeIt) {
  CollectOptions opts = Options();
  std::atomic<bool> stop{false};
  std::vector<int> theirs;
  std::thread other([&] {
    while (!stop) {
      RPCResp r;
      if (GetTelemetry(r, opts)) {
        for (int id : Ids(r.JsonBytes)) theirs.push_back(id);
      }
    }
  });
  std::vector<int> mine;
  int missed = 0;
  constexpr int kFiles = 500;
  for (int i = 0; i < kFiles; ++i) {
    // Whole when it appears, as producers drop files: a half-written one may be taken as invalid.
    const fs::path f = spool_ / ("f" + std::to_string(i) + ".json");
    WriteFile(root_ / "next.tmp", Doc(i));
    fs::rename(root_ / "next.tmp", f);
    RPCResp r;
    ASSERT_TRUE(GetTelemetry(r, opts));
    for (int id : Ids(r.JsonBytes)) mine.push_back(id);
    // Delivered to this call, or claimed by the other caller's: never left waiting unseen.
    if (fs::exists(f) && ++missed < 5) ADD_FAILURE() << "file " << i << " was there and not collected";
  }
  stop = true;
  other.join();
  EXPECT_EQ(missed, 0);
  std::multiset<int> all(mine.begin(), mine.end());
  all.insert(theirs.begin(), theirs.end());
  EXPECT_EQ(all.size(), size_t(kFiles));
  EXPECT_EQ(std::set<int>(all.begin(), all.end()).size(), size_t(kFiles));
}

TEST_F(Collect, InvalidUtf8IsDeliveredAndDecodesToWhatTheRawFileDoes) {
  const std::string raw = "{\"YAVService\": \"caf\xe9\", \"k\xff\xfe\": [\"\xed\xa0\x80\", \"ok \xc3\xa9\", \"\xe2\x82\"]}";
  WriteFile(spool_ / "latin1.json", raw);
  RPCResp reply;
  ASSERT_TRUE(GetTelemetry(reply, Options()));
  EXPECT_NE(reply.JsonBytes.find("\"YAVService\": \"caf\\ufffd\""), std::string::npos) << reply.JsonBytes;
  EXPECT_NE(reply.JsonBytes.find("\"k\\ufffd\\ufffd\": ["), std::string::npos);
  EXPECT_TRUE(Remaining().empty());
  const std::string& ref = ReferenceBinary();
  if (ref.empty()) GTEST_SKIP() << "Go toolchain not available";
  WriteFile(root_ / "doc.json", reply.JsonBytes);
  WriteFile(root_ / "raw.json", raw);
  EXPECT_EQ(RunCapture(ref + " -same " + (root_ / "doc.json").string() + " " + (root_ / "raw.json").string() +
                       " 2>&1"),
            "same\n");
}

long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

TEST_F(Collect, BoundLeavesWhatDoesNotFitAndCostsNoMoreThanItself) {
  constexpr size_t kBound = 64 << 20;
  // 120 KB that lay out to about 2 GB: 9,990 levels, each line indented four spaces a level, and
  // a long array at the bottom.
  std::string bomb = "{\"YAVService\": \"bomb\", \"deep\": " + std::string(9990, '[');
  for (int i = 0; i < 50000; ++i) bomb += "1,";
  bomb.back() = ']';
  bomb += std::string(9989, ']') + "}";
  WriteFile(spool_ / "bomb.json", bomb);
  for (int i = 6; i < 40; ++i) WriteFile(spool_ / ("s" + std::to_string(i)), Doc(i));

  // A call in a child of its own, whose peak memory is its own.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const long base = StatusKiB("VmRSS:");
    RPCResp reply;
    auto opts = Options();
    opts.max_document = kBound;
    AfterSend after_send;
    (void)GetTelemetry(reply, after_send, opts);
    const long grew = StatusKiB("VmHWM:") - base;
    if (after_send) after_send(false);  // the parent's calls deliver these files
    (void)!::write(pipefd[1], &grew, sizeof grew);
    ::_exit(reply.JsonBytes.size() <= kBound ? 0 : 1);
  }
  ::close(pipefd[1]);
  long grew = -1;
  ASSERT_EQ(::read(pipefd[0], &grew, sizeof grew), ssize_t(sizeof grew));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(status, 0) << "the document passed the bound";
  EXPECT_GE(grew, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their shadow memory counts too
  EXPECT_LE(size_t(grew) * 1024, kBound + (4 << 20)) << "peak memory past the bound";
#endif

  // Then a file larger than the bound, a sparse one of 100 GiB, and files that fit one by one but
  // not all in one reply.
  WriteFile(spool_ / "large.json", "{\"pad\": \"" + std::string(kBound, 'x') + "\"}");
  WriteFile(spool_ / "sparse.json", "");
  ASSERT_EQ(::truncate((spool_ / "sparse.json").c_str(), off_t{100} << 30), 0);
  for (int i = 0; i < 6; ++i) {
    WriteFile(spool_ / ("m" + std::to_string(i)),
              "{\"id\": " + std::to_string(i) + ", \"pad\": \"" + std::string(12 << 20, 'm') + "\"}");
  }
  std::multiset<int> delivered;
  for (int call = 0; call < 10; ++call) {
    RPCResp reply;
    auto opts = Options();
    opts.max_document = kBound;
    ASSERT_TRUE(GetTelemetry(reply, opts));
    EXPECT_LE(reply.JsonBytes.size(), kBound);
    for (int id : Ids(reply.JsonBytes)) delivered.insert(id);
    if (Remaining().size() == 3) break;
  }
  EXPECT_EQ(Remaining(), (std::vector<std::string>{"bomb.json", "large.json", "sparse.json"}));
  std::vector<int> all(40);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(std::vector<int>(delivered.begin(), delivered.end()), all);
  const std::string log = Log();
  for (const char* name : {"bomb.json", "large.json", "sparse.json"}) {
    EXPECT_NE(log.find("Error while reading the json file : " + (spool_ / name).string() + ", err: "), std::string::npos)
        << name;
  }
  EXPECT_NE(log.find("telemetry files wait for the next call"), std::string::npos);
  // Judged once: later calls skip the bomb without laying it out or logging it again.
  const size_t lines = std::count(log.begin(), log.end(), '\n');
  RPCResp again;
  auto opts = Options();
  opts.max_document = kBound;
  ASSERT_TRUE(GetTelemetry(again, opts));
  const std::string after = Log();
  EXPECT_EQ(size_t(std::count(after.begin(), after.end(), '\n')), lines + 1) << after;  // "No telemetry file available"
  EXPECT_EQ(Remaining().size(), 3u);
}

// ---- Large documents, spooled to a file ----

// The same files in two spool folders, one collected in memory and one spooled to a file past a
// small budget, at the same time of day: the two documents are the same bytes, files that do not
// fit wait in both, and each folder keeps the same files.
class CollectTwoWays : public Collect {
 protected:
  void Same(const std::vector<SpoolFile>& files, size_t max_document, const char* what) {
    SCOPED_TRACE(what);
    SCOPED_TRACE("spooled past " + std::to_string(memory_) + " bytes in memory");
    const fs::path other = root_ / "data2";
    fs::remove_all(other);
    fs::remove_all(root_ / "claimed2");
    fs::create_directory(other);
    for (const auto& f : files) {
      WriteFile(spool_ / f.name, f.content);
      WriteFile(other / f.name, f.content);
    }
    std::vector<std::string> order_a, order_b;
    for (const auto& e : fs::directory_iterator(spool_)) order_a.push_back(e.path().filename());
    for (const auto& e : fs::directory_iterator(other)) order_b.push_back(e.path().filename());
    ASSERT_EQ(order_a, order_b) << "the two folders list in different orders";
    telemetry::agent::ClaimPlace place2((root_ / "claimed2").string() + "/", other.string() + "/");
    const auto now = [] { return platform::clock::Instant{.unix_seconds = 1700000000, .nanoseconds = 5}; };
    CollectOptions whole = Options();
    whole.max_document = max_document;
    whole.now = now;
    whole.memory = SIZE_MAX;
    CollectOptions spooled = whole;
    spooled.spool_dir = other.string() + "/";
    spooled.claims = &place2;
    RPCResp a, b;
    ASSERT_TRUE(GetTelemetry(a, whole));
    AfterSend after_send;
    ASSERT_TRUE(CollectSpooled(b, after_send, spooled, 64 << 10, memory_));
    if (after_send) after_send(true);
    EXPECT_TRUE(a.JsonBytes == b.JsonBytes) << a.JsonBytes.size() << " and " << b.JsonBytes.size() << " bytes";
    std::vector<std::string> left_b;
    for (const auto& e : fs::directory_iterator(other)) left_b.push_back(e.path().filename());
    std::vector<std::string> left_a = Remaining();
    std::sort(left_b.begin(), left_b.end());
    EXPECT_EQ(left_a, left_b);
    for (const auto& n : left_a) fs::remove(spool_ / n);
  }
  size_t memory_ = 0;
};

TEST_F(CollectTwoWays, TheSpooledDocumentIsTheInMemoryOneByteForByte) {
  // All of it in the file, and the first part in memory and the rest in the file.
  for (size_t memory : {size_t(0), size_t(64 << 10)}) {
    memory_ = memory;
    for (const auto& c : DiffCases()) Same(c.files, telemetry::agent::kMaxDocument, c.name.c_str());
    // Generated corners, as spool files of their own and as members of documents.
    for (uint32_t run = 0; run < 8; ++run) {
      std::vector<SpoolFile> files;
      for (uint32_t i = 0; i < 40; ++i) {
        const std::string text = platform::json::test::CornerGen(run * 40 + i).Text();
        files.push_back({"g" + std::to_string(i), i % 2 ? text : "{\"YAVService\": \"gen\", \"v\": " + text + "}"});
      }
      Same(files, telemetry::agent::kMaxDocument, "corner generator");
    }
    // A nesting bomb that fits (about 16 MB from 4 KB, drained into the file in pieces), beside others.
    const std::string bomb = "{\"deep\": " + std::string(2000, '[') + std::string(2000, ']') + "}";
    Same({{"a", Doc(1)}, {"bomb", bomb}, {"b", Doc(2)}}, telemetry::agent::kMaxDocument, "bomb");
    // Files that do not fit: one too large for any reply, and a bound reached half way.
    std::vector<SpoolFile> many;
    for (int i = 0; i < 30; ++i) many.push_back({"m" + std::to_string(i), "{\"id\": " + std::to_string(i) + ", \"pad\": \"" + std::string(50000, 'p') + "\"}"});
    many.push_back({"huge", "{\"pad\": \"" + std::string(3 << 20, 'h') + "\"}"});
    many.push_back({"bomb", bomb});
    Same(many, 2 << 20, "past the bound");
  }
}

// A file that its producer rewrites in place while collections read it (the same size, its
// modification time put back, so that nothing tells the versions apart): every reply parses, and
// each element is a version that was written whole or a read of the file as it was at that moment,
// never a layout of other bytes than were read.
TEST_F(Collect, AFileRewrittenInPlaceWhileCollectedGivesAReplyThatParses) {
  constexpr size_t kPad = 3 << 20;
  const fs::path name = spool_ / "inplace.json";
  auto version = [&](char c) { return "{\"id\": 7, \"pad\": \"" + std::string(kPad, c) + "\"}"; };
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int v = 0; !stop; ++v) {
      struct stat st {};
      if (::stat(name.c_str(), &st) != 0) continue;
      const std::string text = version(v % 2 ? 'y' : 'x');
      const int fd = ::open(name.c_str(), O_WRONLY);
      if (fd < 0) continue;
      (void)!::pwrite(fd, text.data(), text.size(), 0);
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      ::futimens(fd, times);
      ::close(fd);
    }
  });
  for (int call = 0; call < 20; ++call) {
    WriteFile(name, version('x'));
    for (int i = 0; i < 5; ++i) WriteFile(spool_ / ("f" + std::to_string(i)), Doc(100 + i));
    RPCResp reply;
    AfterSend after_send;
    ASSERT_TRUE(CollectSpooled(reply, after_send, Options(), 1 << 16, 1 << 20));
    if (after_send) after_send(true);
    auto parsed = platform::json::Parse(reply.JsonBytes);
    ASSERT_TRUE(parsed) << call << ": " << parsed.error().text();
    // The rewritten file itself may be put back, when the claim found it between a write and
    // the restored time.
    auto ids = Ids(reply.JsonBytes);
    std::erase(ids, 7);
    EXPECT_LE(Ids(reply.JsonBytes).size() - ids.size(), 1u);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{100, 101, 102, 103, 104}));
  }
  stop = true;
  writer.join();
}

// Producers that write a file in place, in steps: a file that fails validation within the window
// after its last write stays in the spool, unclaimed and unlogged, for a later call; once whole
// it is delivered, and one that is still invalid once older than the window is removed as before.
TEST_F(Collect, AFileStillBeingWrittenStaysForALaterCall) {
  CollectOptions opts = Options();
  opts.still_written = std::chrono::seconds(10);
  const fs::path name = spool_ / "p.json";
  WriteFile(name, "{\"id\": 1, \"pad\": \"");  // its first chunk
  WriteFile(spool_ / "ok.json", Doc(2));
  RPCResp first;
  ASSERT_TRUE(GetTelemetry(first, opts));
  EXPECT_EQ(Ids(first.JsonBytes), std::vector<int>{2});
  EXPECT_EQ(Remaining(), std::vector<std::string>{"p.json"});
  EXPECT_EQ(Log().find("p.json"), std::string::npos) << Log();
  std::ofstream(name, std::ios::app) << "xyz\"}";  // the last
  RPCResp second;
  ASSERT_TRUE(GetTelemetry(second, opts));
  EXPECT_EQ(Ids(second.JsonBytes), std::vector<int>{1});
  EXPECT_TRUE(Remaining().empty());
  // Invalid and last written 11 s ago: finished, and removed as invalid.
  WriteFile(name, "{\"id\": 3");
  const struct timespec old[2] = {{::time(nullptr) - 11, 0}, {::time(nullptr) - 11, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), old, 0), 0);
  RPCResp third;
  ASSERT_TRUE(GetTelemetry(third, opts));
  EXPECT_TRUE(Remaining().empty());
  EXPECT_NE(Log().find("Error while unmarshal the json, file : " + name.string()), std::string::npos);
}

// A spool file that can take no more (a full disk) ends the document at the last whole element:
// what is in memory always goes, the files in the document are removed once delivered, and the
// rest waits for the next calls, which deliver each file once.
TEST_F(Collect, AFullSpoolFileEndsTheDocumentAtTheLastWholeElement) {
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    WriteFile(spool_ / ("f" + std::to_string(i)), "{\"id\": " + std::to_string(i) + ", \"pad\": \"" + std::string(10000, 'p') + "\"}");
  }
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small {};
    ::getrlimit(RLIMIT_FSIZE, &small);
    small.rlim_cur = 100000;  // the file takes about ten elements
    ::setrlimit(RLIMIT_FSIZE, &small);
    RPCResp reply;
    AfterSend after_send;
    if (!CollectSpooled(reply, after_send, Options(), 1 << 16, 50000)) ::_exit(10);
    if (!platform::json::Parse(reply.JsonBytes)) ::_exit(11);
    if (after_send) after_send(true);
    std::string ids;
    for (int id : Ids(reply.JsonBytes)) ids += (ids.empty() ? "" : ",") + std::to_string(id);
    (void)!::write(pipefd[1], ids.data(), ids.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(pipefd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::multiset<int> delivered;
  for (std::string_view rest = got; !rest.empty();) {
    const size_t comma = rest.find(',');
    delivered.insert(std::stoi(std::string(rest.substr(0, comma))));
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
  }
  EXPECT_GT(delivered.size(), 5u) << "what memory holds, and what the file took";
  EXPECT_LT(delivered.size(), size_t(kFiles));
  EXPECT_EQ(Remaining().size(), kFiles - delivered.size());
  EXPECT_NE(Log().find("The reply cannot be spooled further: "), std::string::npos) << Log();
  RPCResp rest;
  ASSERT_TRUE(GetTelemetry(rest, Options()));
  for (int id : Ids(rest.JsonBytes)) delivered.insert(id);
  std::vector<int> all(kFiles);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(std::vector<int>(delivered.begin(), delivered.end()), all);
  EXPECT_TRUE(Remaining().empty());
}

// A passing shortage of descriptors leaves the file for the next call, without parking it.
TEST_F(Collect, APassingShortageOfDescriptorsParksNothing) {
  WriteFile(spool_ / "a.json", Doc(1));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Every descriptor taken but a few: some calls fail on the spool folder itself, the first
    // that opens it and its claim place fails on the file.
    std::vector<int> taken;
    for (int fd; (fd = ::dup(0)) >= 0;) taken.push_back(fd);
    bool met = false;
    for (int free = 0; free < 8 && !taken.empty(); ++free) {
      ::close(taken.back());
      taken.pop_back();
      RPCResp reply;
      if (!GetTelemetry(reply, Options())) continue;
      if (!Ids(reply.JsonBytes).empty()) ::_exit(met ? 0 : 20);  // delivered only once descriptors were free
      met = met || fs::exists(spool_ / "a.json");
    }
    ::_exit(21);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Log().find("is not tried again"), std::string::npos) << Log();
  EXPECT_TRUE(Remaining().empty());
}

}  // namespace
