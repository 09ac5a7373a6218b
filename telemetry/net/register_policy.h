#pragma once
// How long a registration may go on: its retries, their pauses, and so the longest run of all,
// which the daemon's time limit for the helper (netstep.h) is made from.

#include <algorithm>
#include <chrono>

namespace telemetry::net {

inline constexpr std::chrono::milliseconds kRegisterRetryPause{1000};
inline constexpr int kMaxNoAnswerRetries = 3;  // a missing answer is retried while the counter is at most this
inline constexpr int kMaxBusyRetries = 5;      // a 503 or 504 likewise
// Each try may take the HTTPS client's whole timeout (register.cc holds the two together).
inline constexpr std::chrono::milliseconds kRegisterTryLimit = std::chrono::seconds(300);

// One counter counts both kinds of retries, so at most this many tries: a busy answer can come
// after the missing answers have used up theirs.
inline constexpr int kMaxRegisterTries = std::max(kMaxNoAnswerRetries, kMaxBusyRetries) + 2;
// Every try waits out the timeout before its answer, each busy one followed by its pause: 35 min.
inline constexpr std::chrono::milliseconds kLongestRegistration =
    kMaxRegisterTries * kRegisterTryLimit + (kMaxRegisterTries - 1) * kRegisterRetryPause;

}  // namespace telemetry::net
