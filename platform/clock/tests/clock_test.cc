/*
 * Checks Format's exact text in several time zones, and Now's readings against each other and the
 * system clock. The zone is state of the whole process, so each case sets it before formatting and
 * the fixture clears it after the test.
 */
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

class ClockTz : public ::testing::Test {
 protected:
  // localtime_r need not look at TZ again by itself, so tzset makes the new zone take effect.
  void Use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(ClockTz, FormatsLocalTimeWithZoneAndMonotonicReading) {
  struct Case {
    const char* tz;
    platform::clock::Instant t;
    const char* want;
  };
  const Case cases[] = {
      // 2021-06-15 07:41:07 UTC
      {"Europe/Berlin", {1623742867, 250000000, 5316482913207}, "2021-06-15 09:41:07.25 +0200 CEST m=+5316.482913207"},
      {"Europe/Berlin", {1609459200, 0, 0}, "2021-01-01 01:00:00 +0100 CET m=+0.000000000"},
      {"UTC", {1623742867, 1, 1}, "2021-06-15 07:41:07.000000001 +0000 UTC m=+0.000000001"},
      {"America/St_Johns", {1623742867, 123456789, 42}, "2021-06-15 05:11:07.123456789 -0230 NDT m=+0.000000042"},
      // Zones whose only name is numeric keep it.
      {"Asia/Dubai", {1623742867, 100000000, 3000000000}, "2021-06-15 11:41:07.1 +0400 +04 m=+3.000000000"},
  };
  for (const auto& c : cases) {
    Use(c.tz);
    EXPECT_EQ(platform::clock::Format(c.t), c.want) << c.tz;
  }
}

TEST(Clock, MonotonicReadingCountsFromProcessStart) {
  auto a = platform::clock::Now();
  auto b = platform::clock::Now();
  EXPECT_GE(a.monotonic_ns, 0);
  // Equal is allowed, as two calls in a row may read the same value.
  EXPECT_GE(b.monotonic_ns, a.monotonic_ns);
  EXPECT_LT(a.monotonic_ns, int64_t(3600) * 1'000'000'000);  // this test process is young
  EXPECT_NEAR(double(a.unix_seconds), double(std::time(nullptr)), 5);
}

}  // namespace
