/*
 * Allocates every run-state global declared in run_state.h and supplies ResetRunState, the single
 * list of their starting values. Static storage zeroes all fields first. The kStarted initializer
 * at the end of this file then calls ResetRunState before main. Tests may call it again for a
 * fresh state. It sets the non-zero defaults: 16 threads, 512 passes, 256-byte sectors and a
 * 65536-byte request size.
 */
#include "run_state.h"

#include <cstring>

// Every field starts at zero here; ResetRunState, run once before main,
// gives the others their starting values.

std::int32_t RealNumberOfThreads;
std::uint32_t ShowDefectList;
std::uint32_t DebugOutput;
std::uint32_t SameSectorIo;
char DriveName[16];
std::uint32_t ShowCacheSpeed;
std::int32_t NUMBER_OF_PASSES;
std::uint32_t SoftwareIo;
std::uint32_t ShowHealth;

char ScsiPortName[28];
std::uint32_t AccessMode;
std::uint32_t ShareMode;
HANDLE ScsiPortHandMain;
IO_SCSI_CAPABILITIES IoScsiData;
std::int32_t SectorSize;
std::uint32_t MaxLogicalBlock;
std::uint64_t MaxLogicalBlock64;
std::uint8_t TargetId;
std::uint8_t Lun;

std::int32_t Index;
std::atomic<std::int32_t> ThreadReady;
std::atomic<std::int32_t> Complete;
std::atomic<HANDLE> ThreadIds[kMaxThreads];
std::atomic<std::int32_t> ThreadPrinting;
std::atomic<std::int32_t> ThreadsFailed;
std::uint64_t ScanUnreadableBlocks;
bool ScanDriveStopped;
std::uint32_t VoidTime;
std::uint32_t IoTime;
double Utilization;
std::atomic<std::int32_t> TransferSize;
std::atomic<std::uint32_t> RaidIoRequestSize;

PassThruRequest ScsiPassThru;
PassThruDirRequest ScsiPassThruDir;
alignas(64) std::uint8_t AuxBuffer[2048];
std::uint8_t* IoBufferMain;
std::uint32_t ReturnedMain;
std::int32_t ScsiResultMain;
std::uint32_t LengthMain;
std::uint32_t ErrCodeMain;
std::uint32_t errorCode;
std::uint8_t PrintBus;
std::uint8_t PrintId;
std::uint8_t PrintLun;

void ResetRunState() {
  RealNumberOfThreads = 16;
  // Every optional report and I/O-mode switch starts off, at zero.
  ShowDefectList = DebugOutput = SameSectorIo = ShowCacheSpeed = SoftwareIo = ShowHealth = 0;
  std::memset(DriveName, 0, sizeof DriveName);
  NUMBER_OF_PASSES = 512;
  std::memset(ScsiPortName, 0, sizeof ScsiPortName);
  // The port is opened for reading only, while other handles may still read and write it.
  AccessMode = GENERIC_READ;
  ShareMode = FILE_SHARE_READ | FILE_SHARE_WRITE;
  ScsiPortHandMain = nullptr;
  IoScsiData = {};
  SectorSize = 256;
  MaxLogicalBlock = 0;
  MaxLogicalBlock64 = 0;
  TargetId = Lun = 0;
  Index = 0;
  ThreadReady.store(0);
  Complete.store(0);
  // Each of the kMaxThreads handle slots goes back to null through its own atomic store.
  for (auto& id : ThreadIds) id.store(nullptr);
  ThreadPrinting.store(0);
  ThreadsFailed.store(0);
  ScanUnreadableBlocks = 0;
  ScanDriveStopped = false;
  VoidTime = IoTime = 0;
  Utilization = 0;
  TransferSize.store(0);
  // The shared request size starts at 65536, while TransferSize starts at 0.
  RaidIoRequestSize.store(65536);
  ScsiPassThru = {};
  ScsiPassThruDir = {};
  // The 2048-byte scratch buffer is cleared in full on each reset, not only its first use.
  std::memset(AuxBuffer, 0, sizeof AuxBuffer);
  IoBufferMain = nullptr;
  ReturnedMain = LengthMain = ErrCodeMain = errorCode = 0;
  ScsiResultMain = 0;
  PrintBus = PrintId = PrintLun = 0;
}

namespace {

// Dynamic initialisation of this file, after the zeroing of the fields above
// and before main; nothing reads the run state earlier.
[[maybe_unused]] const bool kStarted = (ResetRunState(), true);

}  // namespace
