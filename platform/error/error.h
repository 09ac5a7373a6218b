#pragma once
// The one error value of the platform layer: a text, as callers and log lines show it,
// plus an optional kind tag for the few errors a caller must tell apart.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, int kind = 0) : text_(std::move(text)), kind_(kind) {}

  [[nodiscard]] const std::string& text() const { return text_; }
  // Zero for ordinary errors; modules define their own non-zero tags.
  [[nodiscard]] int kind() const { return kind_; }

  // Error text of a failed system call in the platform's style: "open /x: no such file or directory".
  [[nodiscard]] static Error fromErrno(std::string_view op, std::string_view path, int err);
  // The system's reason for errno, lower-cased the way callers expect ("permission denied").
  [[nodiscard]] static std::string errnoText(int err);

 private:
  std::string text_;
  int kind_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, int kind = 0) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace platform
