/*
 * Reads the wall and monotonic clocks into an Instant and turns an Instant into local-time text.
 * The monotonic part is a distance from kProcessStart, so readings compare only within one
 * process. Format takes no reading of its own; besides the Instant it depends on the zone in
 * force.
 */
#include "platform/clock/clock.h"

#include <fmt/format.h>

#include <ctime>

namespace platform::clock {
namespace {

int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Read during static initialisation, before main: the readings count from about process start.
const int64_t kProcessStart = monotonicNs();

// For -9000 the parts are 9000 / 3600 = 2 and 9000 / 60 % 60 = 30, giving "-0230".
std::string offsetText(long gmtoff) {
  const char sign = gmtoff < 0 ? '-' : '+';
  const long abs = gmtoff < 0 ? -gmtoff : gmtoff;
  return fmt::format("{}{:02}{:02}", sign, abs / 3600, abs / 60 % 60);
}

}  // namespace

Instant Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Instant{int64_t(ts.tv_sec), int32_t(ts.tv_nsec), monotonicNs() - kProcessStart};
}

std::string Format(const Instant& t) {
  const time_t secs = static_cast<time_t>(t.unix_seconds);
  tm local{};
  localtime_r(&secs, &local);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (t.nanoseconds != 0) {
    std::string frac = fmt::format("{:09}", t.nanoseconds);
    // "250000000" is cut to "25", while "000000001" stays whole.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  const std::string offset = offsetText(local.tm_gmtoff);
  const bool named = local.tm_zone != nullptr && local.tm_zone[0] != '\0';
  out += fmt::format(" {} {}", offset, named ? std::string(local.tm_zone) : offset);
  const int64_t m = t.monotonic_ns;
  // Negating as unsigned also works for the smallest int64_t, whose magnitude int64_t cannot hold.
  const uint64_t mag = m < 0 ? uint64_t(0) - uint64_t(m) : uint64_t(m);
  out += fmt::format(" m={}{}.{:09}", m < 0 ? '-' : '+', mag / 1'000'000'000, mag % 1'000'000'000);
  return out;
}

}  // namespace platform::clock
