// The phases of a kelvarin run and the helpers they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/nt.h"
#include "report_fields.h"
#include "requests.h"

// ---- run driver and settings (driver.cpp) ----
// The whole run; its result is the exit code. Some failures end the process at once.
int KelvarinMain();
// The one argument acted on, alone, exactly: "--help" prints the usage,
// "--version" the version; true when it was one of them (exit code 0, no
// run). Any other arguments are ignored, as ever.
bool AnswerHelpOrVersion(int argc, const char* const* argv);
// Reads the nine settings in their order; ends the process with exit code 1 on failure.
void ReadSettings(std::uint32_t* singleStepInKBytes);
// ScsiPortName from DriveName ("/dev/" + name, or the name when it contains '/').
void BuildScsiPortName();
// The same mapping into a caller's buffer; the name is read up to its NUL or `nameSize` bytes.
void BuildDevicePath(const char* name, std::size_t nameSize, char* path, std::size_t pathSize);
void PrintBanner();
void PrintExecutionOptions();
// What the options show as the drive: a name of the Drives key as what it
// stands for (never with its credentials), any other name as its device path.
const char* MappedDriveName();

// ---- requests and diagnostics (diagnostics.cpp) ----
// Steps 1 and 2 of every request, then the command's lengths.
void FillPassThru(PassThruRequest& request, UCHAR cdbLength, ULONG dataTransferLength);
void FillPassThruDir(PassThruDirRequest& request, UCHAR cdbLength, ULONG dataTransferLength,
                     void* dataBuffer);
// Send a filled request through main's handle; the outcome lands in
// ScsiResultMain, ReturnedMain and LengthMain. A plain request sends its
// header and takes back `outLength` bytes of the record.
void SendPassThru(PassThruRequest& request, DWORD outLength);
void SendDirect(PassThruDirRequest& request);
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
// Frees a buffer of AllocateAlignedBuffer with the same mask (nullptr: nothing).
void FreeAlignedBuffer(std::uint8_t* buffer, DWORD alignmentMask);

// TEST UNIT READY through `request` on `device`. A reset or a media change
// leaves a UNIT ATTENTION for the first command that reaches the unit, which
// says nothing of its readiness: the request is sent again while it answers
// one, at most kUnitAttentionRepeats more times. Returns the last call's result.
inline constexpr int kUnitAttentionRepeats = 3;
BOOL SendTestUnitReady(HANDLE device, PassThruRequest& request, DWORD* bytesReturned);
// CHECK CONDITION with the sense key UNIT ATTENTION, from the sense bytes delivered.
bool AnsweredUnitAttention(const PassThruRequest& request);

// ---- device replies (diagnostics.cpp) ----
// What a command brought back: its data buffer and the byte count the call
// reported. The count comes from the device side and may exceed the buffer;
// the decoders read only inside `bytes`.
struct DeviceReply {
  std::span<const std::uint8_t> bytes;
  std::uint32_t received = 0;
};
// printf into the end of `out`.
void AppendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Text a device supplied (an inquiry field), as the reports print it: up to
// its first NUL, with every byte outside 0x20-0x7E shown as '?', so that no
// control or escape sequence reaches the terminal.
std::string DeviceText(std::span<const std::uint8_t> field);

// ---- CPU load probe (cpu_probe.cpp) ----
DWORD CPUReq();

// ---- identification report (identify.cpp) ----
// Adapter capabilities, TEST UNIT READY, device report, capacity. Returns 0 to go
// on, 1 when main must return 1; a unit that is not ready ends the process.
int ShowAdapterAndDevice();
void PrintInquiryData(const std::uint8_t* busInfo, std::uint8_t pathId, std::uint8_t targetId,
                      std::uint8_t lun);

// The peripheral device type of inquiry byte 0: its code (0x7F for a LUN
// that is not present) and the report's text of it, line end included.
struct DeviceType {
  std::uint8_t code = 0;
  std::string text;
};
DeviceType DecodeDeviceType(std::uint8_t byte);

// What READ CAPACITY tells of the drive.
struct DriveCapacity {
  std::uint64_t lastBlock = 0;  // the last logical block address
  std::uint32_t blockLength = 0;
  // False when READ CAPACITY(10) said 0xFFFFFFFF and READ CAPACITY(16) told
  // nothing more: the drive has at least 2^32 blocks, how many is unknown.
  bool exact = true;
};
// A READ CAPACITY(10) reply.
DriveCapacity DecodeReadCapacity10(DeviceReply reply);
// A READ CAPACITY(16) reply; nothing when it is too short to hold both fields.
std::optional<DriveCapacity> DecodeReadCapacity16(DeviceReply reply);
// The capacity report's lines.
std::string CapacityReport(const DriveCapacity& capacity);

