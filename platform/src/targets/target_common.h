// Pieces shared by the SCSI targets: fixed-format sense data, the inquiry
// data list layout, the request size rule of the test threads, the drive
// geometry and the commands that may be sent at all.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/scsi_bytes.h"
#include "platform/scsi_target.h"

namespace platform::scsi {

// CHECK CONDITION with 18 bytes of fixed-format sense (response code 0x70).
void SetFixedSense(ScsiCommandResult& result, std::uint8_t key, std::uint8_t asc,
                   std::uint8_t ascq);
// Puts `information` into sense bytes 3-6 and sets the VALID bit.
void SetSenseInformation(ScsiCommandResult& result, std::uint32_t information);
// Sense-key specific field pointer (SKSV, C/D = CDB) at the offending CDB byte.
void SetSenseFieldPointer(ScsiCommandResult& result, std::uint16_t cdbByte);

// ILLEGAL REQUEST, INVALID FIELD IN CDB, pointing at `cdbByte`.
void SetInvalidField(ScsiCommandResult& result, std::uint16_t cdbByte);

// The test threads read MaximumPhysicalPages x 4096 - blockSize bytes per
// request. Returns the largest page count for which that size is positive, a
// multiple of `blockSize`, at most `maxTransfer` and at most 65535 blocks;
// 0 when there is none.
std::uint32_t ChoosePhysicalPages(std::uint64_t maxTransfer, std::uint32_t blockSize);

// The largest request a passthrough maps from the caller's buffer page by
// page: at most `maxTransfer` and 1 MiB (the test threads' totals stay within
// 32 bits), and one page less than the adapter's `segments` (at least 2),
// since an unaligned buffer spans one page more than its size.
std::uint64_t PageMappedRequest(std::uint64_t maxTransfer, std::uint64_t segments);

// One device of the adapter's inquiry data list.
struct InquiryListEntry {
  std::uint8_t bus = 0;
  std::uint8_t targetId = 0;
  std::uint8_t lun = 0;
  bool claimed = true;
  std::span<const std::uint8_t> inquiry;  // standard INQUIRY data, 36 bytes or more
};
// Lays out the list (bus count, 8-byte bus entries, device entries chained
// per bus in the given order, each at an 8-byte boundary) into `out`.
// Entries whose bus is not below `buses` are left out. 0, or ENOSPC when the
// list does not fit; EINVAL for an entry with fewer than 36 inquiry bytes.
int BuildInquiryDataList(std::span<const InquiryListEntry> entries, std::uint8_t buses,
                         std::span<std::uint8_t> out, std::uint32_t& bytesReturned);

// The heads and sectors per track a disk reports when its own are unknown.
inline constexpr std::uint32_t kDefaultHeads = 255;
inline constexpr std::uint32_t kDefaultSectorsPerTrack = 63;

// The geometry of a disk of `blocks` logical blocks: cylinders are the whole
// tracks of `heads` x `sectorsPerTrack` blocks (0 for either: the default).
DISK_GEOMETRY DiskGeometry(std::uint64_t blocks, std::uint32_t blockSize, bool removable,
                           std::uint32_t heads = kDefaultHeads,
                           std::uint32_t sectorsPerTrack = kDefaultSectorsPerTrack);

// A command that only reads, with the service action where the operation
// code alone does not say (-1: any).
struct ReadOnlyCommandEntry {
  std::uint8_t opcode;
  int serviceAction;
  const char* name;
};
inline constexpr ReadOnlyCommandEntry kReadOnlyCommands[] = {
    {0x00, -1, "TEST UNIT READY"},
    {0x03, -1, "REQUEST SENSE"},
    {0x12, -1, "INQUIRY"},
    {0x1A, -1, "MODE SENSE(6)"},
    {0x5A, -1, "MODE SENSE(10)"},
    {0x25, -1, "READ CAPACITY(10)"},
    {0x28, -1, "READ(10)"},
    {0xA8, -1, "READ(12)"},
    {0x88, -1, "READ(16)"},
    {0x37, -1, "READ DEFECT DATA(10)"},
    {0xB7, -1, "READ DEFECT DATA(12)"},
    {0xA0, -1, "REPORT LUNS"},
    {0x9E, 0x10, "READ CAPACITY(16)"},
    {0x4D, -1, "LOG SENSE"},             // without SP: saving the parameters would write
    {0x85, -1, "ATA PASS-THROUGH(16)"},  // only the commands of ReadOnlyAtaCommand
};

// The ATA commands an ATA PASS-THROUGH(16) may carry: IDENTIFY DEVICE, and
// SMART READ DATA, READ THRESHOLDS and RETURN STATUS with the SMART signature,
// as PIO data-in or non-data, 28-bit. Every other command, feature and
// protocol is refused.
bool ReadOnlyAtaCommand(std::span<const std::uint8_t> cdb);

// True for the commands of kReadOnlyCommands (and, for LOG SENSE and ATA
// PASS-THROUGH, only in their reading forms): the only ones a target is
// handed, whoever asks, so that the drive is never written.
bool ReadOnlyCommand(std::span<const std::uint8_t> cdb);

// Identity text as an inquiry field takes it: printable ASCII, at most
// `length` characters, no trailing blanks.
std::string InquiryText(const std::string& text, std::size_t length);

}  // namespace platform::scsi
