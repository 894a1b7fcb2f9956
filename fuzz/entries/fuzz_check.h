// A property that every input must keep: a broken one aborts, so the fuzzer
// stops there and keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzzentry {

[[noreturn]] inline void CheckFailed(const char* file, int line) {
  std::fprintf(stderr, "check failed at %s:%d\n", file, line);
  std::abort();
}

}  // namespace fuzzentry

#define CHECK(condition)                                            \
  do {                                                              \
    if (!(condition)) ::fuzzentry::CheckFailed(__FILE__, __LINE__); \
  } while (false)
