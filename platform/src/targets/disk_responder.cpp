#include "disk_responder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "target_common.h"

namespace platform {

// Operation codes, fields, sense keys and the helpers shared by the targets.
using namespace scsi;

namespace {

constexpr std::size_t kStandardInquiryLength = 36;

// Pages of MODE SENSE and their lengths (bytes after byte 1).
constexpr std::uint8_t kSupportedPages[] = {0x01, 0x03, 0x04, 0x08, 0x0A};

// Copies a reply into the caller's buffer, cut to the allocation length.
ScsiCommandResult DataIn(const std::uint8_t* reply, std::size_t length, std::size_t allocation,
                         std::span<std::uint8_t> data) {
  ScsiCommandResult result;
  const std::size_t n = std::min({length, allocation, data.size()});
  if (n != 0) std::memcpy(data.data(), reply, n);
  result.transferred = static_cast<std::uint32_t>(n);
  return result;
}

ScsiCommandResult CheckCondition(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  ScsiCommandResult result;
  SetFixedSense(result, key, asc, ascq);
  return result;
}

ScsiCommandResult InvalidField(std::uint16_t cdbByte) {
  ScsiCommandResult result;
  SetInvalidField(result, cdbByte);
  return result;
}

ScsiCommandResult MediumNotPresent() {
  return CheckCondition(kNotReady, kAscMediumNotPresent, 0x00);
}

std::uint32_t Log2(std::uint32_t value) {
  std::uint32_t n = 0;
  while (value > 1) {
    value >>= 1;
    ++n;
  }
  return n;
}

}  // namespace

DiskResponder::DiskResponder(DiskFacts facts, std::unique_ptr<BlockReader> reader,
                             const char* backendName)
    : facts_(std::move(facts)), reader_(std::move(reader)), backendName_(backendName) {}

ScsiCommandResult DiskResponder::Execute(std::span<const std::uint8_t> cdbIn,
                                         std::span<std::uint8_t> data,
                                         std::uint32_t /*timeoutMs: a pread cannot be given one*/) {
  if (cdbIn.empty()) {
    ScsiCommandResult result;
    result.transportError = EINVAL;
    return result;
  }
  // Bytes a short CDB leaves out read as zero.
  std::uint8_t cdb[16] = {};
  std::memcpy(cdb, cdbIn.data(), std::min<std::size_t>(cdbIn.size(), sizeof(cdb)));

  switch (cdb[0]) {
    case kRead10: return Read(GetBe32(cdb + 2), GetBe16(cdb + 7), 7, cdb[1] >> 5, data);
    case kRead16: return Read(GetBe64(cdb + 2), GetBe32(cdb + 10), 10, cdb[1] >> 5, data);
    case kTestUnitReady: return facts_.blocks == 0 ? MediumNotPresent() : ScsiCommandResult{};
    case kRequestSense: {
      // Every error is reported with its command (no deferred sense): the
      // state asked for here is the unit's, NO SENSE or no medium.
      if (cdb[1] & 0x01) return InvalidField(1);  // descriptor format is not offered
      ScsiCommandResult state = facts_.blocks == 0 ? MediumNotPresent() : ScsiCommandResult{};
      if (facts_.blocks != 0) SetFixedSense(state, kNoSense, 0x00, 0x00);
      return DataIn(state.sense, kFixedSenseLength, cdb[4], data);
    }
    case kInquiry: {
      const std::size_t allocation = GetBe16(cdb + 3);
      if (cdb[1] & 0x02) return InvalidField(1);  // CmdDt
      std::uint8_t reply[256] = {};
      if ((cdb[1] & 0x01) == 0) {
        if (cdb[2] != 0) return InvalidField(2);
        return DataIn(reply, StandardInquiry(reply), allocation, data);
      }
      reply[1] = cdb[2];  // the page code
      const bool serialPage = !facts_.serial.empty();
      switch (cdb[2]) {
        case 0x00: {  // supported pages, in ascending order
          std::size_t n = 4;
          reply[n++] = 0x00;
          if (serialPage) reply[n++] = 0x80;
          reply[n++] = 0xB0;
          reply[3] = static_cast<std::uint8_t>(n - 4);
          return DataIn(reply, n, allocation, data);
        }
        case 0x80: {  // unit serial number
          if (!serialPage) return InvalidField(2);
          const std::size_t length = std::min<std::size_t>(facts_.serial.size(), 252);
          reply[3] = static_cast<std::uint8_t>(length);
          std::memcpy(reply + 4, facts_.serial.data(), length);
          return DataIn(reply, 4 + length, allocation, data);
        }
        case 0xB0: {  // block limits
          PutBe16(reply + 2, 0x3C);
          PutBe16(reply + 6, facts_.physicalBlockSize / facts_.blockSize);
          PutBe32(reply + 8, facts_.caps.MaximumTransferLength / facts_.blockSize);
          PutBe32(reply + 12, facts_.caps.MaximumTransferLength / facts_.blockSize);
          return DataIn(reply, 0x40, allocation, data);
        }
        default: return InvalidField(2);
      }
    }
    case kModeSense6:
      if (!facts_.modePages) return InvalidField(2);  // no page at all
      return ModeSense6(cdb, data);
    case kReadCapacity10: {
      if (facts_.blocks == 0) return MediumNotPresent();
      if ((cdb[8] & 0x01) == 0 && GetBe32(cdb + 2) != 0) return InvalidField(2);  // LBA without PMI
      std::uint8_t reply[8];
      PutBe32(reply,
              static_cast<std::uint32_t>(std::min<std::uint64_t>(facts_.blocks - 1, 0xFFFFFFFFu)));
      PutBe32(reply + 4, facts_.blockSize);
      return DataIn(reply, sizeof(reply), sizeof(reply), data);
    }
    case kServiceActionIn16: {
      if ((cdb[1] & 0x1F) != kReadCapacity16Action) return InvalidField(1);
      if (facts_.blocks == 0) return MediumNotPresent();
      std::uint8_t reply[32] = {};
      PutBe64(reply, facts_.blocks - 1);
      PutBe32(reply + 8, facts_.blockSize);
      reply[13] =
          static_cast<std::uint8_t>(Log2(facts_.physicalBlockSize / facts_.blockSize) & 0x0F);
      return DataIn(reply, sizeof(reply), GetBe32(cdb + 10), data);
    }
    case kReadDefectData10: {
      if (!facts_.defectData) return CheckCondition(kIllegalRequest, kAscInvalidOpcode, 0x00);
      // No defects are known: an empty list in the format asked for.
      std::uint8_t reply[4] = {0, static_cast<std::uint8_t>(cdb[2] & 0x1F), 0, 0};
      return DataIn(reply, sizeof(reply), GetBe16(cdb + 7), data);
    }
    default: return CheckCondition(kIllegalRequest, kAscInvalidOpcode, 0x00);
  }
}

ScsiCommandResult DiskResponder::Read(std::uint64_t lba, std::uint32_t count,
                                      std::uint16_t lengthByte, std::uint8_t protect,
                                      std::span<std::uint8_t> data) {
  if (protect != 0) return InvalidField(1);  // no protection information here
  if (facts_.blocks == 0) return MediumNotPresent();
  if (lba >= facts_.blocks || count > facts_.blocks - lba) {
    return CheckCondition(kIllegalRequest, kAscLbaOutOfRange, 0x00);
  }
  if (count == 0) return ScsiCommandResult{};
  const std::uint64_t bytes = std::uint64_t{count} * facts_.blockSize;
  if (bytes > data.size()) return InvalidField(lengthByte);  // more than the buffer holds

  const BlockRead read = reader_->Read(lba, data.first(static_cast<std::size_t>(bytes)));
  const std::uint64_t done = std::min(read.bytes, bytes);
  if (done != bytes && read.answer) {
    // The device said itself how the read failed.
    ScsiCommandResult result = *read.answer;
    result.transferred = static_cast<std::uint32_t>(done - done % facts_.blockSize);
    return result;
  }

  ScsiCommandResult result;
  if (done == bytes) {
    result.transferred = static_cast<std::uint32_t>(bytes);
    return result;
  }
  // A failing or short read: the blocks before the failing one arrived.
  const std::uint64_t goodBlocks = done / facts_.blockSize;
  SetFixedSense(result, kMediumError, kAscUnrecoveredReadError, 0x00);
  // The fixed format's information field holds 32 bits: a block beyond
  // them goes unnamed rather than named wrongly.
  const std::uint64_t failed = lba + goodBlocks;
  if (failed <= 0xFFFFFFFFu) SetSenseInformation(result, static_cast<std::uint32_t>(failed));
  result.transferred = static_cast<std::uint32_t>(goodBlocks * facts_.blockSize);
  return result;
}

std::size_t DiskResponder::StandardInquiry(std::uint8_t* out) const {
  std::memset(out, 0, kStandardInquiryLength);
  out[0] = 0x00;  // connected, direct access block device
  out[1] = facts_.removable ? 0x80 : 0x00;
  out[2] = 0x05;  // SPC-3
  out[3] = 0x02;  // response data format 2
  out[4] = kStandardInquiryLength - 5;
  out[7] = 0x02;  // CmdQue: commands of several handles overlap
  // Text fields are left-aligned and padded with blanks.
  auto text = [&](std::size_t at, std::size_t length, const std::string& value) {
    std::memset(out + at, ' ', length);
    std::memcpy(out + at, value.data(), std::min(length, value.size()));
  };
  text(8, 8, facts_.vendor);
  text(16, 16, facts_.product);
  text(32, 4, facts_.revision);
  return kStandardInquiryLength;
}

std::size_t DiskResponder::ModePage(std::uint8_t code, bool changeable, std::uint8_t* out) const {
  std::size_t length = 0;
  switch (code) {
    case 0x01: length = 0x0A; break;
    case 0x03: length = 0x16; break;
    case 0x04: length = 0x16; break;
    case 0x08: length = 0x12; break;
    case 0x0A: length = 0x0A; break;
    default: return 0;
  }
  std::memset(out, 0, length + 2);
  out[0] = code;  // PS clear: nothing can be saved
  out[1] = static_cast<std::uint8_t>(length);
  if (changeable) return length + 2;  // MODE SELECT is not supported: no field can change

  const std::uint64_t trackBlocks = std::uint64_t{facts_.heads} * facts_.sectorsPerTrack;
  const std::uint64_t cylinders = trackBlocks == 0 ? 0 : facts_.blocks / trackBlocks;
  const std::uint32_t cylinders24 =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(cylinders, 0xFFFFFF));
  switch (code) {
    case 0x01:  // read-write error recovery: no retries or reallocation of its own
      break;
    case 0x03:                                                          // format device
      PutBe16(out + 2, std::min<std::uint32_t>(facts_.heads, 0xFFFF));  // a zone is one cylinder
      PutBe16(out + 10, std::min<std::uint32_t>(facts_.sectorsPerTrack, 0xFFFF));
      PutBe16(out + 12, facts_.blockSize);
      PutBe16(out + 14, 1);                               // interleave
      out[20] = 0x40 | (facts_.removable ? 0x20 : 0x00);  // HSEC, RMB
      break;
    case 0x04:  // rigid disk geometry
      PutBe24(out + 2, cylinders24);
      out[5] = static_cast<std::uint8_t>(std::min<std::uint32_t>(facts_.heads, 0xFF));
      PutBe24(out + 6, cylinders24);  // no write precompensation
      PutBe24(out + 9, cylinders24);  // no reduced write current
      PutBe16(out + 20, facts_.rotationRate);
      break;
    case 0x08:                                  // caching
      out[2] = facts_.writeBack ? 0x04 : 0x00;  // WCE; RCD clear
      break;
    case 0x0A:  // control: fixed-format sense, unrestricted reordering
      out[3] = 0x10;
      break;
  }
  return length + 2;
}

