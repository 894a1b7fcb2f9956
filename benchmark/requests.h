// The two SCSI pass-through request records and the diagnostics of failed
// requests. The record images keep their 32-bit layout byte for byte, so the
// dumps show what the design shows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/nt.h"
#include "platform/scsi_port.h"

// SCSI_PASS_THROUGH header, sense and data areas: 592 bytes.
struct PassThruRequest {
  SCSI_PASS_THROUGH Spt;
  ULONG Filler;
  UCHAR SenseArea[32];
  UCHAR DataArea[512];
};
static_assert(sizeof(PassThruRequest) == 592);
static_assert(offsetof(PassThruRequest, Spt) == 0);
static_assert(offsetof(PassThruRequest, Filler) == 44);
static_assert(offsetof(PassThruRequest, SenseArea) == 48);
static_assert(offsetof(PassThruRequest, DataArea) == 80);

// SCSI_PASS_THROUGH_DIRECT header and sense area: the 80-byte image, followed
// by the buffer's full address (the image's DataBuffer field holds its low half).
struct PassThruDirRequest {
  SCSI_PASS_THROUGH Sptd;  // DataBufferOffset is DataBuffer here
  ULONG Filler;
  UCHAR SenseArea[32];
  void* DataBufferAddress;
};
static_assert(offsetof(PassThruDirRequest, Sptd) == 0);
static_assert(offsetof(PassThruDirRequest, Filler) == 44);
static_assert(offsetof(PassThruDirRequest, SenseArea) == 48);
static_assert(offsetof(PassThruDirRequest, DataBufferAddress) == kDirectAddressOffset);
static_assert(kDirectRecordImageSize == 80);

inline constexpr UCHAR kScsiStatusGood = 0;
inline constexpr UCHAR kScsiStatusCheckCondition = 2;
