// The CPU load probe: it takes real time, and more of it when the processors
// are busy. Tolerant checks only: the machine is shared.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "kelvarin.h"

namespace {

TEST(CPUReq, TakesMeasurableTimeOnEveryCall) {
  DWORD first = CPUReq();
  DWORD second = CPUReq();
  EXPECT_GT(first, 0u);
  EXPECT_GT(second, 0u);
}

TEST(CPUReq, TakesLongerWhileOtherThreadsKeepTheProcessorsBusy) {
  DWORD idle = CPUReq();
  for (int i = 0; i < 2; ++i) idle = std::min(idle, CPUReq());

  // Two spinners per processor: the probe gets a fraction of one.
  const unsigned spinners = 2 * std::max(1u, std::thread::hardware_concurrency());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < spinners; ++i) {
    threads.emplace_back([&stop] {
      volatile std::uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) n = n + 1;
    });
  }
  std::vector<DWORD> loaded;
  for (int i = 0; i < 5; ++i) loaded.push_back(CPUReq());
  stop = true;
  for (auto& t : threads) t.join();

  DWORD longest = *std::max_element(loaded.begin(), loaded.end());
  DWORD shortest = *std::min_element(loaded.begin(), loaded.end());
  EXPECT_GE(shortest + 2, idle) << "loaded runs should not be quicker than the idle one";
  EXPECT_GT(longest, idle + idle / 4)
      << "idle " << idle << " ms, longest loaded " << longest << " ms";
}

}  // namespace
