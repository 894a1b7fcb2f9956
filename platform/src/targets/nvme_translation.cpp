#include "nvme_translation.h"

#include <algorithm>
#include <cerrno>

#include "target_common.h"

namespace platform::nvme {

namespace {

using namespace scsi;

constexpr std::uint8_t kStatusReservationConflict = 0x18;
constexpr std::uint8_t kStatusTaskAborted = 0x40;
constexpr std::uint8_t kHardwareError = 0x4;
constexpr std::uint8_t kAbortedCommand = 0xB;
constexpr std::uint8_t kDataProtect = 0x7;
constexpr std::uint8_t kMiscompare = 0xE;

constexpr std::uint8_t kGeneric = 0, kCommandSpecific = 1, kMedia = 2, kPath = 3;

// The translation reference's table of status codes (SCT, SC) -> SCSI status,
// sense key, ASC, ASCQ.
constexpr StatusMapping kStatusTable[] = {
    {kGeneric, 0x01, kStatusCheckCondition, kIllegalRequest, 0x20, 0x00},  // invalid opcode
    {kGeneric, 0x02, kStatusCheckCondition, kIllegalRequest, 0x24, 0x00},  // invalid field
    {kGeneric, 0x04, kStatusCheckCondition, kMediumError, 0x00, 0x00},     // data transfer error
    {kGeneric, 0x05, kStatusTaskAborted, kAbortedCommand, 0x0B, 0x08},    // power loss notification
    {kGeneric, 0x06, kStatusCheckCondition, kHardwareError, 0x44, 0x00},  // internal error
    {kGeneric, 0x07, kStatusTaskAborted, kAbortedCommand, 0x00, 0x00},    // abort requested
    {kGeneric, 0x08, kStatusTaskAborted, kAbortedCommand, 0x00, 0x00},    // SQ deleted
    {kGeneric, 0x09, kStatusTaskAborted, kAbortedCommand, 0x00, 0x00},    // failed fused
    {kGeneric, 0x0A, kStatusTaskAborted, kAbortedCommand, 0x00, 0x00},    // missing fused
    {kGeneric, 0x0B, kStatusCheckCondition, kIllegalRequest, 0x20, 0x09},  // invalid namespace
    {kGeneric, 0x80, kStatusCheckCondition, kIllegalRequest, 0x21, 0x00},  // LBA out of range
    {kGeneric, 0x81, kStatusCheckCondition, kMediumError, 0x00, 0x00},     // capacity exceeded
    {kGeneric, 0x82, kStatusCheckCondition, kNotReady, 0x04, 0x00},        // namespace not ready
    {kGeneric, 0x83, kStatusReservationConflict, 0, 0, 0},                 // reservation conflict
    {kCommandSpecific, 0x0A, kStatusCheckCondition, kIllegalRequest, 0x31, 0x01},  // invalid format
    {kCommandSpecific, 0x80, kStatusCheckCondition, kIllegalRequest, 0x24,
     0x00},  // conflicting attributes
    {kCommandSpecific, 0x82, kStatusCheckCondition, kDataProtect, 0x27,
     0x00},                                                              // write to read-only range
    {kMedia, 0x80, kStatusCheckCondition, kMediumError, 0x03, 0x00},     // write fault
    {kMedia, 0x81, kStatusCheckCondition, kMediumError, 0x11, 0x00},     // unrecovered read error
    {kMedia, 0x82, kStatusCheckCondition, kMediumError, 0x10, 0x01},     // guard check
    {kMedia, 0x83, kStatusCheckCondition, kMediumError, 0x10, 0x02},     // application tag check
    {kMedia, 0x84, kStatusCheckCondition, kMediumError, 0x10, 0x03},     // reference tag check
    {kMedia, 0x85, kStatusCheckCondition, kMiscompare, 0x1D, 0x00},      // compare failure
    {kMedia, 0x86, kStatusCheckCondition, kIllegalRequest, 0x20, 0x09},  // access denied
};

std::uint16_t Le16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}

std::uint64_t Le64(std::span<const std::uint8_t> d, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 8; i-- > 0;) v = (v << 8) | d[at + i];
  return v;
}

std::string Text(std::span<const std::uint8_t> d, std::size_t at, std::size_t length) {
  return std::string(d.begin() + static_cast<std::ptrdiff_t>(at),
                     d.begin() + static_cast<std::ptrdiff_t>(at + length));
}

constexpr std::uint64_t kPage = 4096;
constexpr std::uint64_t kDefaultSegments = 127;

}  // namespace

bool CommandAllowed(bool admin, std::uint8_t opcode) {
  return std::any_of(
      std::begin(kAllowedCommands), std::end(kAllowedCommands),
      [&](const AllowedCommand& c) { return c.admin == admin && c.opcode == opcode; });
}

std::optional<ControllerIdentity> ParseIdentifyController(std::span<const std::uint8_t> data) {
  if (data.size() < 78) return std::nullopt;
  ControllerIdentity c;
  c.serial = Text(data, 4, 20);
  c.model = Text(data, 24, 40);
  c.firmware = Text(data, 64, 8);
  c.mdts = data[77];
  return c;
}

