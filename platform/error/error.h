#pragma once
// The one error value of the platform layer: a text, as callers and log lines show it, plus an
// optional kind for the few errors a caller must tell apart.
//
// A kind belongs to the domain of the module that defines it: each such module declares its kinds
// as an enum class Errc, lists their names in an ErrorDomain and names that domain with
// ErrorDomainOf(Errc), found by argument-dependent lookup. So a kind of one module never equals a
// kind of another, and a kind that leaves the process can travel by its names.

#include <concepts>
#include <cstddef>
#include <expected>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace platform {

// The kinds of one module: the module's name and each kind's name, by the kind's value.
struct ErrorDomain {
  std::string_view name;
  std::span<const std::string_view> kinds;
};

template <class E>
concept ErrorKindEnum = std::is_enum_v<E> && requires(E e) {
  { ErrorDomainOf(e) } -> std::same_as<const ErrorDomain&>;
};

// A kind of some domain, or none.
class ErrorKind {
 public:
  constexpr ErrorKind() = default;
  template <ErrorKindEnum E>
  constexpr ErrorKind(E kind)  // NOLINT: a module's kind is an ErrorKind wherever one is asked for
      : domain_(&ErrorDomainOf(kind)), code_(static_cast<int>(kind)) {}

  // The kind of domain called `name` in `domains` whose name is `kind`; none if there is no such.
  [[nodiscard]] static ErrorKind Named(std::span<const ErrorDomain* const> domains, std::string_view domain,
                                       std::string_view kind);

  [[nodiscard]] constexpr explicit operator bool() const { return domain_ != nullptr; }
  // "" for none.
  [[nodiscard]] constexpr std::string_view domainName() const { return domain_ ? domain_->name : ""; }
  [[nodiscard]] constexpr std::string_view name() const {
    return domain_ && static_cast<size_t>(code_) < domain_->kinds.size() ? domain_->kinds[code_] : "";
  }

  friend constexpr bool operator==(const ErrorKind&, const ErrorKind&) = default;
  // "files.NotFound", or "none".
  friend std::ostream& operator<<(std::ostream& out, const ErrorKind& kind);

 private:
  constexpr ErrorKind(const ErrorDomain* domain, int code) : domain_(domain), code_(code) {}

  const ErrorDomain* domain_ = nullptr;
  int code_ = 0;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = {}) : text_(std::move(text)), kind_(kind) {}

  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] bool is(ErrorKind kind) const { return kind_ == kind; }

  // Error text of a failed system call in the platform's style: "open /x: no such file or directory".
  [[nodiscard]] static Error fromErrno(std::string_view op, std::string_view path, int err);
  // The system's reason for errno, lower-cased the way callers expect ("permission denied").
  [[nodiscard]] static std::string errnoText(int err);

 private:
  std::string text_;
  ErrorKind kind_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = {}) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace platform
