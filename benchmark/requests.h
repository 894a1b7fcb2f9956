// The two SCSI pass-through request records and the diagnostics of failed
// requests. The record images keep their 32-bit layout byte for byte, so the
// dumps show what the design shows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/nt.h"
#include "platform/scsi_bytes.h"
#include "platform/scsi_port.h"

// SCSI_PASS_THROUGH header, sense and data areas: 592 bytes.
struct PassThruRequest {
  SCSI_PASS_THROUGH Spt;
  ULONG Filler;
  UCHAR SenseArea[scsi::kSenseAreaSize];
  UCHAR DataArea[512];
};
static_assert(sizeof(PassThruRequest) == 592);
static_assert(offsetof(PassThruRequest, Spt) == 0);
static_assert(offsetof(PassThruRequest, Filler) == scsi::kRequestHeaderSize);
static_assert(offsetof(PassThruRequest, SenseArea) == scsi::kSenseAreaOffset);
static_assert(offsetof(PassThruRequest, DataArea) == scsi::kRequestRecordSize);

// SCSI_PASS_THROUGH_DIRECT header and sense area: the 80-byte image, followed
// by the buffer's full address (the image's DataBuffer field holds its low half).
struct PassThruDirRequest {
  SCSI_PASS_THROUGH Sptd;  // DataBufferOffset is DataBuffer here
  ULONG Filler;
  UCHAR SenseArea[scsi::kSenseAreaSize];
  void* DataBufferAddress;
};
static_assert(offsetof(PassThruDirRequest, Sptd) == 0);
static_assert(offsetof(PassThruDirRequest, Filler) == scsi::kRequestHeaderSize);
static_assert(offsetof(PassThruDirRequest, SenseArea) == scsi::kSenseAreaOffset);
static_assert(offsetof(PassThruDirRequest, DataBufferAddress) == kDirectAddressOffset);
static_assert(kDirectAddressOffset == scsi::kRequestRecordSize);

// Sense bytes that every request asks for.
inline constexpr UCHAR kSenseInfoLength = 24;
