// A fuzz target that reads past its input when the input starts with "MARKER": the crash that
// fuzz_report_test.sh expects scripts/run-fuzzers to report with this function's name and line.
#include <cstddef>
#include <cstdint>
#include <cstring>

// Kept out of line so the report has a frame of its own to name.
[[gnu::noinline]] void read_past_marker(const uint8_t* data, size_t size) {
  if (size >= 6 && std::memcmp(data, "MARKER", 6) == 0) {
    volatile const uint8_t* bytes = data;
    (void)bytes[size];
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  read_past_marker(data, size);
  return 0;
}
