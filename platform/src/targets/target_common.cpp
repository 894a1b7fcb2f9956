/*
 * Shared SCSI target helpers: fixed-format sense data built into a ScsiCommandResult, transfer
 * sizes derived from adapter limits, the adapter inquiry data list laid out as linked per-bus
 * entries, a disk geometry, and the test of whether a CDB only reads. SetFixedSense has to come
 * before SetSenseInformation or SetSenseFieldPointer, because it clears the sense buffer that
 * those two then add to. None of the functions keeps state.
 */
#include "target_common.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/scsi_port.h"

namespace platform::scsi {

void SetFixedSense(ScsiCommandResult& result, std::uint8_t key, std::uint8_t asc,
                   std::uint8_t ascq) {
  result.status = kStatusCheckCondition;
  // The whole buffer is cleared so that bytes of an earlier sense cannot survive into this one.
  std::memset(result.sense, 0, sizeof(result.sense));
  result.sense[0] = kFixedSenseCurrent;
  result.sense[kFixedSenseKeyByte] = key & 0x0F;
  // The additional length counts the bytes after byte 7.
  result.sense[7] = kFixedSenseLength - 8;
  result.sense[12] = asc;
  result.sense[13] = ascq;
  result.senseLength = kFixedSenseLength;
}

void SetSenseInformation(ScsiCommandResult& result, std::uint32_t information) {
  // The VALID bit marks bytes 3 to 6 as a meaningful information field.
  result.sense[0] |= 0x80;
  PutBe32(result.sense + 3, information);
}

void SetSenseFieldPointer(ScsiCommandResult& result, std::uint16_t cdbByte) {
  result.sense[15] = 0x80 | 0x40;  // SKSV, C/D: the field is in the CDB
  // Bytes 16 and 17 carry the offending CDB byte offset, big-endian.
  PutBe16(result.sense + 16, cdbByte);
}

void SetInvalidField(ScsiCommandResult& result, std::uint16_t cdbByte) {
  SetFixedSense(result, kIllegalRequest, kAscInvalidFieldInCdb, 0x00);
  SetSenseFieldPointer(result, cdbByte);
}

std::uint64_t PageMappedRequest(std::uint64_t maxTransfer, std::uint64_t segments) {
  constexpr std::uint64_t kPage = 4096;
  constexpr std::uint64_t kRequestCap = 1u << 20;
  const std::uint64_t request = std::min(maxTransfer, kRequestCap);
  // Example: 2 MiB transfer and 128 segments gives min(1 MiB, 127 * 4096) = 520192; 0 or 1
  // segments count as 2, giving one page.
  return std::min(request, (std::max<std::uint64_t>(segments, 2) - 1) * kPage);
}

std::uint32_t ChoosePhysicalPages(std::uint64_t maxTransfer, std::uint32_t blockSize) {
  constexpr std::uint64_t kPage = 4096;
  if (blockSize == 0) return 0;
  // B = transfer / blockSize must fit the 16-bit READ(10) transfer length,
  // and the 32-bit arithmetic of the threads must hold the size.
  maxTransfer = std::min<std::uint64_t>(maxTransfer, std::uint64_t{65535} * blockSize);
  maxTransfer = std::min<std::uint64_t>(maxTransfer, 0x7FFFFFFFu);
  // Starting one block above the cap lets bytes - blockSize equal maxTransfer. Example: 8192 at
  // block 4096 starts at 3 pages, 12288 bytes, and returns 3; 65536 at block 512 returns 16.
  for (std::uint64_t pages = (maxTransfer + blockSize) / kPage; pages > 0; --pages) {
    const std::uint64_t bytes = pages * kPage;
    // Once the pages no longer exceed one block, the result is 0.
    if (bytes <= blockSize) break;
    if (bytes % blockSize == 0 && bytes - blockSize <= maxTransfer)
      return static_cast<std::uint32_t>(pages);
  }
  return 0;
}

int BuildInquiryDataList(std::span<const InquiryListEntry> entries, std::uint8_t buses,
                         std::span<std::uint8_t> out, std::uint32_t& bytesReturned) {
  bytesReturned = 0;
  std::size_t size = kBusInfoBusDataOffset + kBusDataSize * buses;
  // Rounds up to a multiple of 8, so 13 becomes 16.
  size = (size + 7) & ~std::size_t{7};
  for (const auto& entry : entries) {
    // An INQUIRY shorter than 36 bytes fails the whole list, even for an entry whose bus is
    // skipped.
    if (entry.inquiry.size() < 36) return EINVAL;
    if (entry.bus >= buses) continue;
    size += (kInquiryEntryHeaderSize + entry.inquiry.size() + 7) & ~std::size_t{7};
  }
  // On ENOSPC nothing is written and bytesReturned stays 0.
  if (size > out.size()) return ENOSPC;

  // Zeroing also clears each entry's next-offset field, so the last entry of a bus chain ends with
  // 0.
  std::memset(out.data(), 0, size);
  out[0] = buses;
  // 0 means the bus has no entry yet; no entry can sit at offset 0, since entries follow the bus
  // data.
  std::vector<std::size_t> lastEntry(buses, 0);
  std::size_t at = (kBusInfoBusDataOffset + kBusDataSize * buses + 7) & ~std::size_t{7};
  for (const auto& entry : entries) {
    if (entry.bus >= buses) continue;
    std::uint8_t* e = out.data() + at;
    e[0] = entry.bus;
    e[1] = entry.targetId;
    e[2] = entry.lun;
    e[3] = entry.claimed ? 1 : 0;
    PutLe32(e + 4, static_cast<std::uint32_t>(entry.inquiry.size()));
    std::memcpy(e + kInquiryEntryHeaderSize, entry.inquiry.data(), entry.inquiry.size());
    std::uint8_t* bus = out.data() + kBusInfoBusDataOffset + kBusDataSize * entry.bus;
    bus[0] = static_cast<std::uint8_t>(bus[0] + 1);  // logical units on the bus
    bus[1] = 7;                                      // the initiator's own id
    // The first entry's offset goes into the bus data, and each later one into the previous
    // entry's bytes 8 to 11, which chains a bus's entries in list order even when buses
    // interleave.
    if (lastEntry[entry.bus] == 0) {
      PutLe32(bus + 4, static_cast<std::uint32_t>(at));
    } else {
      PutLe32(out.data() + lastEntry[entry.bus] + 8, static_cast<std::uint32_t>(at));
    }
    lastEntry[entry.bus] = at;
    at += (kInquiryEntryHeaderSize + entry.inquiry.size() + 7) & ~std::size_t{7};
  }
  bytesReturned = static_cast<std::uint32_t>(size);
  return 0;
}

DISK_GEOMETRY DiskGeometry(std::uint64_t blocks, std::uint32_t blockSize, bool removable,
                           std::uint32_t heads, std::uint32_t sectorsPerTrack) {
  // If either value is zero, both fall back to the defaults.
  if (heads == 0 || sectorsPerTrack == 0) {
    heads = kDefaultHeads;
    sectorsPerTrack = kDefaultSectorsPerTrack;
  }
  DISK_GEOMETRY geometry{};
  // The division truncates: 1,000,000 blocks at 255 x 63 gives 62 cylinders.
  geometry.Cylinders =
      static_cast<LONGLONG>(blocks / (std::uint64_t{heads} * std::uint64_t{sectorsPerTrack}));
  geometry.MediaType = removable ? RemovableMedia : FixedMedia;
  geometry.TracksPerCylinder = heads;
  geometry.SectorsPerTrack = sectorsPerTrack;
  geometry.BytesPerSector = blockSize;
  return geometry;
}

bool ReadOnlyAtaCommand(std::span<const std::uint8_t> cdb) {
  constexpr std::uint8_t kNonData = 3;
  constexpr std::uint8_t kPioDataIn = 4;
  // Only ATA PASS-THROUGH(16) qualifies, and further down only without EXTEND.
  if (cdb.size() != 16 || cdb[0] != 0x85) return false;
  const std::uint8_t protocol = (cdb[1] >> 1) & 0x0F;
  const bool extend = (cdb[1] & 0x01) != 0;
  const bool fromDevice = (cdb[2] & 0x08) != 0;
  const std::uint8_t transferLength = cdb[2] & 0x03;
  if (extend) return false;
  // PIO data-in needs the direction bit set to "from device" and a nonzero length field; non-data
  // needs length 0.
  if (protocol == kPioDataIn) {
    if (!fromDevice || transferLength == 0) return false;
  } else if (protocol != kNonData || transferLength != 0) {
    return false;
  }
  const std::uint8_t feature = cdb[4];
  const std::uint8_t command = cdb[14];
  if (command == 0xEC) return protocol == kPioDataIn;                       // IDENTIFY DEVICE
  // SMART also needs the 0x4F/0xC2 signature in bytes 10 and 12.
  if (command != 0xB0 || cdb[10] != 0x4F || cdb[12] != 0xC2) return false;  // SMART
  switch (feature) {
    case 0xD0:  // READ DATA
    case 0xD1:  // READ THRESHOLDS
      return protocol == kPioDataIn;
    case 0xDA: return protocol == kNonData;  // RETURN STATUS
    default: return false;
  }
}

bool ReadOnlyCommand(std::span<const std::uint8_t> cdb) {
  if (cdb.empty()) return false;
  if (cdb[0] == 0x85) return ReadOnlyAtaCommand(cdb);
  // LOG SENSE with SP set would save the parameters on the drive.
  if (cdb[0] == 0x4D) return cdb.size() >= 10 && (cdb[1] & 0x01) == 0;
  // The first table entry with the opcode decides; a negative serviceAction accepts any, otherwise
  // the low 5 bits of byte 1 must match.
  for (const auto& c : kReadOnlyCommands) {
    if (c.opcode != cdb[0]) continue;
    if (c.serviceAction < 0) return true;
    return cdb.size() >= 2 && (cdb[1] & 0x1F) == c.serviceAction;
  }
  return false;
}

// Printable ASCII, at most `length` characters, no trailing blanks.
std::string InquiryText(const std::string& text, std::size_t length) {
  std::string out = text.substr(0, length);
  for (char& c : out) {
    // With a signed char, bytes above 0x7F are negative and become spaces here too.
    if (c < 0x20 || c > 0x7E) c = ' ';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace platform::scsi
