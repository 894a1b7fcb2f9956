// The hardware-level test thread: four timed passes of READ(10) through the
// direct pass-through request, optionally a fifth pass through the file
// interface, and a report of its own.
#include <cstdio>
#include <cstring>

#include "kelvarin.h"
#include "messages.h"
#include "latency.h"
#include "progress.h"
#include "run_record.h"
#include "run_state.h"
#include "test_threads.h"

namespace {

constexpr std::int32_t kUntimedRequests = 128;
constexpr std::uint32_t kMaxAttempts = 16;

struct HardwareThread {
  std::int32_t index = 0;
  HANDLE device = nullptr;
  PassThruRequest unitReady{};
  PassThruDirRequest read{};
  std::uint8_t* buffer = nullptr;
  ULONG transferLength = 0;
  DWORD bytesReturned = 0;
  BOOL lastResult = 0;
  std::uint32_t failures[4] = {};
  DWORD startTicks[5] = {};
  DWORD endTicks[5] = {};
  // The same intervals in microseconds, each read just inside its ticks.
  std::uint64_t startUs[5] = {};
  std::uint64_t endUs[5] = {};
  latency::Histogram* latency = nullptr;  // reads 1 to 4, cache pass
};

ReadPlan CurrentPlan() {
  ReadPlan plan;
  plan.transferSize = static_cast<std::uint32_t>(TransferSize.load(std::memory_order_relaxed));
  plan.sectorSize = static_cast<std::uint32_t>(SectorSize);
  plan.maxBlock = MaxLogicalBlock;
  plan.requests = NUMBER_OF_PASSES > 0 ? static_cast<std::uint32_t>(NUMBER_OF_PASSES) : 0;
  plan.sameSector = SameSectorIo != 0;
  return plan;
}

// Step 5: a fresh read request (the buffer of an earlier attempt is kept).
void PrepareReads(HardwareThread& t) {
  // In range: the thread checked the request size before its first read.
  const auto size = static_cast<std::int32_t>(RequestSize64());
  TransferSize.store(size, std::memory_order_relaxed);
  const std::int32_t transferSize = TransferSize.load(std::memory_order_relaxed);
  if (t.buffer == nullptr) {
    t.buffer = AllocateAlignedBuffer(static_cast<DWORD>(transferSize), IoScsiData.AlignmentMask);
    RecordThreadStart(t.index, true, transferSize / 1024.0, SameSectorIo != 0);
  }
  t.transferLength = static_cast<ULONG>(transferSize);
  FillPassThruDir(t.read, 10, t.transferLength, t.buffer);
  t.read.Sptd.Cdb[0] = scsi::kRead10;
}

inline void SendRead(HardwareThread& t, std::uint32_t lba, std::uint32_t blocks) {
  // The call writes back the bytes moved and the sense bytes delivered: after a
  // failed or short read the next request would otherwise ask for less.
  t.read.Sptd.DataTransferLength = t.transferLength;
  t.read.Sptd.SenseInfoLength = kSenseInfoLength;
  UCHAR* cdb = t.read.Sptd.Cdb;
  cdb[1] = 0;
  scsi::PutBe32(cdb + 2, lba);
  scsi::PutBe16(cdb + 7, blocks);
  t.lastResult =
      DeviceIoControl(t.device, IOCTL_SCSI_PASS_THROUGH_DIRECT, &t.read, scsi::kRequestRecordSize,
                      &t.read, scsi::kRequestRecordSize, &t.bytesReturned, nullptr);
  ProgressRequestSent(t.index);
}

// One pass of read k (1 to 4); true when its last request succeeded, or when
// it sent none (N <= 0): a pass that sends nothing has not failed.
bool RunPass(HardwareThread& t, int k) {
  const ReadPlan plan = CurrentPlan();
  const std::uint32_t blocks = plan.Blocks();
  const std::int32_t n = NUMBER_OF_PASSES;
  std::int32_t i = 0;
  ProgressThreadStage(t.index, static_cast<ThreadStage>(k));
  // The first requests of every pass settle the drive and are not timed.
  for (; i < n && i < kUntimedRequests; ++i) {
    SendRead(t, ReadLba(plan, k, static_cast<std::uint32_t>(i)), blocks);
  }
  if (i < n) {
    t.startTicks[k - 1] = GetTickCount();
    t.startUs[k - 1] = MicrosecondClock();
    t.latency[k - 1].Clear();  // a failed attempt's requests are not the pass's
    for (; i < n; ++i) {
      const std::uint64_t sent = RequestSent();
      SendRead(t, ReadLba(plan, k, static_cast<std::uint32_t>(i)), blocks);
      RequestDone(t.latency[k - 1], sent);
    }
  }
  t.endUs[k - 1] = MicrosecondClock();
  t.endTicks[k - 1] = GetTickCount();
  Sleep(10);
  return n <= 0 || RequestSucceeded(t.read.Sptd, t.lastResult);
}

// Runs read k until a pass succeeds; the 16th failure ends the program.
void RunRead(HardwareThread& t, int k) {
  for (;;) {
    if (k == 1) PrepareReads(t);
    if (RunPass(t, k)) return;
    ProgressThreadStage(t.index, kStagePrinting);
    if (DebugOutput != 0) {
      PrintStatusResults(t.lastResult, t.bytesReturned, &t.read, scsi::kRequestRecordSize);
      std::printf("in read %d\n", k);
    }
    RecordThreadReadFailure(t.index, k, scsi::GetBe32(t.read.Sptd.Cdb + 2), t.read.SenseArea,
                            t.read.Sptd.SenseInfoLength);
    const std::uint32_t failed = ++t.failures[k - 1];
    RecordThreadFailures(t.index, t.failures);
    if (failed >= kMaxAttempts) {
      PrintMessage(MessageKind::Fatal, "number of read retries exceeded maximum allowed\n");
      RecordThreadEnd(t.index, false, t.failures, 0);
      // The passes this thread completed still count; the failed attempt does not.
      t.latency[k - 1].Clear();
      LatencyThreadDone(t.index);
      EndProgram();
    }
    PrintMessage(MessageKind::Failure, "pass %d failed\n", static_cast<int>(failed - 1));
  }
}

// The fifth pass: the same bytes again and again through the file interface.
// False after a failed or short read (already reported).
bool RunCachePass(HardwareThread& t) {
  const std::int32_t transferSize = TransferSize.load(std::memory_order_relaxed);
  const std::int32_t n = NUMBER_OF_PASSES;
  for (std::int32_t j = 0; j < n; ++j) {
    if (j == 1) {
      t.startTicks[4] = GetTickCount();
      t.startUs[4] = MicrosecondClock();
    }
    LONG high = 0;
    SetFilePointer(t.device, transferSize, &high, FILE_BEGIN);
    DWORD bytesRead = 0;
    const std::uint64_t sent = RequestSent();
    const BOOL read =
        ReadFile(t.device, t.buffer, static_cast<DWORD>(transferSize), &bytesRead, nullptr);
    if (j >= 1) RequestDone(t.latency[4], sent);
    if (!read) {
      const DWORD error = GetLastError();
      ProgressThreadStage(t.index, kStagePrinting);
      PrintMessage(MessageKind::Failure, "Error %d reading %s\n", static_cast<int>(error),
                   ScsiPortName);
      return false;
    }
    if (bytesRead != static_cast<DWORD>(transferSize)) {
      ProgressThreadStage(t.index, kStagePrinting);
      PrintMessage(MessageKind::Failure, "Bytes readen %d != TransferSize %d\n",
                   static_cast<int>(bytesRead), transferSize);
      return false;
    }
  }
  t.endUs[4] = MicrosecondClock();
  t.endTicks[4] = GetTickCount();
  return true;
}

// The thread's buffer and device handle, once its report is out.
void ReleaseThread(HardwareThread& t) {
  FreeAlignedBuffer(t.buffer, IoScsiData.AlignmentMask);
  t.buffer = nullptr;
  CloseHandle(t.device);
  t.device = nullptr;
}

}  // namespace

