// The last start-up in an appended log: earlier runs must not count.
#include <gtest/gtest.h>

#include "tools/status.h"

namespace {

TEST(Status, ReadsTheLastStartupOnly) {
  const std::string started =
      "2026/12/01 10:00:00 Telemetry server ts.corp.test:19000\n"
      "2026/12/01 10:00:01 Agent started Successfully\n";
  const std::string stopped = "2026/12/02 09:00:00 Shutting down Telemetry agent\n";
  const std::string gave_up =
      "2026/12/03 08:00:00 Unable to fetch Telemetry configuration, going to sleep for 240 seconds.\n"
      "2026/12/03 08:04:00 Unable to fetch Telemetry configuration, Giving up!!! Shutting down....\n";
  const std::string retrying =
      "2026/12/04 07:00:00 Error getting ldap connection  LDAP Result Code 52\n";
  struct Case {
    std::string log;
    std::string want;
  } cases[] = {
      {"", ""},
      {started, "started at 2026/12/01 10:00:01"},
      {started + "2026/12/01 11:00:00 Error while reading the spool\n", "started at 2026/12/01 10:00:01"},
      {started + stopped, "stopped at 2026/12/02 09:00:00 (SIGTERM or SIGINT)"},
      // The grep of old runs would say "started"; the last run gave up.
      {started + stopped + gave_up,
       "exited with status 32 at 2026/12/03 08:04:00: Unable to fetch Telemetry configuration, Giving up!!! Shutting "
       "down...."},
      {started + stopped + gave_up + retrying,
       "starting since 2026/12/04 07:00:00; before that exited with status 32 at 2026/12/03 08:04:00: Unable to fetch "
       "Telemetry configuration, Giving up!!! Shutting down...."},
      {"2026/12/05 06:00:00 Error in reading Server GUID from conf file, err : open x: no such file or directory\n",
       "exited with status 1 at 2026/12/05 06:00:00: Error in reading Server GUID from conf file, err : open x: no "
       "such file or directory"},
      {gave_up + started, "started at 2026/12/01 10:00:01"},
  };
  for (const auto& c : cases) EXPECT_EQ(agentctl::LastStartup(c.log), c.want) << c.log;
}

}  // namespace
