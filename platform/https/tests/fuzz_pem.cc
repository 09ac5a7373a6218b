// PEM input comes from files an operator installs; no input may crash the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/https/pem.h"
#include "platform/https/x509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& block : platform::https::DecodeAllPem(text)) (void)platform::https::Certificate::ParseDER(block.bytes);
  platform::https::CertPool pool;
  (void)pool.AppendCertsFromPEM(text);
  (void)platform::https::KeyPair::FromPEM(text, text);
  return 0;
}
