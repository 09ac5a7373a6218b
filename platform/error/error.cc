/*
 * Finds error kinds by name, prints them and builds texts from errno values. Named reverses
 * domainName and name, so a kind passed on as two strings becomes the same value again if its
 * domain is in the list.
 */
#include "platform/error/error.h"

#include <cctype>
#include <cstring>
#include <ostream>

namespace platform {

ErrorKind ErrorKind::Named(std::span<const ErrorDomain* const> domains, std::string_view domain, std::string_view kind) {
  for (const ErrorDomain* d : domains) {
    if (d->name != domain) continue;
    for (size_t code = 0; code < d->kinds.size(); ++code) {
      if (d->kinds[code] == kind) return ErrorKind(d, static_cast<int>(code));
    }
  }
  return {};
}

std::ostream& operator<<(std::ostream& out, const ErrorKind& kind) {
  if (!kind) return out << "none";
  return out << kind.domainName() << "." << kind.name();
}

std::string Error::errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // "No such file or directory" loses its capital, but a text whose second character is also upper
  // case, as in an acronym, keeps it.
  if (!text.empty() && !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error Error::fromErrno(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  return Error(std::move(text));
}

}  // namespace platform
