/*
 * Checks the registration messages through tables of exact texts: the request's JSON and log form,
 * and which answer bodies decode.
 */
#include "telemetry/shared/model/register_agent.h"

#include <gtest/gtest.h>

namespace telemetry::model {
namespace {

TEST(RegisterAgentReq, MarshalsCompactInKeyOrderWithEscapes) {
  struct Case {
    RegisterAgentReq req;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{"SRV1", "srv1.corp.test:8000", "0f8fad5b-d9cb-469f-a165-70867728950e"},
       R"({"name":"SRV1","host":"srv1.corp.test:8000","guid":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
      {{"", ":", ""}, R"({"name":"","host":":","guid":""})"},
      {{"a<b>&c", "q\"b\\", "t\tn\n\x01"}, R"({"name":"a\u003cb\u003e\u0026c","host":"q\"b\\","guid":"t\tn\n\u0001"})"},
      {{"\xe2\x80\xa8", "\xff", "\xc3\xa9"}, "{\"name\":\"\\u2028\",\"host\":\"\\ufffd\",\"guid\":\"\xc3\xa9\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.req), c.json);
}

TEST(RegisterAgentReq, PrintsWithFieldNames) {
  EXPECT_EQ(FormatPlusV({"n", "h:1", "g"}), "{Name:n Host:h:1 GUID:g}");
  EXPECT_EQ(FormatPlusV({}), "{Name: Host: GUID:}");
}

TEST(RegisterAgentResp, DecodesLenientlyAndRejectsWrongTypes) {
  struct Case {
    std::string body;
    bool ok;
    std::string optIn;
  };
  // When keys differ only in case, the later one wins: "a" then "b" gives "b".
  const std::vector<Case> cases = {
      {R"({"opt-in":"no"})", true, "no"},
      {R"({"OPT-IN":"yes"})", true, "yes"},
      {R"({"opt-in":"a","Opt-In":"b"})", true, "b"},
      {R"({"other":1})", true, ""},
      {R"({"opt-in":null})", true, ""},
      {"null", true, ""},
      {"", false, ""},
      {"[]", false, ""},
      {R"({"opt-in":true})", false, ""},
      {R"({"opt-in":"x"} trailing)", false, ""},
  };
  for (const auto& c : cases) {
    // A fresh resp for each row, so an expected "" shows that decoding left OptIn alone.
    RegisterAgentResp resp;
    auto st = Unmarshal(c.body, resp);
    EXPECT_EQ(st.has_value(), c.ok) << c.body;
    // After a failure OptIn is not checked, so the third column has no effect in those rows.
    if (c.ok) {
      EXPECT_EQ(resp.OptIn, c.optIn) << c.body;
    }
  }
}

}  // namespace
}  // namespace telemetry::model
