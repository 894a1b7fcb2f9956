// The CPU load probe under known loads. For each load level (0 to twice the
// processor count of spinning threads) it runs the probe several times and
// prints its duration, the utilisation figure kelvarin would print for it
// (loaded time x 100 / idle time), the slowdown a fair scheduler would give,
// and the processor busy share that the kernel counted in /proc/stat over the
// same runs (what vmstat and mpstat report).
//
//   cpu_probe_bench [runs per level]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvarin.h"

namespace {

struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// The aggregate "cpu" line of /proc/stat.
CpuTimes ReadCpuTimes() {
  std::ifstream in("/proc/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line);
  std::string label;
  fields >> label;
  CpuTimes t;
  std::uint64_t v = 0;
  for (int i = 0; fields >> v; ++i) {
    t.total += v;
    if (i != 3 && i != 4) t.busy += v;  // idle and iowait are not busy
  }
  return t;
}

DWORD Median(std::vector<DWORD> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());

  std::printf("CPU load probe, %d runs per level, %u processors\n\n", runs, cpus);
  std::printf("%8s %9s %9s %9s %12s %10s %12s\n", "spinners", "min ms", "median", "max",
              "utilisation", "fair share", "kernel busy");

  DWORD idleMedian = 0;
  for (unsigned spinners = 0; spinners <= 2 * cpus; ++spinners) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < spinners; ++i) {
      threads.emplace_back([&stop] {
        volatile std::uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) n = n + 1;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::vector<DWORD> times;
    CpuTimes before = ReadCpuTimes();
    for (int r = 0; r < runs; ++r) times.push_back(CPUReq());
    CpuTimes after = ReadCpuTimes();
    stop = true;
    for (auto& t : threads) t.join();

    const DWORD median = Median(times);
    if (spinners == 0) idleMedian = std::max<DWORD>(median, 1);
    const double utilisation = 100.0 * median / idleMedian;
    // The probe is one more runnable thread beside the spinners.
    const double fair = std::max(1.0, double(spinners + 1) / cpus);
    const std::uint64_t total = after.total - before.total;
    const double busy = total ? 100.0 * double(after.busy - before.busy) / double(total) : 0.0;
    std::printf("%8u %9u %9u %9u %11.1f%% %9.2fx %11.1f%%\n", spinners,
                *std::min_element(times.begin(), times.end()), median,
                *std::max_element(times.begin(), times.end()), utilisation, fair, busy);
  }
  std::printf(
      "\nutilisation / 100 against fair share: how closely the probe's slowdown\n"
      "follows the load; kernel busy: the share of all processors that was busy.\n");
  return 0;
}
