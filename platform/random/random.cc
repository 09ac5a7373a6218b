#include "platform/random/random.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

namespace platform::random {

Status SystemRandom(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("getrandom: " + Error::errnoText(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> NewUUIDv4(const Source& source) {
  std::array<uint8_t, 16> b{};
  if (auto st = source(b); !st) return fail(st.error());
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0x0f]);
  }
  return s;
}

}  // namespace platform::random