std::optional<NamespaceIdentity> ParseIdentifyNamespace(std::span<const std::uint8_t> data) {
  if (data.size() < 27) return std::nullopt;
  NamespaceIdentity ns;
  ns.blocks = Le64(data, 0);
  const std::uint8_t formats = static_cast<std::uint8_t>(data[25] + 1);  // NLBAF is 0's based
  const std::uint8_t flbas = data[26];
  // Bits 3:0 index the format; bits 6:5 extend it beyond 16 formats.
  const std::size_t index = (flbas & 0x0F) | ((flbas >> 1) & 0x30);
  const std::size_t at = 128 + 4 * index;
  if (index >= formats || at + 4 > data.size()) {
    ns.unusable = "its in-use LBA format " + std::to_string(index) + " is not in the reply";
    return ns;
  }
  ns.metadataBytes = Le16(data, at);
  const std::uint8_t lbads = data[at + 2];
  if (lbads >= 9 && lbads <= 16) ns.blockSize = std::uint32_t{1} << lbads;
  if (ns.blocks == 0) {
    ns.unusable = "the namespace holds no blocks";
  } else if (ns.blockSize == 0) {
    ns.unusable = "its block size of 2^" + std::to_string(lbads) + " bytes is not taken";
  } else if (ns.metadataBytes != 0) {
    ns.unusable = "its LBA format carries " + std::to_string(ns.metadataBytes) +
                  " bytes of metadata per block";
  }
  return ns;
}

IO_SCSI_CAPABILITIES Capabilities(std::uint8_t mdts, const QueueLimits& limits,
                                  std::uint32_t blockSize) {
  // MDTS 0: the controller names no limit; one beyond 2^32 bytes is none either.
  std::uint64_t maxTransfer = mdts == 0 || mdts > 20 ? std::uint64_t{0xFFFFFFFF} : kPage << mdts;
  if (limits.maxHwSectorsKb && *limits.maxHwSectorsKb != 0) {
    maxTransfer = std::min(maxTransfer, *limits.maxHwSectorsKb * 1024);
  }
  const std::uint64_t request =
      PageMappedRequest(maxTransfer, limits.maxSegments.value_or(kDefaultSegments));

  IO_SCSI_CAPABILITIES caps{};
  caps.Length = sizeof(IO_SCSI_CAPABILITIES);
  caps.MaximumTransferLength =
      static_cast<ULONG>(std::min<std::uint64_t>(maxTransfer, 0xFFFFFFFFu));
  caps.MaximumPhysicalPages = ChoosePhysicalPages(request, blockSize);
  caps.SupportedAsynchronousEvents = 0;
  // PRPs and SGLs take any dword-aligned buffer.
  caps.AlignmentMask =
      static_cast<ULONG>(std::min<std::uint64_t>(limits.dmaAlignment.value_or(3), 4095));
  caps.TaggedQueuing = 1;  // the controller's queues hold many commands
  caps.AdapterScansDown = 0;
  caps.AdapterUsesPio = 0;
  return caps;
}

DiskFacts Facts(const ControllerIdentity& controller, const NamespaceIdentity& ns,
                const IO_SCSI_CAPABILITIES& caps) {
  DiskFacts facts;
  facts.blocks = ns.blocks;
  facts.blockSize = ns.blockSize;
  facts.physicalBlockSize = ns.blockSize;
  facts.caps = caps;
  facts.vendor = "NVMe";
  facts.product = InquiryText(controller.model, 16);
  // The last four characters of the 8-byte firmware revision after its padding.
  std::string firmware = controller.firmware.substr(0, 8);
  firmware.resize(8, ' ');
  std::size_t end = firmware.size();
  while (end > 4 && firmware[end - 1] == ' ') --end;
  facts.revision = InquiryText(firmware.substr(end - 4, 4), 4);
  // The page holds the whole 20-byte field, padded; none when it is blank.
  std::string serial = controller.serial.substr(0, 20);
  for (char& c : serial) {
    if (c < 0x20 || c > 0x7E) c = ' ';
  }
  facts.serial = serial.find_first_not_of(' ') == std::string::npos ? std::string() : serial;
  facts.modePages = false;
  facts.defectData = false;
  return facts;
}

ScsiCommandResult TranslateStatus(std::uint16_t status) {
  ScsiCommandResult result;
  const std::uint8_t code = static_cast<std::uint8_t>(status & 0xFF);
  const std::uint8_t type = static_cast<std::uint8_t>((status >> 8) & 0x07);
  if (type == 0 && code == 0) return result;  // successful completion
  if (type == kPath) {
    result.transportError = EIO;
    return result;
  }
  for (const StatusMapping& m : kStatusTable) {
    if (m.type != type || m.code != code) continue;
    if (m.scsiStatus == kStatusCheckCondition) {
      SetFixedSense(result, m.key, m.asc, m.ascq);
    } else {
      result.status = m.scsiStatus;
    }
    return result;
  }
  // Not in the table: a media error stays a medium error; the reference
  // gives anything else as ILLEGAL REQUEST without a code.
  SetFixedSense(result, type == kMedia ? kMediumError : kIllegalRequest, 0x00, 0x00);
  return result;
}

}  // namespace platform::nvme
