// The software-level test thread: five timed passes of positioned reads of
// the volume through the ordinary file interface.
#include <cstdio>

#include "kelvarin.h"
#include "messages.h"
#include "latency.h"
#include "progress.h"
#include "run_record.h"
#include "run_state.h"
#include "test_threads.h"

namespace {

struct SoftwareThread {
  std::int32_t index = 0;
  HANDLE device = nullptr;
  std::uint8_t* buffer = nullptr;
  std::uint32_t size = 0;        // S
  std::uint64_t volumeSize = 0;  // T
  // Passes 1 to 5.
  latency::Histogram* latency = nullptr;
};

// Offset of request k of pass p. Passes 1, 3 and 5 use 32-bit offsets; passes
// 2 and 4 count back from the end of the volume in 64 bits.
std::uint64_t PassOffset(const SoftwareThread& t, int pass, std::uint32_t n, std::uint32_t k) {
  const std::uint32_t s = t.size;
  switch (pass) {
    case 1: return static_cast<std::uint32_t>(k * s);
    case 2:
      return t.volumeSize + static_cast<std::uint32_t>(k * s) - static_cast<std::uint32_t>(n * s);
    case 3: return static_cast<std::uint32_t>((n - k) * s);
    case 4:
      return t.volumeSize - static_cast<std::uint32_t>(n * s) - static_cast<std::uint32_t>(k * s);
    default: return s;
  }
}

// One request; false after a failed or short read (already reported).
bool Request(SoftwareThread& t, int pass, std::uint32_t n, std::uint32_t k) {
  const std::uint64_t offset = PassOffset(t, pass, n, k);
  LONG high = static_cast<LONG>(offset >> 32);
  SetFilePointer(t.device, static_cast<LONG>(static_cast<std::uint32_t>(offset)), &high,
                 FILE_BEGIN);
  DWORD bytesRead = 0;
  if (!ReadFile(t.device, t.buffer, t.size, &bytesRead, nullptr)) {
    const DWORD error = GetLastError();
    ProgressThreadStage(t.index, kStagePrinting);
    PrintMessage(MessageKind::Failure, "Error %d reading %s\n", static_cast<int>(error),
                 ScsiPortName);
    return false;
  }
  if (bytesRead != t.size) {
    ProgressThreadStage(t.index, kStagePrinting);
    if (pass == 2 || pass == 4) {
      PrintMessage(MessageKind::Failure, "Bytes readen %d != RaidIoRequestSize %d in pass %d\n",
                   static_cast<int>(bytesRead), static_cast<int>(t.size), static_cast<int>(k));
    } else {
      PrintMessage(MessageKind::Failure, "Bytes readen %d != RaidIoRequestSize %d\n",
                   static_cast<int>(bytesRead), static_cast<int>(t.size));
    }
    return false;
  }
  ProgressRequestSent(t.index);
  return true;
}

// What one pass measured: its rate, and for the run record the same interval
// in microseconds (0 when it was not timed) and its bytes.
struct PassResult {
  double rate = 0;
  std::uint64_t microseconds = 0;
  std::int64_t bytes = 0;
};

// One pass of N requests; request 0 is not timed. False after a failed read.
bool RunPass(SoftwareThread& t, int pass, PassResult& result) {
  const std::int32_t n = NUMBER_OF_PASSES;
  const std::uint32_t count = n > 0 ? static_cast<std::uint32_t>(n) : 0;
  DWORD timer = 0;
  std::uint64_t startUs = 0;
  for (std::uint32_t k = 0; k < count; ++k) {
    if (k == 1) {
      timer = GetTickCount();
      startUs = MicrosecondClock();
    }
    const std::uint64_t sent = RequestSent();
    if (!Request(t, pass, count, k)) return false;
    if (k >= 1) RequestDone(t.latency[pass - 1], sent);
  }
  const std::uint64_t endUs = MicrosecondClock();
  const DWORD end = GetTickCount();
  const std::int64_t bytes = count > 1 ? static_cast<std::int64_t>(count - 1) * t.size : 0;
  result.rate = TickRate(bytes, timer, end, count > 1);
  result.microseconds = count > 1 ? endUs - startUs : 0;
  result.bytes = bytes;
  return true;
}

}  // namespace

DWORD RaidThreadCode(void* indexPointer) {
  const std::int32_t index = *static_cast<const std::int32_t*>(indexPointer);
  ThreadReady.store(1, std::memory_order_release);
  const DWORD startTick = GetTickCount();

  if (!CheckRequestSize(true)) EndProgram();

  SoftwareThread t;
  t.index = index;
  t.latency = LatencyPasses(index, false);
  RaidIoRequestSize.store(static_cast<std::uint32_t>(RequestSize64()), std::memory_order_relaxed);
  t.size = RaidIoRequestSize.load(std::memory_order_relaxed);
  t.buffer = AllocateAlignedBuffer(t.size, IoScsiData.AlignmentMask);
  RecordThreadStart(index, false, static_cast<double>(t.size >> 10), false);

  t.device = OpenThreadDevice();

  ULONGLONG freeToCaller = 0;
  ULONGLONG totalFree = 0;
  if (!GetDiskFreeSpaceExA(TerminatedDriveName(DriveName).text, &freeToCaller, &t.volumeSize,
                           &totalFree)) {
    PrintMessage(MessageKind::Fatal, "\nError %d to get %s drive free space.\n",
                 static_cast<int>(GetLastError()), ScsiPortName);
    EndProgram();
  }

  ProgressThreadStage(index, kStagePrinting);
  std::printf("                        thread index: %d\n", index);
  std::printf("    Single transfer size (in KBytes): %.1f\n", static_cast<double>(t.size >> 10));
  std::printf("                           Test mode: %s\n", "Sequental I/O");

  static constexpr const char* kRateLine = "    Surface-to-Cache (in KBytes/sec): %.1f ";
  for (int pass = 1; pass <= 5; ++pass) {
    ProgressThreadStage(index, static_cast<ThreadStage>(pass));
    PassResult result;
    if (!RunPass(t, pass, result)) {
      ProgressThreadStage(index, kStageDone);
      RecordThreadEnd(index, false, nullptr, 0);
      CloseHandle(t.device);
      FreeAlignedBuffer(t.buffer, IoScsiData.AlignmentMask);
      FinishFailedThread(index);
      return 1;
    }
    const double rate = result.rate;
    ProgressThreadStage(index, kStagePrinting);
    switch (pass) {
      case 1:
        std::printf("\n                 Cache hit mode (Read-ahead Enabled)\n");
        std::printf(kRateLine, rate);
        std::printf("at logical block 0\n");
        break;
      case 3:
        std::printf("                 Cache miss mode (Read-ahead Disabled)\n");
        std::printf(kRateLine, rate);
        std::printf("at logical block 0\n");
        break;
      case 2:
      case 4:
        std::printf(kRateLine, rate);
        std::printf("at logical block (?)\n\n");
        break;
      default: std::printf("       Cache-to-Host (in KBytes/sec): %.1f\n\n", rate); break;
    }
    RecordSoftwarePass(index, pass, t.size >> 10, rate, result.microseconds, result.bytes);
  }

  CloseHandle(t.device);
  FreeAlignedBuffer(t.buffer, IoScsiData.AlignmentMask);
  const DWORD execTime = GetTickCount() - startTick;
  std::printf("                    thread exec time: %d\n", static_cast<int>(execTime));
  ProgressThreadStage(index, kStageDone);
  RecordThreadEnd(index, true, nullptr, execTime);
  FinishThread(index);
  return 0;
}
