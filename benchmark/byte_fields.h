// Multi-byte fields of device replies and adapter records, assembled byte by
// byte: SCSI data is big-endian, the adapter's own records little-endian.
// Callers check that the bytes lie inside their buffer before reading.
#pragma once

#include <cstdint>

inline std::uint32_t BigEndian16(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 8) | p[1];
}

inline std::uint32_t BigEndian24(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

inline std::uint32_t BigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

inline std::uint64_t BigEndian64(const std::uint8_t* p) {
  return (std::uint64_t{BigEndian32(p)} << 32) | BigEndian32(p + 4);
}

inline std::uint32_t LittleEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) |
         p[0];
}