// ---- defect lists (defect_list.cpp) ----
void ShowDefectLists();

enum class DefectListKind { Grown, Primary };
// The report of one READ DEFECT DATA reply, its title included. Only a list
// in the physical sector format that was asked for is decoded into cylinder,
// head and sector lines (also one that came with CHECK CONDITION and
// RECOVERED ERROR), and only from the bytes received; a list in any other
// format shows its length, its count and its format, with `recoveredError`
// noted after the format.
std::string DefectListReport(DefectListKind list, DeviceReply reply, bool recoveredError);

// One descriptor of a list in the physical sector format.
struct PhysicalSectorDefect {
  std::uint32_t cylinder = 0;
  std::uint8_t head = 0;
  std::uint32_t sector = 0;
};
// What a READ DEFECT DATA reply tells, decoded as the report prints it.
struct DefectListFacts {
  std::uint16_t lengthBytes = 0;  // the list length of the header
  bool formatSent = false;        // the reply holds the format byte
  std::uint8_t format = 0;        // bits 2-0 of header byte 1
  bool recoveredError = false;
  // A list of the physical sector format with GOOD status: its descriptors
  // are printed.
  bool descriptorsShown = false;
  // The count printed, where the format tells the size of a descriptor.
  std::optional<std::uint32_t> badSectors;
  std::vector<PhysicalSectorDefect> defects;  // when descriptorsShown
};
DefectListFacts DecodeDefectList(DeviceReply reply, bool recoveredError);
std::string DefectListReport(DefectListKind list, const DefectListFacts& facts);
// The decoded values the record keeps of a list, beside its defects.
std::vector<DecodedField> DefectListFields(DefectListKind list, const DefectListFacts& facts);

// ---- mode pages (mode_pages.cpp) ----
void ShowModePages();

// The mode page of a MODE SENSE(6) reply: it follows the 4-byte header and
// the block descriptors whose length header byte 3 gives, and ends with the
// bytes received. Empty when the header puts the page's code and length bytes
// outside the bytes received.
std::span<const std::uint8_t> ModePageBytes(DeviceReply reply);
// The report of one MODE SENSE(6) reply for `pageCode`, its title included;
// empty for a page the report does not show and for a reply whose page lies
// outside the bytes received. Page bytes past the reply read as 0.
std::string ModePageReport(std::uint8_t pageCode, DeviceReply reply);
// Why a reply for `pageCode` has no page to report (one line), or empty.
std::string ModePageFault(std::uint8_t pageCode, DeviceReply reply);
// The values of the report's lines, decoded as they are printed, one field
// a printed line, each under its key; empty where the report is.
std::vector<DecodedField> ModePageFields(std::uint8_t pageCode, DeviceReply reply);
// The report's title of a page ("Caching page (0x08)"); empty for a page it
// does not show.
std::string ModePageHeading(std::uint8_t pageCode);

// ---- tests (orchestration.cpp, hw_thread.cpp, sw_thread.cpp, linear_scan.cpp) ----
// Launch, probe, wait, scan, utilisation; returns the exit code of main: 0,
// 1, or the sum of kExitResultsFileNotWritten, kExitThreadFailed and
// kExitUnreadableBlocks as they apply.
int RunTests(std::uint32_t singleStepInKBytes);
DWORD ThreadCode(void* indexPointer);
DWORD RaidThreadCode(void* indexPointer);
// 0 when the results file was written, 1 when it was not.
int ShowDeviceLinearRead(const char* driveName, std::uint32_t singleStepInKBytes);
// Before the tests: false, with one line on standard error saying why, when
// the scan will not write the results file (unusable step, a kelvarin.rst
// already there, a directory where no file can be made).
bool ResultsFileCanBeWritten(std::uint32_t singleStepInKBytes);

// Exit codes of a run that reaches its end, besides 0; they add up.
inline constexpr int kExitResultsFileNotWritten = 2;
inline constexpr int kExitThreadFailed = 4;
inline constexpr int kExitOutputNotWritten = 8;
inline constexpr int kExitUnreadableBlocks = 16;
