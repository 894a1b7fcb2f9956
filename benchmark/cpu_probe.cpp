// The CPU load probe: a fixed amount of floating-point work, timed. Its idle
// and loaded durations give the processor utilisation of the test threads.
#include <cstdint>
#include <vector>

#include "kelvarin.h"
#include "run_state.h"

namespace {

constexpr int kProbeSize = 350;
constexpr int kProbePasses = 100;

}  // namespace

DWORD CPUReq() {
  // Prepared before the clock starts: zeroed and already touched, so both
  // runs time the same work and no page faults.
  std::vector<double> array(static_cast<std::size_t>(kProbeSize) * kProbeSize, 0.0);
  // Read back through a volatile each pass: the optimiser can neither assume
  // the contents nor fold the identical passes into one.
  const double* volatile arrayAddress = array.data();

  const double ten = 10.0;
  const double twenty = 20.0;
  const double one = 1.0;
  // Each pass's sum is stored here: a volatile store is observable, so the
  // optimiser must keep every step that leads to it.
  [[maybe_unused]] volatile double passSum = 0.0;

  DWORD start = GetTickCount();
  for (int pass = 0; pass < kProbePasses; ++pass) {
    const double* a = arrayAddress;
    int flagA = 0;
    int flagB = 0;
    double sum = 0.0;
    for (int r = 0; r < kProbeSize; r += 2) {
      const double* row = a + static_cast<std::size_t>(r) * kProbeSize;
      const double* next = row + kProbeSize;
      for (int c = 0; c < kProbeSize; c += 2) {
        double w = row[c];
        double x = row[c + 1];
        double y = next[c];
        double z = next[c + 1];
        // The fourth term of count A compares x with twenty, as count B does.
        int countA = flagA + (w == ten) + (z == ten) + (y == ten) + (x == twenty);
        int countB = flagB + (w == twenty) + (z == twenty) + (y == twenty) + (x == twenty);
        flagA = countA >= 2 ? 1 : 0;
        flagB = countB >= 2 ? 1 : 0;
        if (flagA == flagB) {
          sum = sum + one;
        } else {
          sum = sum - one;
        }
      }
    }
    passSum = sum;
  }
  return GetTickCount() - start;
}
