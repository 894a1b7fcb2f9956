// libFuzzer driver of one entry function (FUZZ_ENTRY, set per target).
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz_entries.h"

// The reports print a great deal; the terminal would be the bottleneck.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return FUZZ_ENTRY(data, size);
}
