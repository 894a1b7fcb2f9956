// RunState: the benchmark's process-wide state, one global per field.
// Fields shared with the test threads are atomics; everything else belongs to
// the main thread (or is read-only while the threads run).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/nt.h"
#include "platform/scsi_port.h"
#include "requests.h"

inline constexpr int kMaxThreads = 64;

// Settings group.
extern std::int32_t RealNumberOfThreads;
extern std::uint32_t ShowDefectList;
extern std::uint32_t DebugOutput;
extern std::uint32_t SameSectorIo;
extern char DriveName[16];
extern std::uint32_t ShowCacheSpeed;
extern std::int32_t NUMBER_OF_PASSES;
extern std::uint32_t SoftwareIo;
// Optional: non-zero prints the "Drive health" section after the mode pages.
extern std::uint32_t ShowHealth;

// Device and adapter group.
extern char ScsiPortName[28];
extern std::uint32_t AccessMode;
extern std::uint32_t ShareMode;
extern HANDLE ScsiPortHandMain;
extern IO_SCSI_CAPABILITIES IoScsiData;
extern std::int32_t SectorSize;
// Last logical block address, unsigned so drives between 1 and 2 TiB report
// their true end; 0xFFFFFFFF when the drive is larger (READ(10) cannot reach
// further). The true 64-bit last block is kept for the capacity report.
extern std::uint32_t MaxLogicalBlock;
extern std::uint64_t MaxLogicalBlock64;
extern std::uint8_t TargetId;
extern std::uint8_t Lun;

// Thread coordination and measurement group.
extern std::int32_t Index;
extern std::atomic<std::int32_t> ThreadReady;
extern std::atomic<std::int32_t> Complete;
extern std::atomic<HANDLE> ThreadIds[kMaxThreads];
extern std::atomic<std::int32_t> ThreadPrinting;
// Test threads that ended after a read failure (counted for the exit code).
extern std::atomic<std::int32_t> ThreadsFailed;
// Logical blocks the linear scan could not read (counted for the exit code).
extern std::uint64_t ScanUnreadableBlocks;
// The drive stopped answering during the scan, which ended there.
extern bool ScanDriveStopped;
extern std::uint32_t VoidTime;
extern std::uint32_t IoTime;
extern double Utilization;
extern std::atomic<std::int32_t> TransferSize;
extern std::atomic<std::uint32_t> RaidIoRequestSize;

// Working storage of the report phases (main thread only).
extern PassThruRequest ScsiPassThru;
extern PassThruDirRequest ScsiPassThruDir;
extern std::uint8_t AuxBuffer[2048];
extern std::uint8_t* IoBufferMain;
extern std::uint32_t ReturnedMain;
extern std::int32_t ScsiResultMain;
extern std::uint32_t LengthMain;
extern std::uint32_t ErrCodeMain;
extern std::uint32_t errorCode;
extern std::uint8_t PrintBus;
extern std::uint8_t PrintId;
extern std::uint8_t PrintLun;

// Gives every field its starting value: once before main, and again wherever
// tests run several phases in one process. The one list of starting values.
void ResetRunState();
