#include "platform/https/pem.h"

#include <gtest/gtest.h>

namespace platform::https {
namespace {

// "hello" and "world" in base64.
constexpr std::string_view kHello = "aGVsbG8=";
constexpr std::string_view kWorld = "d29ybGQ=";

std::string block(std::string_view type, std::string_view b64, std::string_view headers = "",
                  std::string_view eol = "\n") {
  std::string s = "-----BEGIN " + std::string(type) + "-----" + std::string(eol);
  s += headers;
  s += std::string(b64) + std::string(eol) + "-----END " + std::string(type) + "-----" + std::string(eol);
  return s;
}

TEST(Pem, DecodesBlocksAndSkipsWhatIsNotOne) {
  struct Case {
    std::string name;
    std::string data;
    std::vector<std::string> types;
    std::vector<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"one block", block("CERTIFICATE", kHello), {"CERTIFICATE"}, {"hello"}},
      {"text around blocks", "intro text\n" + block("A", kHello) + "between\n" + block("B", kWorld) + "trailer",
       {"A", "B"}, {"hello", "world"}},
      {"CRLF line ends", block("CERTIFICATE", kHello, "", "\r\n"), {"CERTIFICATE"}, {"hello"}},
      {"base64 over several lines", block("X", "aGVs\nbG8="), {"X"}, {"hello"}},
      {"BEGIN not at a line start is no block", "xx-----BEGIN A-----\naGVsbG8=\n-----END A-----\n", {}, {}},
      {"bad base64 skipped, next block found", block("A", "!!!!") + block("B", kWorld), {"B"}, {"world"}},
      {"missing END skipped", "-----BEGIN A-----\naGVsbG8=\n" + block("B", kWorld), {"B"}, {"world"}},
      {"END of another type does not close", "-----BEGIN A-----\naGVsbG8=\n-----END B-----\n", {}, {}},
      {"type line without closing dashes", "-----BEGIN A\naGVsbG8=\n-----END A-----\n", {}, {}},
      {"no data", "", {}, {}},
      {"bare BEGIN marker with trailing blank", "-----BEGIN \n" + block("B", kWorld), {"B"}, {"world"}},
      {"bare BEGIN marker at the end", "-----BEGIN ", {}, {}},
      {"DER bytes only", std::string("\x30\x82\x01\x00", 4), {}, {}},
  };
  for (const auto& c : cases) {
    auto blocks = DecodeAllPem(c.data);
    std::vector<std::string> types, bytes;
    for (auto& b : blocks) {
      types.push_back(b.type);
      bytes.push_back(b.bytes);
    }
    EXPECT_EQ(types, c.types) << c.name;
    EXPECT_EQ(bytes, c.bytes) << c.name;
  }
}

TEST(Pem, ReportsHeaderLines) {
  std::string data = block("RSA PRIVATE KEY", kHello, "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n");
  auto blocks = DecodeAllPem(data);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].bytes, "hello");
  ASSERT_EQ(blocks[0].headers.size(), 2u);
  EXPECT_EQ(blocks[0].headers[0], (std::pair<std::string, std::string>{"Proc-Type", "4,ENCRYPTED"}));
  EXPECT_EQ(blocks[0].headers[1].first, "DEK-Info");
}

TEST(Pem, DecodePemMovesPastTheBlockOnly) {
  std::string data = "lead\n" + block("A", kHello) + "tail";
  std::string_view rest = data;
  auto first = DecodePem(rest);
  ASSERT_TRUE(first);
  EXPECT_EQ(rest, "tail");
  EXPECT_FALSE(DecodePem(rest));
  EXPECT_EQ(rest, "tail");
}

}  // namespace
}  // namespace platform::https
