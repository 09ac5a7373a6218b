// Whatever a caller can send before its CONNECT is answered: heads found in any bytes, and each
// answered as the server would.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/netrpc/http_front.h"

using namespace platform::netrpc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (int heads = 0; heads < 8 && !in.empty(); ++heads) {
    const size_t end = headEnd(in, 0);
    if (end == std::string::npos || end > in.size()) break;
    FrontAnswer a = answerHead(in.substr(0, end), [] { return std::string("<html></html>"); });
    if (a.response.empty()) __builtin_trap();  // every head gets an answer
    if (!a.keep_open || a.open_rpc) break;
    in.remove_prefix(end);
  }
  return 0;
}