ScsiCommandResult DiskResponder::ModeSense6(const std::uint8_t* cdb, std::span<std::uint8_t> data) {
  const bool dbd = (cdb[1] & 0x08) != 0;
  const std::uint8_t control = cdb[2] >> 6;
  const std::uint8_t code = cdb[2] & 0x3F;
  const std::uint8_t subpage = cdb[3];
  const std::size_t allocation = cdb[4];
  if (control == 3) return CheckCondition(kIllegalRequest, kAscSavingParametersNotSupported, 0x00);
  if (subpage != 0 && !(code == 0x3F && subpage == 0xFF)) return InvalidField(3);

  std::array<std::uint8_t, 255> reply{};
  std::size_t length = 4;
  reply[1] = 0x00;  // medium type
  reply[2] = 0x80;  // WP: this target never accepts a write
  if (!dbd) {
    reply[3] = 8;
    PutBe24(reply.data() + 5,
            static_cast<std::uint32_t>(std::min<std::uint64_t>(facts_.blocks, 0xFFFFFF)));
    PutBe24(reply.data() + 9, facts_.blockSize);
    length += 8;
  }
  const bool changeable = control == 1;
  if (code == 0x3F) {
    for (std::uint8_t page : kSupportedPages)
      length += ModePage(page, changeable, reply.data() + length);
  } else {
    const std::size_t n = ModePage(code, changeable, reply.data() + length);
    if (n == 0) return InvalidField(2);
    length += n;
  }
  reply[0] = static_cast<std::uint8_t>(length - 1);
  return DataIn(reply.data(), length, allocation, data);
}

int DiskResponder::Capabilities(IO_SCSI_CAPABILITIES& caps) {
  caps = facts_.caps;
  return 0;
}

int DiskResponder::InquiryData(std::span<std::uint8_t> out, std::uint32_t& bytesReturned) {
  std::uint8_t inquiry[kStandardInquiryLength];
  StandardInquiry(inquiry);
  const InquiryListEntry entry{0, 0, 0, true, std::span<const std::uint8_t>(inquiry)};
  return BuildInquiryDataList(std::span(&entry, 1), 1, out, bytesReturned);
}

int DiskResponder::Address(ScsiAddress& address) {
  address = ScsiAddress{};
  return 0;
}

int DiskResponder::Geometry(DISK_GEOMETRY& geometry) {
  geometry = DiskGeometry(facts_.blocks, facts_.blockSize, facts_.removable, facts_.heads,
                          facts_.sectorsPerTrack);
  return 0;
}

}  // namespace platform
