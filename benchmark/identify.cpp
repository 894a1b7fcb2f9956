#include "kelvarin.h"
#include "run_state.h"

int ShowAdapterAndDevice() { return 1; }  // scaffold
void PrintInquiryData(const std::uint8_t*, std::uint8_t, std::uint8_t, std::uint8_t) {}
