#include "test_threads.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "kelvarin.h"
#include "messages.h"
#include "platform/process.h"
#include "latency.h"
#include "run_record.h"
#include "run_state.h"

namespace {

std::atomic<bool> programEnding{false};

// Keeps a spinning core polite to its sibling; it is neither a sleep nor a yield.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void EndProgram() {
  // exit() must run once: a second caller would race the first one's
  // teardown, so it waits here until the process is gone.
  if (programEnding.exchange(true)) {
    for (;;) pause();
  }
  std::fflush(stdout);
  std::exit(1);
}

DriveNameText TerminatedDriveName(const char* name) {
  DriveNameText out;
  for (std::size_t i = 0; i < sizeof out.text - 1 && name[i] != '\0'; ++i) out.text[i] = name[i];
  return out;
}

void WaitForAllThreads(std::int32_t threads) {
  while (Complete.load(std::memory_order_acquire) < threads) SpinPause();
}

namespace {

// The launcher stores the entry right after creating the thread; on a fast
// thread that store may still be on its way.
void CloseOwnHandle(std::int32_t threadIndex) {
  HANDLE self = nullptr;
  while ((self = ThreadIds[threadIndex].load(std::memory_order_acquire)) == nullptr) SpinPause();
  CloseHandle(self);
}

}  // namespace

void FinishThread(std::int32_t threadIndex) {
  LatencyThreadDone(threadIndex);
  // Everything this thread reads of the run state is read before it counts
  // itself: once the launcher has seen every count, the run state is its own.
  const std::int32_t threads = RealNumberOfThreads;
  Complete.fetch_add(1, std::memory_order_acq_rel);
  WaitForAllThreads(threads);
  CloseOwnHandle(threadIndex);
}

void FinishFailedThread(std::int32_t threadIndex) {
  LatencyThreadDone(threadIndex);
  // Counted before Complete, so the launcher sees it once every thread is in.
  ThreadsFailed.fetch_add(1, std::memory_order_relaxed);
  Complete.fetch_add(1, std::memory_order_acq_rel);
  // Not a wait for the others: the entry is stored as soon as the thread exists.
  CloseOwnHandle(threadIndex);
}

HANDLE OpenThreadDevice() {
  HANDLE device =
      CreateFileA(ScsiPortName, AccessMode, ShareMode, nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    PrintMessageWithSystemText(MessageKind::Fatal, error, "error opening ScsiPort. error: %d\n",
                               static_cast<int>(error));
    EndProgram();
  }
  return device;
}

std::int64_t RequestSize64() {
  return static_cast<std::int64_t>(IoScsiData.MaximumPhysicalPages) * 4096 -
         static_cast<std::int64_t>(SectorSize);
}

bool CheckRequestSize(bool softwareLevel) {
  const std::int64_t size = RequestSize64();
  bool usable = size > 0;
  if (softwareLevel) {
    usable = usable && size <= std::numeric_limits<std::uint32_t>::max();
  } else {
    // The hardware level divides by the sector size and sends the block
    // count in 16 bits.
    usable = usable && SectorSize > 0 && size <= std::numeric_limits<std::int32_t>::max() &&
             size / SectorSize <= 65535;
  }
  if (!usable) {
    PrintMessage(
        MessageKind::Fatal,
        "no usable request size: %u physical pages and a block length of %d bytes give %lld "
        "bytes\n",
        IoScsiData.MaximumPhysicalPages, SectorSize, static_cast<long long>(size));
  }
  return usable;
}

bool CheckDriveHoldsPasses(bool softwareLevel) {
  const std::int64_t n = NUMBER_OF_PASSES;
  if (n <= 0) return true;  // no pass reads anything
  const auto size = static_cast<std::uint64_t>(RequestSize64());
  const std::uint64_t span = static_cast<std::uint64_t>(n) * size;
  if (span > std::numeric_limits<std::uint32_t>::max()) {
    PrintMessage(MessageKind::Fatal,
                 "settings out of range: %d requests of %llu bytes span %llu bytes, more than the "
                 "4294967295 bytes that the passes' 32-bit addresses reach\n",
                 NUMBER_OF_PASSES, static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(span));
    return false;
  }
  std::uint64_t need = 0;
  std::uint64_t holds = 0;
  if (softwareLevel) {
    ULONGLONG freeToCaller = 0;
    ULONGLONG totalFree = 0;
    // A failed query is the threads' to report.
    if (!GetDiskFreeSpaceExA(TerminatedDriveName(DriveName).text, &freeToCaller, &holds,
                             &totalFree)) {
      return true;
    }
    // Passes 1 and 3 read up to (N + 1) x S from the start; pass 4 starts
    // (2N - 1) x S below the end.
    need = static_cast<std::uint64_t>(std::max(n + 1, 2 * n - 1)) * size;
  } else {
    // Read 3 starts at block Q and reads B blocks; reads 2 and 4 stay K
    // blocks below the last block, read 2 going down to M - K - Q.
    const auto sector = static_cast<std::uint64_t>(SectorSize);
    const std::uint64_t q = span / sector;
    const std::uint64_t b = size / sector;
    const std::uint64_t k = 16777216u / sector;
    const std::uint64_t blocks = std::max(q + b, (SameSectorIo != 0 ? 0 : q) + k + 1);
    need = blocks * sector;
    if (MaxLogicalBlock == 0) {
      PrintMessage(MessageKind::Fatal,
                   "drive too small for the settings: the read passes need %llu bytes, the drive's "
                   "capacity is not known\n",
                   static_cast<unsigned long long>(need));
      return false;
    }
    // The part that READ(10) reaches (all of a drive up to 2 TiB).
    holds = (std::uint64_t{MaxLogicalBlock} + 1) * sector;
  }
  if (need <= holds) return true;
  PrintMessage(
      MessageKind::Fatal,
      "drive too small for the settings: the read passes need %llu bytes, the drive holds %llu "
      "bytes\n",
      static_cast<unsigned long long>(need), static_cast<unsigned long long>(holds));
  return false;
}

