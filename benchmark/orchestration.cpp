// The test phase: launch the test threads one by one with the start
// handshake, probe the CPU under load, wait for every thread, scan the
// volume, report the utilisation.
#include <cstdio>

#include "kelvarin.h"
#include "messages.h"
#include "progress.h"
#include "run_state.h"
#include "test_threads.h"

int RunTests(std::uint32_t singleStepInKBytes) {
  std::printf("\n\n                 Executing non-destructive tests\n");
  std::printf("                 ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\n");

  if (RealNumberOfThreads > kMaxThreads) {
    // Nothing would count the threads beyond the table, so the wait would never end.
    PrintMessage(MessageKind::Fatal, "number of I/O threads %d exceeds the maximum of %d\n",
                 RealNumberOfThreads, kMaxThreads);
    return 1;
  }
  if (RealNumberOfThreads > 0 &&
      (!CheckRequestSize(SoftwareIo != 0) || !CheckDriveHoldsPasses(SoftwareIo != 0))) {
    return 1;
  }
  // Hours of scanning may lie ahead: say now when they will leave no file.
  if (RealNumberOfThreads != 0) ResultsFileCanBeWritten(singleStepInKBytes);

  const LPTHREAD_START_ROUTINE procedure = SoftwareIo != 0 ? RaidThreadCode : ThreadCode;
  Index = 0;
  ProgressTestsBegin(RealNumberOfThreads, NUMBER_OF_PASSES);
  ProcessorTimeBegin();
  if (RealNumberOfThreads > 0) {
    do {
      ThreadReady.store(0, std::memory_order_relaxed);
      DWORD threadId = 0;
      HANDLE thread = CreateThread(nullptr, 0, procedure, &Index, 0, &threadId);
      ThreadIds[Index].store(thread, std::memory_order_release);
      if (thread == nullptr) {
        ProgressClear();
        PrintMessage(MessageKind::Fatal, "thread creation failed\n");
        return 1;
      }
      // The thread has copied its index once it is ready; only then may Index change.
      while (ThreadReady.load(std::memory_order_acquire) == 0) {
      }
      if (RealNumberOfThreads - Index == 1) IoTime = CPUReq();
      ++Index;
    } while (Index < RealNumberOfThreads);
  }

  ProgressWaitForThreads(RealNumberOfThreads);
  ProcessorTimeEnd();
  std::printf("\n");

  int exitCode = 0;
  if (RealNumberOfThreads != 0 && ShowDeviceLinearRead(DriveName, singleStepInKBytes) != 0) {
    exitCode += kExitResultsFileNotWritten;
  }
  if (ThreadsFailed.load(std::memory_order_relaxed) != 0) exitCode += kExitThreadFailed;
  if (ScanUnreadableBlocks != 0 || ScanDriveStopped) exitCode += kExitUnreadableBlocks;

  PrintUtilization();
  return exitCode;
}
