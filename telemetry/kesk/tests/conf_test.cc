/*
 * Tests the parts of discovery that need neither a directory nor a credential tool: reading the
 * configuration file, turning its FDN into LDAP form, and telling a missing attribute from other
 * errors. The reader's cases go through a real file, since GetServerCxt takes a path, and compare
 * the name and FDN it builds, or the error text. The FDN and error cases call their functions on
 * values in memory and share no state with the file cases.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "telemetry/kesk/discover.h"

namespace tk = telemetry::kesk;

namespace {

// The folder's name holds the process id and the test's name, so test processes running side by
// side do not overwrite each other's files.
class ConfFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kesk_conf_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Every call writes the same path, so a case replaces the file of the one before it. Binary mode
  // keeps line ends as given, and the temporary stream closes at the end of its statement, so the
  // content is written out before the path is returned.
  std::string write(const std::string& content) {
    auto path = (dir_ / "vtq.conf").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(ConfFile, GetServerCxtReadsKeysByteForByte) {
  struct Case {
    std::string why;
    std::string content;
    std::string name;  // empty: the missing-keys error
    std::string fdn;
  };
  const std::string ctx = "vtq.server-context=OU=sales.O=corp\nbase.tree-name=CORP-TREE\n";
  // The name ends at the second "=" of its line, while context and tree run to the line's end:
  // SRV1=x gives SRV1, but OU=a=b stays whole. In the last case one line names all three keys, so
  // each value starts after that line's first "=", and the name alone loses the closing "=X".
  const std::vector<Case> cases = {
      {"plain", "vtq.server-name=SRV1\n" + ctx, "SRV1", ".CN=SRV1.OU=sales.O=corp.T=CORP-TREE."},
      {"no final newline", "vtq.server-name=SRV1\nvtq.server-context=O=corp\nbase.tree-name=T", "SRV1",
       ".CN=SRV1.O=corp.T=T."},
      {"CRLF line ends", "vtq.server-name=SRV1\r\nvtq.server-context=O=corp\r\nbase.tree-name=T\r\n", "SRV1",
       ".CN=SRV1.O=corp.T=T."},
      {"name stops at the second =, context keeps it", "vtq.server-name=SRV1=x\nvtq.server-context=OU=a=b\n"
       "base.tree-name=T=U\n", "SRV1", ".CN=SRV1.OU=a=b.T=T=U."},
      {"blanks kept", "vtq.server-name = SRV1\n" + ctx, " SRV1", ".CN= SRV1.OU=sales.O=corp.T=CORP-TREE."},
      {"key anywhere in a line, comments too", "#vtq.server-name=OLD\n" + ctx, "OLD",
       ".CN=OLD.OU=sales.O=corp.T=CORP-TREE."},
      {"longer key names match", "vtq.server-name-old=X\n" + ctx, "X", ".CN=X.OU=sales.O=corp.T=CORP-TREE."},
      {"last line wins", "vtq.server-name=A\nvtq.server-name=B\n" + ctx, "B", ".CN=B.OU=sales.O=corp.T=CORP-TREE."},
      {"a name line without = changes nothing", "vtq.server-name=A\nvtq.server-name\n" + ctx, "A",
       ".CN=A.OU=sales.O=corp.T=CORP-TREE."},
      {"an empty last value erases an earlier one", "vtq.server-name=A\nvtq.server-name=\n" + ctx, "", ""},
      {"missing tree", "vtq.server-name=A\nvtq.server-context=O=corp\n", "", ""},
      {"missing context", "vtq.server-name=A\nbase.tree-name=T\n", "", ""},
      {"empty file", "", "", ""},
      {"one line feeds several keys", "vtq.server-name=N;vtq.server-context;base.tree-name=X\n",
       "N;vtq.server-context;base.tree-name",
       ".CN=N;vtq.server-context;base.tree-name.N;vtq.server-context;base.tree-name=X"
       ".T=N;vtq.server-context;base.tree-name=X."},
  };
  for (const auto& c : cases) {
    auto got = tk::GetServerCxt(write(c.content));
    if (c.name.empty()) {
      ASSERT_FALSE(got) << c.why;
      EXPECT_EQ(got.error().text(), tk::kMissingKeysError) << c.why;
      continue;
    }
    ASSERT_TRUE(got) << c.why << ": " << got.error().text();
    EXPECT_EQ(got->serverName, c.name) << c.why;
    EXPECT_EQ(got->fdn, c.fdn) << c.why;
  }
}

TEST_F(ConfFile, GetServerCxtPassesReadErrorsOn) {
  auto missing = tk::GetServerCxt((dir_ / "absent.conf").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + (dir_ / "absent.conf").string() + ": no such file or directory");

  // The long line comes after the three keys, so the file would be complete without it. Its
  // newline does not count towards the limit: 65535 bytes pass and 65536 fail.
  const std::string keys = "vtq.server-name=SRV1\nvtq.server-context=O=corp\nbase.tree-name=T\n";
  auto at_limit = tk::GetServerCxt(write(keys + std::string(65535, 'x') + "\n"));
  EXPECT_TRUE(at_limit) << at_limit.error().text();
  // What earlier lines gave is dropped once a line is too long.
  auto over = tk::GetServerCxt(write(keys + std::string(65536, 'x') + "\n"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "bufio.Scanner: token too long");
}

TEST(Fdn, LdapFormatFollowsTheWorkedExamples) {
  struct Case {
    std::string fdn;
    std::string ldap;
  };
  // The byte at 0 belongs to no component, text after the last separating dot is ignored, and the
  // last closed component is dropped unless it is the only one: .CN=a.O=b.T=c.rest loses rest and
  // T=c, while .O=corp. keeps O=corp. A backslash stops a dot from separating, but two in a row
  // escape each other, so the dot after them separates.
  const std::vector<Case> cases = {
      {".CN=SRV1.OU=sales.O=corp.T=CORP-TREE.", "CN=SRV1,OU=sales,O=corp"},
      {".CN=SRV1.O=corp.T=CORP-TREE.", "CN=SRV1,O=corp"},
      {".CN=srv\\.one.O=corp.T=T1.", "CN=srv\\.one,O=corp"},
      {".CN=srv\\\\.O=corp.T=T1.", "CN=srv\\\\,O=corp"},
      {".CN=SRV1.O=corp.T=MY.TREE.", "CN=SRV1,O=corp,T=MY"},
      {".CN=SRV1..O=corp.T=T1.", "CN=SRV1,,O=corp"},
      {".CN=a.O=b.T=c.rest", "CN=a,O=b"},
      {".O=corp.", "O=corp"},
      {"CN=SRV1", ""},
      {".", ""},
      {"..", ""},               // one empty component, kept
      {"\\.CN=a.T=b.", ".CN=a"},  // the byte at 0 is no part, yet escapes the dot at 1
      {"x\\.a.b.", "\\.a"},     // a dot at 1 after a backslash at 0 is escaped
  };
  for (const auto& c : cases) {
    auto got = tk::GetFdnLdapFormat(c.fdn);
    ASSERT_TRUE(got) << c.fdn;
    EXPECT_EQ(*got, c.ldap) << c.fdn;
  }
  auto empty = tk::GetFdnLdapFormat("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "FDN is empty");
  // Both "." and ".." join to empty text, so the count is what shows that ".." holds one empty
  // component.
  EXPECT_EQ(tk::SplitFDN("..").size(), 1u);
  EXPECT_TRUE(tk::SplitFDN("").empty());
}

TEST(AttributeNotFound, IsToldApartByKindAndKeepsItsRecord) {
  tk::AttributeNotFoundError record{.ctx = "OU=sales,O=corp", .attribute = "telemetry-server-info"};
  auto error = record.ToError();
  EXPECT_EQ(error.text(), "Attribute telemetry-server-info not found, ctx OU=sales,O=corp");
  EXPECT_TRUE(tk::IsAttributeNotFound(error));
  auto back = tk::AsAttributeNotFound(error);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ctx, record.ctx);
  EXPECT_EQ(back->attribute, record.attribute);

  // The same text without the kind is any other error.
  platform::Error lookalike(error.text());
  EXPECT_FALSE(tk::IsAttributeNotFound(lookalike));
  EXPECT_FALSE(tk::AsAttributeNotFound(lookalike));
}

}  // namespace
