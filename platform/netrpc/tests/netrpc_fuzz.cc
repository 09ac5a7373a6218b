// Whatever a caller can send after CONNECT, through the server's own request reader, split into
// reads where the input says.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/netrpc/request_reader.h"
#include "platform/netrpc/services.h"

using namespace platform;
using namespace platform::netrpc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const gob::Type arg{gob::Kind::Struct, "Args", {{"A", &gob::IntType()}, {"S", &gob::StringType()}}};
  static const Services* services = [] {
    auto* s = new Services;
    auto ok = [](const gob::Value&) -> Result<Reply> { return Reply(gob::Value::Struct(2)); };
    (void)s->Add("Handler", {{"X", &arg, "main.Args", &arg, "*main.Args", ok}});
    return s;
  }();
  if (size == 0) return 0;
  // The first byte picks the size of each read.
  const size_t step = size_t{data[0]} + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  RequestReader reader(*services);
  for (size_t at = 0; at < in.size(); at += step) {
    reader.Append(in.substr(at, step));
    for (int i = 0; i < 64; ++i) {
      auto next = reader.Next();
      if (!next) return 0;
      if (!*next) break;
    }
  }
  (void)reader.AtEnd();
  return 0;
}