double TickRate(std::int64_t bytes, DWORD startTick, DWORD endTick, bool timed) {
  const DWORD elapsed = endTick - startTick;
  if (!timed || elapsed == 0) return 0.0;
  return static_cast<double>(bytes) / static_cast<double>(elapsed);
}

void PrintHardwareReport(const HardwareReport& r) {
  std::printf("\n                        thread index: %d %d %d(1) %d(2) %d(3) %d(4) %d(5)\n",
              r.number, r.threadIndex, r.failures[0], r.failures[1], r.failures[2], r.failures[3],
              0);
  std::printf("    Single transfer size (in KBytes): %.1f\n", r.transferSize / 1024.0);
  std::printf("                           Test mode: %s\n",
              r.sameSector ? "Same Sector I/O" : "Sequental I/O");
  std::printf("\n                  Cache hit mode (Read-ahead Enabled)\n");
  std::printf("    Surface-to-Cache (in KBytes/sec): %.1f ", r.rates[0]);
  std::printf("(at logical block 0)\n");
  std::printf("    Surface-to-Cache (in KBytes/sec): %.1f ", r.rates[1]);
  std::printf("(at logical block %u)\n", r.endBlock);
  std::printf("\n                 Cache miss mode (Read-ahead Disabled)\n");
  std::printf("    Surface-to-Cache (in KBytes/sec): %.1f ", r.rates[2]);
  std::printf("(at logical block 0)\n");
  std::printf("    Surface-to-Cache (in KBytes/sec): %.1f ", r.rates[3]);
  std::printf("(at logical block %u)\n", r.endBlock);
  if (r.showCacheSpeed) std::printf("\n       Cache-to-Host (in KBytes/sec): %.1f\n\n", r.rates[4]);
  std::printf("                    thread exec time: %d\n", static_cast<int>(r.execTime));
}

std::uint64_t MicrosecondClock() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

void PrintUtilization() {
  // An idle probe that finished within one tick gives no ratio; show no load.
  Utilization =
      VoidTime == 0 ? 100.0 : static_cast<double>(IoTime) * 100.0 / static_cast<double>(VoidTime);
  // Below 0 the loaded probe ran faster than the idle one, above 100 it took
  // more than twice as long: neither is a share of the processor.
  const double measured = std::round((Utilization - 100) * 100) / 100;
  const double shown = std::clamp(measured, 0.0, 100.0);
  std::printf("\n        CPU Utilization (in percent): %.2f\n", shown);
  std::printf("                           void time: %d\n", static_cast<int>(VoidTime));
  std::printf("                            I/O time: %d\n", static_cast<int>(IoTime));
  if (shown != measured) {
    if (RealNumberOfThreads <= 0) {
      PrintWarning(
          "no test thread ran, so the CPU probe did not run under load: it measured %.2f "
          "percent, printed as %.2f",
          measured, shown);
    } else {
      PrintWarning(
          "the CPU probe was disturbed: it measured %.2f percent, %.2f points %s, printed as "
          "%.2f",
          measured, std::fabs(measured - shown), measured < 0 ? "below 0" : "above 100", shown);
    }
  }
  RecordCpuLoaded(IoTime, shown, measured);
}

namespace {

platform::ProcessorTime processorAtBegin;
std::uint64_t wallAtBeginUs = 0;

}  // namespace

void ProcessorTimeBegin() {
  wallAtBeginUs = MicrosecondClock();
  processorAtBegin = platform::ProcessProcessorTime();
}

void ProcessorTimeEnd() {
  const platform::ProcessorTime now = platform::ProcessProcessorTime();
  RecordProcessorTime(now.userMicroseconds - processorAtBegin.userMicroseconds,
                      now.systemMicroseconds - processorAtBegin.systemMicroseconds,
                      MicrosecondClock() - wallAtBeginUs, platform::UsableProcessors());
}

std::uint32_t ScanSample(std::uint64_t bytes, std::uint64_t elapsedMicroseconds) {
  if (elapsedMicroseconds == 0) elapsedMicroseconds = 1;
  // bytes * 1000 cannot overflow for a 32-bit step size.
  const std::uint64_t rate = bytes * 1000u / elapsedMicroseconds;
  return rate > std::numeric_limits<std::uint32_t>::max()
             ? std::numeric_limits<std::uint32_t>::max()
             : static_cast<std::uint32_t>(rate);
}
