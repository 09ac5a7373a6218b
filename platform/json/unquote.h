#pragma once

#include <string>
#include <string_view>

namespace platform::json::detail {

// Appends the decoded text of a valid string body (the bytes between the quotes): escapes resolved,
// a lone or unpaired surrogate and each invalid UTF-8 byte as U+FFFD.
void Unquote(std::string& out, std::string_view body);

}  // namespace platform::json::detail
