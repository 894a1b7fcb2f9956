#include "kelvarin.h"

int main() { return KelvarinMain(); }
