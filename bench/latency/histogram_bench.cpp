// What timing one request costs, in nanoseconds per request, measured in the
// same run: the histogram's insert, the monotonic clock read (two of them go
// with every request), and the alternative of storing every time and sorting
// them at the end. Prints each and the insert's ratio to the clock read.
//
//   histogram_bench [values, default 20000000]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "latency/histogram.h"

namespace {

using Clock = std::chrono::steady_clock;

double NsPer(Clock::time_point start, Clock::time_point end, std::size_t n) {
  return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000000;
  // Latencies spread over several powers of two, as a disk's are.
  std::mt19937_64 engine(42);
  std::lognormal_distribution<double> spread(11.5, 1.2);
  std::vector<std::uint64_t> values(n);
  for (auto& v : values) v = static_cast<std::uint64_t>(spread(engine));

  latency::Histogram histogram;
  auto start = Clock::now();
  for (std::uint64_t v : values) histogram.Add(v);
  const double insertNs = NsPer(start, Clock::now(), n);

  std::uint64_t sink = 0;
  start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    sink += static_cast<std::uint64_t>(now.tv_nsec);
  }
  const double clockNs = NsPer(start, Clock::now(), n);

  start = Clock::now();
  std::vector<std::uint64_t> kept;
  for (std::uint64_t v : values) kept.push_back(v);
  std::sort(kept.begin(), kept.end());
  const double sortNs = NsPer(start, Clock::now(), n);

  std::printf("values                    %zu\n", n);
  std::printf("histogram insert          %.2f ns\n", insertNs);
  std::printf("clock read (monotonic)    %.2f ns\n", clockNs);
  std::printf("store and sort            %.2f ns\n", sortNs);
  std::printf("insert / clock read       %.2f\n", insertNs / clockNs);
  std::printf("insert / store and sort   %.2f\n", insertNs / sortNs);
  std::printf("(p99 %.0f ns, exact %llu ns; checksum %llu)\n", histogram.Percentile(99),
              static_cast<unsigned long long>(kept[static_cast<std::size_t>(n * 0.99) - 1]),
              static_cast<unsigned long long>(sink % 10));
  return 0;
}
