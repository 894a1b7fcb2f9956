#include "kelvarin.h"
#include "run_state.h"

int RunTests(std::uint32_t) { return 1; }  // scaffold
