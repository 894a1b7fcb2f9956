#include "kelvarin.h"
#include "run_state.h"

// Scaffold: replaced by the run driver.
int KelvarinMain() { return 1; }
void ReadSettings(std::uint32_t*) {}
void BuildScsiPortName() {}
void BuildDevicePath(const char*, std::size_t, char*, std::size_t) {}
void PrintBanner() {}
void PrintExecutionOptions() {}
