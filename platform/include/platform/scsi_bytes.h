// The SCSI vocabulary shared by the benchmark, the targets and the tests:
// multi-byte fields, operation codes, status bytes, sense keys and the sizes
// of the pass-through request records.
//
// Fields are assembled byte by byte, so they may sit at any address. SCSI
// data is big-endian; the adapter's own records (the inquiry data list) are
// little-endian. Callers check that the bytes lie inside their buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::scsi {

// ---- multi-byte fields ----

inline std::uint32_t GetBe16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
inline std::uint32_t GetBe24(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | GetBe16(p + 1);
}
inline std::uint32_t GetBe32(const std::uint8_t* p) { return (GetBe16(p) << 16) | GetBe16(p + 2); }
inline std::uint64_t GetBe64(const std::uint8_t* p) {
  return (std::uint64_t{GetBe32(p)} << 32) | GetBe32(p + 4);
}
inline std::uint32_t GetLe32(const std::uint8_t* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
         p[0];
}

// A big-endian field of `width` bytes (1 to 8) at `offset` of a reply. Bytes
// past the end of `bytes` read as 0, like those of a zeroed buffer that the
// device did not fill.
inline std::uint64_t GetBeField(std::span<const std::uint8_t> bytes, std::size_t offset,
                                std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    const bool inside = offset < bytes.size() && i < bytes.size() - offset;
    value = (value << 8) | (inside ? bytes[offset + i] : 0u);
  }
  return value;
}

inline void PutBe16(std::uint8_t* p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 8);
  p[1] = static_cast<std::uint8_t>(value);
}
inline void PutBe24(std::uint8_t* p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value >> 16);
  PutBe16(p + 1, value);
}
inline void PutBe32(std::uint8_t* p, std::uint32_t value) {
  PutBe16(p, value >> 16);
  PutBe16(p + 2, value);
}
inline void PutBe64(std::uint8_t* p, std::uint64_t value) {
  PutBe32(p, static_cast<std::uint32_t>(value >> 32));
  PutBe32(p + 4, static_cast<std::uint32_t>(value));
}
inline void PutLe32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// ---- operation codes ----

inline constexpr std::uint8_t kTestUnitReady = 0x00;
inline constexpr std::uint8_t kRequestSense = 0x03;
inline constexpr std::uint8_t kInquiry = 0x12;
inline constexpr std::uint8_t kModeSense6 = 0x1A;
inline constexpr std::uint8_t kReadCapacity10 = 0x25;
inline constexpr std::uint8_t kRead10 = 0x28;
inline constexpr std::uint8_t kReadDefectData10 = 0x37;
inline constexpr std::uint8_t kRead16 = 0x88;
inline constexpr std::uint8_t kServiceActionIn16 = 0x9E;
// The service action (CDB byte 1) of SERVICE ACTION IN(16) that reads the capacity.
inline constexpr std::uint8_t kReadCapacity16Action = 0x10;

// ---- status ----

inline constexpr std::uint8_t kStatusGood = 0x00;
inline constexpr std::uint8_t kStatusCheckCondition = 0x02;

// ---- sense data ----

inline constexpr std::uint8_t kNoSense = 0x0;
inline constexpr std::uint8_t kRecoveredError = 0x1;
inline constexpr std::uint8_t kNotReady = 0x2;
inline constexpr std::uint8_t kMediumError = 0x3;
inline constexpr std::uint8_t kIllegalRequest = 0x5;
inline constexpr std::uint8_t kUnitAttention = 0x6;

// Additional sense codes (byte 12 of fixed-format sense).
inline constexpr std::uint8_t kAscUnrecoveredReadError = 0x11;
inline constexpr std::uint8_t kAscInvalidOpcode = 0x20;
inline constexpr std::uint8_t kAscLbaOutOfRange = 0x21;
inline constexpr std::uint8_t kAscInvalidFieldInCdb = 0x24;
inline constexpr std::uint8_t kAscSavingParametersNotSupported = 0x39;
inline constexpr std::uint8_t kAscMediumNotPresent = 0x3A;

// Fixed-format sense: response code 0x70 (0xF0 with the information field
// valid), the sense key in byte 2, 18 bytes in all.
inline constexpr std::uint8_t kFixedSenseCurrent = 0x70;
inline constexpr std::size_t kFixedSenseKeyByte = 2;
inline constexpr std::uint8_t kFixedSenseLength = 18;

// The sense key of fixed-format (0x70, 0x71) or descriptor-format (0x72,
// 0x73) sense data; -1 when the bytes hold neither.
inline int SenseKey(std::span<const std::uint8_t> sense) {
  if (sense.size() < 2) return -1;
  const std::uint8_t code = sense[0] & 0x7F;
  if (code == 0x72 || code == 0x73) return sense[1] & 0x0F;
  if ((code == 0x70 || code == 0x71) && sense.size() > kFixedSenseKeyByte)
    return sense[kFixedSenseKeyByte] & 0x0F;
  return -1;
}

// ---- pass-through request records ----

// The SCSI_PASS_THROUGH header: what a plain request sends in.
inline constexpr std::size_t kRequestHeaderSize = 44;
// Header, filler and the 32-byte sense area: where a plain record's data
// area starts, and the whole image of a direct record.
inline constexpr std::size_t kRequestRecordSize = 80;
inline constexpr std::size_t kSenseAreaOffset = 48;
inline constexpr std::size_t kSenseAreaSize = 32;

}  // namespace platform::scsi

// The short name that the benchmark and the tests use.
namespace scsi = platform::scsi;
