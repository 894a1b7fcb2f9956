// The request records' common fields, the success rules, and the diagnostics
// printed for a failed request. Every function here may run on several threads
// at once: nothing is kept between calls, and each message is one printf.
#include <scsi/sg_lib.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "kelvarin.h"
#include "run_state.h"

namespace {

constexpr USHORT kHeaderLength = 44;
constexpr UCHAR kSenseInfoLength = 24;
constexpr ULONG kTimeOutSeconds = 200;
constexpr ULONG kSenseInfoOffset = 48;
constexpr ULONG kDataBufferOffset = 80;
constexpr std::size_t kSenseAreaSize = 32;
constexpr std::size_t kSenseKeyByte = 2;  // in the returned sense data
constexpr UCHAR kRecoveredErrorSense = 0x01;
constexpr DWORD kMessageBufferSize = 80;

void FillHeader(SCSI_PASS_THROUGH& header, UCHAR cdbLength, ULONG dataTransferLength) {
  header.Length = kHeaderLength;
  header.PathId = 0;
  header.TargetId = TargetId;
  header.Lun = Lun;
  header.SenseInfoLength = kSenseInfoLength;
  header.DataIn = SCSI_IOCTL_DATA_IN;
  header.TimeOutValue = kTimeOutSeconds;
  header.SenseInfoOffset = kSenseInfoOffset;
  header.CdbLength = cdbLength;
  header.DataTransferLength = dataTransferLength;
}

// The header of a record given by address; the records may sit anywhere, so
// it is copied out rather than cast.
SCSI_PASS_THROUGH HeaderOf(const void* record) {
  SCSI_PASS_THROUGH header;
  std::memcpy(&header, record, sizeof header);
  return header;
}

}  // namespace

void FillPassThru(PassThruRequest& request, UCHAR cdbLength, ULONG dataTransferLength) {
  std::memset(&request, 0, sizeof request);
  FillHeader(request.Spt, cdbLength, dataTransferLength);
  request.Spt.DataBufferOffset = kDataBufferOffset;
}

void FillPassThruDir(PassThruDirRequest& request, UCHAR cdbLength, ULONG dataTransferLength,
                     void* dataBuffer) {
  std::memset(&request, 0, sizeof request);
  FillHeader(request.Sptd, cdbLength, dataTransferLength);
  // The 32-bit field shows the low half; the platform uses the full address.
  request.Sptd.DataBufferOffset =
      static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(dataBuffer) & 0xFFFFFFFFu);
  request.DataBufferAddress = dataBuffer;
}

bool RequestSucceeded(const SCSI_PASS_THROUGH& header, BOOL result) {
  return header.ScsiStatus == kScsiStatusGood && result != 0;
}

bool DefectRequestSucceeded(const PassThruDirRequest& request, BOOL result) {
  if (RequestSucceeded(request.Sptd, result)) return true;
  // A drive may deliver the list with RECOVERED ERROR; the list is good then.
  return request.Sptd.ScsiStatus == kScsiStatusCheckCondition &&
         request.SenseArea[kSenseKeyByte] == kRecoveredErrorSense;
}

void PrintErrorMessage(DWORD code) {
  char message[kMessageBufferSize];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, message,
                                kMessageBufferSize, nullptr);
  if (length == 0) {
    std::printf("format message failed. error: %d\n", static_cast<int>(GetLastError()));
    return;
  }
  std::printf("%s\n", message);
}

void PrintStatusResults(std::int32_t result, DWORD bytesReturned, const void* record,
                        DWORD dumpLength) {
  if (result == 0) {
    DWORD error = GetLastError();
    std::printf("error: %d  ", static_cast<int>(error));
    PrintErrorMessage(error);
  }
  SCSI_PASS_THROUGH header = HeaderOf(record);
  if (header.ScsiStatus != kScsiStatusGood) {
    PrintSenseInfo(record);
    return;
  }
  std::printf("\nerror: Scsi status: %02Xh, Bytes returned: %Xh, ", header.ScsiStatus,
              bytesReturned);
  std::printf("data buffer length: %Xh\n\n\n", header.DataTransferLength);
  PrintDataBuffer(record, dumpLength);
}

