// What the two kinds of test thread and their launcher share: the end of a
// thread, the request size checks, the address arithmetic of the
// hardware-level passes, the rates and the hardware-level report.
#pragma once

#include <cstdint>

#include "platform/nt.h"

// Ends the whole process with exit code 1 (standard output flushed). Safe when
// several threads fail at once: the first one exits, the others wait for it.
[[noreturn]] void EndProgram();

// A drive name of at most 16 bytes (the size of DriveName), always NUL-terminated.
struct DriveNameText {
  char text[17] = {};
};
DriveNameText TerminatedDriveName(const char* name);

// Busy-waits (no sleep, no yield) until Complete has reached `threads`.
void WaitForAllThreads(std::int32_t threads);

// Normal end of a test thread: counts it in Complete, waits for all threads,
// then closes its own entry of ThreadIds.
void FinishThread(std::int32_t threadIndex);

// End of a test thread after a read failure: counts it in Complete and closes
// its own entry of ThreadIds without waiting for the other threads.
void FinishFailedThread(std::int32_t threadIndex);

// Checks that the adapter's capabilities and the sector size give a usable
// request size for the test level (software: non-zero). Prints one line and
// returns false when they do not: a zero block length, no physical pages, a
// request of no bytes or one too large for a READ(10).
bool CheckRequestSize(bool softwareLevel);

// Checks, before any thread reads, that the drive holds every byte that the
// passes of the level read and that their 32-bit addresses do not wrap.
// Prints one line naming the bytes needed and the bytes held, and returns
// false, when it does not. Needs a usable request size (CheckRequestSize).
bool CheckDriveHoldsPasses(bool softwareLevel);

// Opens the thread's own handle on ScsiPortName; a failure is reported and
// ends the program.
HANDLE OpenThreadDevice();

// The request size of both levels: MaximumPhysicalPages x 4096 - SectorSize,
// formed in 64 bits so that a bad capability shows as out of range, not wrapped.
std::int64_t RequestSize64();

// Per-pass constants of the hardware-level reads; every address is formed in
// unsigned 32-bit arithmetic (the low 32 bits of the signed formulas, without
// overflow), so drives up to 2 TiB get their true end-of-drive blocks.
struct ReadPlan {
  std::uint32_t transferSize = 0;  // TransferSize
  std::uint32_t sectorSize = 0;    // SectorSize
  std::uint32_t maxBlock = 0;      // M
  std::uint32_t requests = 0;      // N (only used when positive)
  bool sameSector = false;

  std::uint32_t Blocks() const { return transferSize / sectorSize; }    // B
  std::uint32_t Blocks16MiB() const { return 16777216u / sectorSize; }  // K
  std::uint32_t P(std::uint32_t i) const { return (i * transferSize) / sectorSize; }
  std::uint32_t Q() const { return P(requests); }
  // The block shown with the end-of-drive rates: M - K - B.
  std::uint32_t EndBlock() const { return maxBlock - Blocks16MiB() - Blocks(); }
};

// Logical block address of request i of read 1 to 4.
inline std::uint32_t ReadLba(const ReadPlan& plan, int read, std::uint32_t i) {
  const std::uint32_t m = plan.maxBlock;
  const std::uint32_t k = plan.Blocks16MiB();
  if (plan.sameSector) {
    switch (read) {
      case 1: return 0;
      case 3: return plan.Q();
      default: return m - k;
    }
  }
  switch (read) {
    case 1: return plan.P(i);
    case 2: return plan.P(i) - plan.Q() - k + m;
    case 3: return plan.Q() - plan.P(i);
    default: return m - k - plan.P(i);
  }
}

// Bytes per millisecond over a tick interval (taken modulo 2^32). An interval
// that was not timed or did not advance the clock measures nothing: 0.
double TickRate(std::int64_t bytes, DWORD startTick, DWORD endTick, bool timed);

// Everything the hardware-level report prints.
struct HardwareReport {
  std::int32_t number = 0;  // the value ThreadPrinting reached with this report
  std::int32_t threadIndex = 0;
  std::uint32_t failures[4] = {};
  std::int32_t transferSize = 0;
  bool sameSector = false;
  double rates[5] = {};        // reads 1 to 4, then cache to host
  std::uint32_t endBlock = 0;  // M - K - B
  bool showCacheSpeed = false;
  std::uint32_t execTime = 0;
};
void PrintHardwareReport(const HardwareReport& report);

// CLOCK_MONOTONIC in microseconds: the run record times each pass with it
// beside its tick count.
std::uint64_t MicrosecondClock();

// The three CPU utilisation lines; a VoidTime of 0 shows 0.00. The percentage
// is printed within 0.00 to 100.00: a probe that measured outside them was
// disturbed (or never ran under load), which standard error says, with the
// figure it measured.
void PrintUtilization();
// The processor time the whole process uses while the test threads run,
// from the kernel: taken when they are launched and when the last is done,
// for the run record.
void ProcessorTimeBegin();
void ProcessorTimeEnd();

// A scan sample: bytes per millisecond, rounded down, from a microsecond
// interval (at least 1 us counts), at most 0xFFFFFFFF.
std::uint32_t ScanSample(std::uint64_t bytes, std::uint64_t elapsedMicroseconds);
