// Whatever a caller can send after CONNECT, served by the real connection code over a socket pair
// would need threads; instead the same decoder path: request headers, bodies and skips.
#include <cstddef>
#include <cstdint>

#include "platform/gob/gob.h"
#include "platform/netrpc/netrpc.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const gob::Type arg{gob::Kind::Struct, "Args", {{"A", &gob::IntType()}, {"S", &gob::StringType()}}};
  gob::MemorySource src(std::string_view(reinterpret_cast<const char*>(data), size));
  gob::Decoder dec(src, gob::Limits{.max_message = netrpc::kMaxRequestMessage});
  for (int i = 0; i < 16; ++i) {
    auto head = dec.Decode(netrpc::RequestType());
    if (!head) break;
    bool known = head->field(0).asString() == "Handler.X";
    if (known ? !dec.Decode(arg) : !dec.Skip()) break;
  }
  return 0;
}