void PrintSenseInfo(const void* record) {
  SCSI_PASS_THROUGH header = HeaderOf(record);
  std::printf("\nStrange reaction: SCSI Status: %02Xh\n\n", header.ScsiStatus);
  if (header.SenseInfoLength == 0) return;
  std::printf("SCSI Sense Info:\n");
  std::printf("--------------------------------------------------------------\n");
  // SenseInfoLength comes back from the device side; the area holds 32 bytes.
  std::size_t count = header.SenseInfoLength;
  if (count > kSenseAreaSize) count = kSenseAreaSize;
  const auto* sense = static_cast<const std::uint8_t*>(record) + kSenseInfoOffset;
  for (std::size_t i = 0; i < count; ++i) std::printf("%02X ", sense[i]);
  std::printf("\n%s\n\n", SenseMeaning(sense, count).c_str());
}

std::string SenseMeaning(const std::uint8_t* sense, std::size_t length) {
  // The key sits in byte 2 of fixed format and byte 1 of descriptor format;
  // fixed format carries ASC and ASCQ only from 14 bytes on.
  const std::uint8_t code = length > 0 ? sense[0] & 0x7F : 0;
  const bool fixed = code == 0x70 || code == 0x71;
  const bool descriptor = code == 0x72 || code == 0x73;
  char text[160];
  if ((!fixed && !descriptor) || length < (fixed ? 3u : 4u)) {
    std::snprintf(text, sizeof text, "Sense data of unknown format (response code %02Xh)", code);
    return text;
  }
  // Fixed format: byte 7 tells how many bytes follow it.
  if (fixed && length > 7 && length > std::size_t{sense[7]} + 8) length = std::size_t{sense[7]} + 8;
  sg_scsi_sense_hdr header{};
  sg_scsi_normalize_sense(sense, static_cast<int>(length), &header);
  std::string meaning = sg_get_sense_key_str(header.sense_key, sizeof text, text);
  for (char& c : meaning) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (fixed && length < 14) return meaning;
  std::string additional = sg_get_asc_ascq_str(header.asc, header.ascq, sizeof text, text);
  static constexpr std::string_view kLead = "Additional sense: ";
  if (additional.starts_with(kLead)) additional.erase(0, kLead.size());
  return meaning + ": " + additional;
}

void PrintDataBuffer(const void* buffer, DWORD length) {
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  std::printf("      00  01  02  03  04  05  06  07   08  09  0A  0B  0C  0D  0E  0F\n");
  std::printf("      ---------------------------------------------------------------\n");
  for (DWORD i = 0; i < length; ++i) {
    if (i % 16 == 0) std::printf(" %03X  ", i);
    std::printf("%02X  ", bytes[i]);
    if ((i + 1) % 8 == 0) std::printf(" ");
    if ((i + 1) % 16 == 0) std::printf("\n");
  }
  std::printf("\n\n");
}

std::uint8_t* AllocateAlignedBuffer(DWORD size, DWORD alignmentMask) {
  // size + mask is computed wide; where it cannot be represented the request
  // fails like any allocation that the heap refuses.
  std::uint64_t total = std::uint64_t{size} + alignmentMask;
  void* block = nullptr;
  if (total <= std::numeric_limits<std::size_t>::max()) {
    // At least one byte, so that a zero size still yields a distinct buffer.
    block = std::malloc(total == 0 ? 1 : static_cast<std::size_t>(total));
  }
  if (block == nullptr) {
    std::printf("memory allocation error. terminating program...\n");
    std::exit(1);
  }
  if (alignmentMask == 0) return static_cast<std::uint8_t*>(block);
  // Clearing the mask's bits after adding it never goes below the block start
  // nor past its end, whatever bits the mask has.
  std::uintptr_t address = reinterpret_cast<std::uintptr_t>(block);
  address = (address + alignmentMask) & ~static_cast<std::uintptr_t>(alignmentMask);
  return reinterpret_cast<std::uint8_t*>(address);
}
