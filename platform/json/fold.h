#pragma once

#include <string_view>

namespace platform::json::detail {

// Whether a member name matches an ASCII field name ignoring letter case the platform's way:
// ASCII letters fold, and so do the Kelvin sign with k and the long s with s.
bool FoldEqual(std::string_view field, std::string_view key);

}  // namespace platform::json::detail
