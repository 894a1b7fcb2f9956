// The phases of a kelvarin run and the helpers they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/nt.h"
#include "requests.h"

// ---- run driver and settings (driver.cpp) ----
// The whole run; its result is the exit code. Some failures end the process at once.
int KelvarinMain();
// Reads the nine settings in their order; ends the process with exit code 1 on failure.
void ReadSettings(std::uint32_t* singleStepInKBytes);
// ScsiPortName from DriveName ("/dev/" + name, or the name when it contains '/').
void BuildScsiPortName();
// The same mapping into a caller's buffer; the name is read up to its NUL or `nameSize` bytes.
void BuildDevicePath(const char* name, std::size_t nameSize, char* path, std::size_t pathSize);
void PrintBanner();
void PrintExecutionOptions();

// ---- requests and diagnostics (diagnostics.cpp) ----
// Steps 1 and 2 of every request, then the command's lengths.
void FillPassThru(PassThruRequest& request, UCHAR cdbLength, ULONG dataTransferLength);
void FillPassThruDir(PassThruDirRequest& request, UCHAR cdbLength, ULONG dataTransferLength,
                     void* dataBuffer);
// The standard rule: GOOD status and a successful call.
bool RequestSucceeded(const SCSI_PASS_THROUGH& header, BOOL result);
// READ DEFECT DATA: the standard rule, or CHECK CONDITION with sense byte 2 = 0x01.
bool DefectRequestSucceeded(const PassThruDirRequest& request, BOOL result);
void PrintErrorMessage(DWORD code);
void PrintStatusResults(std::int32_t result, DWORD bytesReturned, const void* record,
                        DWORD dumpLength);
void PrintSenseInfo(const void* record);
// The sense key, ASC and ASCQ of sense data in words ("ILLEGAL REQUEST: Logical
// block address out of range"); what is there of them when the data is short.
std::string SenseMeaning(const std::uint8_t* sense, std::size_t length);
void PrintDataBuffer(const void* buffer, DWORD length);
std::uint8_t* AllocateAlignedBuffer(DWORD size, DWORD alignmentMask);

// ---- CPU load probe (cpu_probe.cpp) ----
DWORD CPUReq();

// ---- identification report (identify.cpp) ----
// Adapter capabilities, TEST UNIT READY, device report, capacity. Returns 0 to go
// on, 1 when main must return 1; a unit that is not ready ends the process.
int ShowAdapterAndDevice();
void PrintInquiryData(const std::uint8_t* busInfo, std::uint8_t pathId, std::uint8_t targetId,
                      std::uint8_t lun);

// ---- defect lists (defect_list.cpp) ----
void ShowDefectLists();

// ---- mode pages (mode_pages.cpp) ----
void ShowModePages();

// ---- tests (orchestration.cpp, hw_thread.cpp, sw_thread.cpp, linear_scan.cpp) ----
// Launch, probe, wait, scan, utilisation; returns the exit code of main.
int RunTests(std::uint32_t singleStepInKBytes);
DWORD ThreadCode(void* indexPointer);
DWORD RaidThreadCode(void* indexPointer);
int ShowDeviceLinearRead(const char* driveName, std::uint32_t singleStepInKBytes);
