// The request records' common fields, the steps that send them, the success
// rules, the diagnostics printed for a failed request, and the text helper of
// the reply decoders. Every function here but the senders (main's request
// globals) may run on several threads at once: nothing is kept between calls,
// and each message is one printf.
#include <scsi/sg_lib.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "kelvarin.h"
#include "messages.h"
#include "run_state.h"
#include "test_threads.h"

namespace {

constexpr ULONG kTimeOutSeconds = 200;
constexpr DWORD kMessageBufferSize = 80;

void FillHeader(SCSI_PASS_THROUGH& header, UCHAR cdbLength, ULONG dataTransferLength) {
  header.Length = scsi::kRequestHeaderSize;
  header.PathId = 0;
  header.TargetId = TargetId;
  header.Lun = Lun;
  header.SenseInfoLength = kSenseInfoLength;
  header.DataIn = SCSI_IOCTL_DATA_IN;
  header.TimeOutValue = kTimeOutSeconds;
  header.SenseInfoOffset = scsi::kSenseAreaOffset;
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
  request.Spt.DataBufferOffset = scsi::kRequestRecordSize;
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

void SendPassThru(PassThruRequest& request, DWORD outLength) {
  LengthMain = outLength;
  ScsiResultMain =
      DeviceIoControl(ScsiPortHandMain, IOCTL_SCSI_PASS_THROUGH, &request, scsi::kRequestHeaderSize,
                      &request, LengthMain, &ReturnedMain, nullptr);
}

void SendDirect(PassThruDirRequest& request) {
  LengthMain = scsi::kRequestRecordSize;
  ScsiResultMain = DeviceIoControl(ScsiPortHandMain, IOCTL_SCSI_PASS_THROUGH_DIRECT, &request,
                                   scsi::kRequestRecordSize, &request, scsi::kRequestRecordSize,
                                   &ReturnedMain, nullptr);
}

bool RequestSucceeded(const SCSI_PASS_THROUGH& header, BOOL result) {
  return header.ScsiStatus == scsi::kStatusGood && result != 0;
}

bool DefectRequestSucceeded(const PassThruDirRequest& request, BOOL result) {
  if (RequestSucceeded(request.Sptd, result)) return true;
  // A drive may deliver the list with RECOVERED ERROR; the list is good then.
  return request.Sptd.ScsiStatus == scsi::kStatusCheckCondition &&
         request.SenseArea[scsi::kFixedSenseKeyByte] == scsi::kRecoveredError;
}

bool AnsweredUnitAttention(const PassThruRequest& request) {
  if (request.Spt.ScsiStatus != scsi::kStatusCheckCondition) return false;
  // SenseInfoLength comes back from the device side; the area holds 32 bytes.
  const std::size_t delivered =
      std::min<std::size_t>(request.Spt.SenseInfoLength, sizeof request.SenseArea);
  return scsi::SenseKey(std::span<const std::uint8_t>(request.SenseArea, delivered)) ==
         scsi::kUnitAttention;
}

BOOL SendTestUnitReady(HANDLE device, PassThruRequest& request, DWORD* bytesReturned) {
  for (int repeat = 0;; ++repeat) {
    FillPassThru(request, 6, 0);
    request.Spt.Cdb[0] = scsi::kTestUnitReady;
    const BOOL result =
        DeviceIoControl(device, IOCTL_SCSI_PASS_THROUGH, &request, scsi::kRequestHeaderSize,
                        &request, scsi::kRequestRecordSize, bytesReturned, nullptr);
    if (result == 0 || repeat == kUnitAttentionRepeats || !AnsweredUnitAttention(request)) {
      return result;
    }
  }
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
  if (header.ScsiStatus != scsi::kStatusGood) {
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
  if (count > scsi::kSenseAreaSize) count = scsi::kSenseAreaSize;
  const auto* sense = static_cast<const std::uint8_t*>(record) + scsi::kSenseAreaOffset;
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

void AppendFormat(std::string& out, const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (length < 0) return;
  if (static_cast<std::size_t>(length) < sizeof line) {
    out.append(line, static_cast<std::size_t>(length));
    return;
  }
  // Longer than any report line; format again into room of its own.
  std::string wide(static_cast<std::size_t>(length) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(wide.data(), wide.size(), format, args);
  va_end(args);
  wide.resize(static_cast<std::size_t>(length));
  out += wide;
}

std::string DeviceText(std::span<const std::uint8_t> field) {
  std::string text;
  for (const std::uint8_t byte : field) {
    if (byte == 0) break;
    text += byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '?';
  }
  return text;
}

std::uint8_t* AllocateAlignedBuffer(DWORD size, DWORD alignmentMask) {
  // size + mask is computed wide; where it cannot be represented the request
  // fails like any allocation that the heap refuses. With a mask, the
  // block's own address is kept just below the buffer, for FreeAlignedBuffer.
  const std::size_t header = alignmentMask == 0 ? 0 : sizeof(void*);
  std::uint64_t total = std::uint64_t{size} + alignmentMask + header;
  void* block = nullptr;
  if (total <= std::numeric_limits<std::size_t>::max()) {
    // At least one byte, so that a zero size still yields a distinct buffer.
    block = std::malloc(total == 0 ? 1 : static_cast<std::size_t>(total));
  }
  if (block == nullptr) {
    PrintMessage(MessageKind::Fatal, "memory allocation error. terminating program...\n");
    EndProgram();  // test threads allocate too: one exit for all
  }
  if (alignmentMask == 0) return static_cast<std::uint8_t*>(block);
  // Clearing the mask's bits after adding it never goes below the start
  // nor past the block's end, whatever bits the mask has.
  std::uintptr_t address = reinterpret_cast<std::uintptr_t>(block) + header;
  address = (address + alignmentMask) & ~static_cast<std::uintptr_t>(alignmentMask);
  auto* buffer = reinterpret_cast<std::uint8_t*>(address);
  std::memcpy(buffer - header, &block, header);
  return buffer;
}

void FreeAlignedBuffer(std::uint8_t* buffer, DWORD alignmentMask) {
  if (buffer == nullptr) return;
  void* block = buffer;
  if (alignmentMask != 0) std::memcpy(&block, buffer - sizeof block, sizeof block);
  std::free(block);
}
