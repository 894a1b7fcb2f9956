#include "kelvarin.h"
#include "run_state.h"

void ShowModePages() {}  // scaffold