DWORD ThreadCode(void* indexPointer) {
  HardwareThread t;
  t.index = *static_cast<const std::int32_t*>(indexPointer);
  ThreadReady.store(1, std::memory_order_release);
  t.latency = LatencyPasses(t.index, true);
  const DWORD startTick = GetTickCount();

  if (!CheckRequestSize(false)) EndProgram();

  t.device = OpenThreadDevice();

  if (!SendTestUnitReady(t.device, t.unitReady, &t.bytesReturned)) {
    const DWORD error = GetLastError();
    PrintMessageWithSystemText(MessageKind::Fatal, error, "\nError: Unit not ready, error was %d\n",
                               static_cast<int>(error));
    EndProgram();
  }
  if (t.unitReady.Spt.ScsiStatus != scsi::kStatusGood) {
    PrintMessage(MessageKind::Fatal, "\nError: Unit not ready!");
    EndProgram();
  }

  for (int k = 1; k <= 4; ++k) RunRead(t, k);

  if (ShowCacheSpeed != 0) {
    ProgressThreadStage(t.index, kStageCache);
    if (!RunCachePass(t)) {
      ProgressThreadStage(t.index, kStageDone);
      RecordThreadEnd(t.index, false, t.failures, 0);
      ReleaseThread(t);
      FinishFailedThread(t.index);
      return 1;
    }
  }

  const std::int32_t transferSize = TransferSize.load(std::memory_order_relaxed);
  const std::int64_t timedBytes =
      static_cast<std::int64_t>(NUMBER_OF_PASSES - kUntimedRequests) * transferSize;
  const std::int64_t cacheBytes = static_cast<std::int64_t>(NUMBER_OF_PASSES - 1) * transferSize;

  HardwareReport report;
  report.number = ThreadPrinting.fetch_add(1, std::memory_order_relaxed) + 1;
  report.threadIndex = t.index;
  std::memcpy(report.failures, t.failures, sizeof report.failures);
  report.transferSize = transferSize;
  report.sameSector = SameSectorIo != 0;
  for (int k = 0; k < 4; ++k) {
    report.rates[k] =
        TickRate(timedBytes, t.startTicks[k], t.endTicks[k], NUMBER_OF_PASSES > kUntimedRequests);
  }
  report.rates[4] = TickRate(cacheBytes, t.startTicks[4], t.endTicks[4], NUMBER_OF_PASSES > 1);
  for (int k = 0; k < (ShowCacheSpeed != 0 ? 5 : 4); ++k)
    LatencyPassRate(t.index, k, report.rates[k]);
  report.endBlock = CurrentPlan().EndBlock();
  report.showCacheSpeed = ShowCacheSpeed != 0;
  report.execTime = GetTickCount() - startTick;
  ProgressThreadStage(t.index, kStagePrinting);
  PrintHardwareReport(report);
  ProgressThreadStage(t.index, kStageDone);
  if (RecordActive()) {
    std::uint64_t microseconds[5] = {};
    std::int64_t bytes[5] = {};
    for (int k = 0; k < 5; ++k) {
      const bool timed = k < 4 ? NUMBER_OF_PASSES > kUntimedRequests : NUMBER_OF_PASSES > 1;
      if (!timed) continue;
      microseconds[k] = t.endUs[k] - t.startUs[k];
      bytes[k] = k < 4 ? timedBytes : cacheBytes;
    }
    RecordHardwareThread(report, microseconds, bytes);
    RecordThreadEnd(t.index, true, t.failures, 0);
  }

  ReleaseThread(t);
  FinishThread(t.index);
  return 0;
}
