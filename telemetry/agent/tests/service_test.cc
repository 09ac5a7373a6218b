#include "telemetry/agent/service.h"

#include <gtest/gtest.h>

#include <string_view>
#include <tuple>
#include <vector>

#include "telemetry/rpc/methods.h"
#include "tests/support/test_support.h"

namespace telemetry::agent {
namespace {

// A method added to the table answers callers only once the daemon gives it a body.
TEST(AgentService, GivesEveryMethodOfTheTableItsBody) {
  testsupport::TempDir dir;
  AgentService service(ServicePaths{dir / "agent.log", dir / "telemetry.json", dir / "spool/", dir / "claimed/"},
                       [](const std::string&, const std::string&) -> platform::Result<std::string> { return ""; });
  std::vector<std::string_view> names;
  std::apply([&](const auto*... row) { (names.push_back(row->name), ...); }, kMethods);
  ASSERT_FALSE(names.empty());
  for (std::string_view name : names) EXPECT_NE(service.Find(name), nullptr) << name;
}

}  // namespace
}  // namespace telemetry::agent
