#include "kelvarin.h"
#include "run_state.h"

int ShowDeviceLinearRead(const char*, std::uint32_t) { return 1; }  // scaffold
