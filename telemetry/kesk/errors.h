#pragma once
// The error kinds of discovery that its callers tell apart. Apart from discover.h, so that the
// daemon can recognise them in a helper's outcome without the directory library.

#include <string_view>

#include "platform/error/error.h"

namespace telemetry::kesk {

enum class Errc { AttributeNotFound };
inline constexpr std::string_view kErrcNames[] = {"AttributeNotFound"};
inline constexpr platform::ErrorDomain kErrorDomain{"kesk", kErrcNames};
constexpr const platform::ErrorDomain& ErrorDomainOf(Errc) { return kErrorDomain; }

[[nodiscard]] inline bool IsAttributeNotFound(const platform::Error& error) {
  return error.is(Errc::AttributeNotFound);
}

}  // namespace telemetry::kesk
