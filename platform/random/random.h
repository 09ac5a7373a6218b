#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/error/error.h"

namespace platform::random {

// Fills the buffer from the system's cryptographic source.
using Source = std::function<Status(std::span<uint8_t>)>;
[[nodiscard]] Status SystemRandom(std::span<uint8_t> out);

// A version 4 UUID in its 36-character lower-case text form.
[[nodiscard]] Result<std::string> NewUUIDv4(const Source& source = SystemRandom);

}  // namespace platform::random
