#include "kelvarin.h"
#include "run_state.h"

DWORD CPUReq() { return 0; }  // scaffold
