// Any bytes, read as a stream of records into the agent's argument shapes and skipped.
#include <cstddef>
#include <cstdint>

#include "platform/gob/gob.h"

using namespace platform::gob;

// Reads the input twice, each time with a new source and decoder, so the second pass starts at the
// first byte with no types known.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Type spec{Kind::Struct, "AgtSpecInfo", {{"AgtPort", &StringType()}}};
  // The fields cover every local Kind, so matching names reach each conversion.
  static const Type arg{Kind::Struct,
                        "Arg",
                        {{"ServiceMethod", &StringType()},
                         {"Seq", &UintType()},
                         {"Asi", &spec},
                         {"Err", &BoolType()},
                         {"F", &FloatType()},
                         {"I", &IntType()},
                         {"B", &BytesType()},
                         {"E", &InterfaceType()}}};
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  {
    MemorySource src(bytes);
    Decoder dec(src, Limits{.max_message = 1 << 16});
    // Eight rounds let later values use definitions kept from earlier ones.
    for (int i = 0; i < 8; ++i) {
      if (!dec.Decode(arg)) break;
    }
  }
  {
    MemorySource src(bytes);
    Decoder dec(src, Limits{.max_message = 1 << 16});
    // Skip has no local type to match against.
    for (int i = 0; i < 8; ++i) {
      if (!dec.Skip()) break;
    }
  }
  return 0;
}
