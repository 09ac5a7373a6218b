#pragma once
// PEM blocks as the platform reads them: a block starts at a "-----BEGIN TYPE-----" line that
// begins the data or follows a line feed, may carry "Key: value" header lines, holds base64 and
// ends at the matching "-----END TYPE-----" line. A malformed block is skipped and the search
// goes on after its BEGIN line.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::https {

struct PemBlock {
  std::string type;                                          // the label, such as "CERTIFICATE"
  std::vector<std::pair<std::string, std::string>> headers;  // in file order
  std::string bytes;                                         // the decoded content (DER)
};

// Finds the next block in rest and moves rest past it. On no further block, returns nullopt and
// leaves rest as it was.
[[nodiscard]] std::optional<PemBlock> DecodePem(std::string_view& rest);

// Every block of data, in order.
[[nodiscard]] std::vector<PemBlock> DecodeAllPem(std::string_view data);

}  // namespace platform::https
