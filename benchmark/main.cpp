/*
 * Answers a help or version request with exit 0; otherwise returns KelvarinMain's result.
 */
#include "kelvarin.h"

int main(int argc, char* argv[]) {
  if (AnswerHelpOrVersion(argc, argv)) return 0;
  return KelvarinMain();
}
