#pragma once
// The error kinds of discovery that its callers tell apart. Apart from discover.h, so that the
// daemon can recognise them in a helper's outcome without the directory library.

#include "platform/error/error.h"

namespace telemetry::kesk {

inline constexpr int kAttributeNotFoundKind = 3301;

[[nodiscard]] inline bool IsAttributeNotFound(const platform::Error& error) {
  return error.kind() == kAttributeNotFoundKind;
}

}  // namespace telemetry::kesk
