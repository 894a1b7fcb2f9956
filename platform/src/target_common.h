// Pieces shared by the SCSI targets: fixed-format sense data, the inquiry
// data list layout, and the request size rule of the test threads.
#pragma once

#include <cstdint>
#include <span>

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

}  // namespace platform::scsi
