#include "run_state.h"

#include <cstring>

std::int32_t RealNumberOfThreads = 16;
std::uint32_t ShowDefectList = 0;
std::uint32_t DebugOutput = 0;
std::uint32_t SameSectorIo = 0;
char DriveName[16] = {};
std::uint32_t ShowCacheSpeed = 0;
std::int32_t NUMBER_OF_PASSES = 512;
std::uint32_t SoftwareIo = 0;

char ScsiPortName[28] = {};
std::uint32_t AccessMode = GENERIC_READ;
std::uint32_t ShareMode = FILE_SHARE_READ | FILE_SHARE_WRITE;
HANDLE ScsiPortHandMain = nullptr;
IO_SCSI_CAPABILITIES IoScsiData = {};
std::int32_t SectorSize = 256;
std::uint32_t MaxLogicalBlock = 0;
std::uint64_t MaxLogicalBlock64 = 0;
std::uint8_t TargetId = 0;
std::uint8_t Lun = 0;

std::int32_t Index = 0;
std::atomic<std::int32_t> ThreadReady{0};
std::atomic<std::int32_t> Complete{0};
std::atomic<HANDLE> ThreadIds[kMaxThreads] = {};
std::atomic<std::int32_t> ThreadPrinting{0};
std::atomic<std::int32_t> ThreadsFailed{0};
std::uint32_t VoidTime = 0;
std::uint32_t IoTime = 0;
double Utilization = 0;
std::atomic<std::int32_t> TransferSize{0};
std::atomic<std::uint32_t> RaidIoRequestSize{65536};

PassThruRequest ScsiPassThru = {};
PassThruDirRequest ScsiPassThruDir = {};
alignas(64) std::uint8_t AuxBuffer[2048] = {};
std::uint8_t* IoBufferMain = nullptr;
std::uint32_t ReturnedMain = 0;
std::int32_t ScsiResultMain = 0;
std::uint32_t LengthMain = 0;
std::uint32_t ErrCodeMain = 0;
std::uint32_t errorCode = 0;
std::uint8_t PrintBus = 0;
std::uint8_t PrintId = 0;
std::uint8_t PrintLun = 0;

void ResetRunState() {
  RealNumberOfThreads = 16;
  ShowDefectList = DebugOutput = SameSectorIo = ShowCacheSpeed = SoftwareIo = 0;
  std::memset(DriveName, 0, sizeof DriveName);
  NUMBER_OF_PASSES = 512;
  std::memset(ScsiPortName, 0, sizeof ScsiPortName);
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
  for (auto& id : ThreadIds) id.store(nullptr);
  ThreadPrinting.store(0);
  ThreadsFailed.store(0);
  VoidTime = IoTime = 0;
  Utilization = 0;
  TransferSize.store(0);
  RaidIoRequestSize.store(65536);
  ScsiPassThru = {};
  ScsiPassThruDir = {};
  std::memset(AuxBuffer, 0, sizeof AuxBuffer);
  IoBufferMain = nullptr;
  ReturnedMain = LengthMain = ErrCodeMain = errorCode = 0;
  ScsiResultMain = 0;
  PrintBus = PrintId = PrintLun = 0;
}
