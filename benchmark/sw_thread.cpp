#include "kelvarin.h"
#include "run_state.h"

DWORD RaidThreadCode(void*) { return 1; }  // scaffold
