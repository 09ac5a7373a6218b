#pragma once
// The current time with a monotonic reading, and its text in the platform's default form.

#include <cstdint>
#include <string>

namespace platform::clock {

struct Instant {
  int64_t unix_seconds = 0;   // wall clock, seconds since the epoch
  int32_t nanoseconds = 0;    // 0..999,999,999
  int64_t monotonic_ns = 0;   // monotonic clock since the process started
};

// The wall clock and the monotonic clock, read now.
[[nodiscard]] Instant Now();

// "2021-06-15 09:41:07.25 +0200 CEST m=+5316.482913207": local time in the process's zone (TZ),
// the fraction without trailing zeros (none when zero), the offset, the zone's abbreviation or the
// offset again when the zone has none, and the monotonic seconds with nine decimals.
[[nodiscard]] std::string Format(const Instant& t);

}  // namespace platform::clock
