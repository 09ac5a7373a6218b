#pragma once
// The error kinds of the helper's own steps.

#include <string_view>

#include "platform/error/error.h"

namespace telemetry::net {

enum class Errc {
  NoClient,  // registration without a telemetry client
};
inline constexpr std::string_view kErrcNames[] = {"NoClient"};
inline constexpr platform::ErrorDomain kErrorDomain{"net", kErrcNames};
constexpr const platform::ErrorDomain& ErrorDomainOf(Errc) { return kErrorDomain; }

}  // namespace telemetry::net
