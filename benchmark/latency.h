// Request latency: every timed request of the test passes and every scan step
// goes into a histogram of its pass, thread and level. At the end of the run
// they reach the run record, a table on a terminal's standard error and the
// metrics file that KELVARIN_METRICS names.
#pragma once

#include <time.h>

#include <cstdint>
#include <string>

#include "latency/histogram.h"

// CLOCK_MONOTONIC in nanoseconds; the only call of the timed loops.
inline std::uint64_t NanosecondClock() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

// A build with KELVARIN_UNTIMED_REQUESTS (the CMake option
// KELVARIN_TIME_REQUESTS=OFF) leaves out the timing of each request, so that
// the bench can measure what the timing costs the rates.
#ifdef KELVARIN_UNTIMED_REQUESTS
inline constexpr bool kTimeRequests = false;
#else
inline constexpr bool kTimeRequests = true;
#endif

// The clock read before a timed request; 0 when requests are not timed.
inline std::uint64_t RequestSent() { return kTimeRequests ? NanosecondClock() : 0; }
// Puts the request sent at `sent` into `histogram`.
inline void RequestDone(latency::Histogram& histogram, std::uint64_t sent) {
  if constexpr (kTimeRequests) histogram.Add(NanosecondClock() - sent);
}

// Main thread, first thing: reads KELVARIN_METRICS and arranges for the table
// and the metrics file when the process ends.
void LatencyStart();

// The five histograms of thread `index` (reads 1 to 4 and the cache pass, or
// software passes 1 to 5), made here by the thread before its first request.
latency::Histogram* LatencyPasses(std::int32_t index, bool hardware);
// The thread is done with its histograms: they may be read from now on.
void LatencyThreadDone(std::int32_t index);
// The rate a thread printed for a pass (0 to 4).
void LatencyPassRate(std::int32_t index, int pass, double rate);

// The scan's steps; main thread.
latency::Histogram& LatencyScan();
void LatencyScanSamples(const std::uint32_t* samples, std::uint32_t steps);

// What the device is, for the metrics' labels.
void LatencyDevice(const std::string& vendor, const std::string& product);
void LatencySerial(const std::string& serial);

// True when a metrics file will be written.
bool LatencyMetricsActive();
// The drive's own figures, for the health gauges (those it reports).
struct DriveHealth;
void LatencyHealth(const DriveHealth& health);
