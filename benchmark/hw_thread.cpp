#include "kelvarin.h"
#include "run_state.h"

DWORD ThreadCode(void*) { return 1; }  // scaffold
