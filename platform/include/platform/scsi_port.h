// Device I/O control on a device handle: the SCSI port requests and the disk
// geometry request. The records are little-endian in their 32-bit layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/nt.h"
#include "platform/scsi_bytes.h"

// Control codes (our own numbering).
inline constexpr DWORD IOCTL_SCSI_GET_CAPABILITIES = 0x00041010u;
inline constexpr DWORD IOCTL_SCSI_GET_INQUIRY_DATA = 0x0004100Cu;
inline constexpr DWORD IOCTL_SCSI_PASS_THROUGH = 0x0004D004u;
inline constexpr DWORD IOCTL_SCSI_PASS_THROUGH_DIRECT = 0x0004D014u;
inline constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x00070000u;
// A log page of the NVMe controller behind the handle (Get Log Page).
inline constexpr DWORD IOCTL_STORAGE_NVME_GET_LOG_PAGE = 0x002D1C00u;

inline constexpr UCHAR SCSI_IOCTL_DATA_IN = 1;

struct IO_SCSI_CAPABILITIES {
  ULONG Length;
  ULONG MaximumTransferLength;
  ULONG MaximumPhysicalPages;
  ULONG SupportedAsynchronousEvents;
  ULONG AlignmentMask;
  BOOLEAN TaggedQueuing;
  BOOLEAN AdapterScansDown;
  BOOLEAN AdapterUsesPio;
  UCHAR Reserved;
};
static_assert(sizeof(IO_SCSI_CAPABILITIES) == 24);
static_assert(offsetof(IO_SCSI_CAPABILITIES, AlignmentMask) == 16);
static_assert(offsetof(IO_SCSI_CAPABILITIES, TaggedQueuing) == 20);

// Header of both pass-through records (offsets 0 to 43). At offset 20 the
// plain record has DataBufferOffset; the direct record has the low 32 bits of
// its buffer address there, and the whole address follows the 80-byte record
// image at offset kDirectAddressOffset (see SCSI_PASS_THROUGH_DIRECT_RECORD).
struct SCSI_PASS_THROUGH {
  USHORT Length;
  UCHAR ScsiStatus;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR CdbLength;
  UCHAR SenseInfoLength;
  UCHAR DataIn;
  UCHAR Alignment[3];
  ULONG DataTransferLength;
  ULONG TimeOutValue;
  ULONG DataBufferOffset;  // DataBuffer (low half of the address) in a direct record
  ULONG SenseInfoOffset;
  UCHAR Cdb[16];
};
static_assert(sizeof(SCSI_PASS_THROUGH) == platform::scsi::kRequestHeaderSize);
static_assert(offsetof(SCSI_PASS_THROUGH, ScsiStatus) == 2);
static_assert(offsetof(SCSI_PASS_THROUGH, DataIn) == 8);
static_assert(offsetof(SCSI_PASS_THROUGH, DataTransferLength) == 12);
static_assert(offsetof(SCSI_PASS_THROUGH, TimeOutValue) == 16);
static_assert(offsetof(SCSI_PASS_THROUGH, DataBufferOffset) == 20);
static_assert(offsetof(SCSI_PASS_THROUGH, SenseInfoOffset) == 24);
static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) == 28);

// Where the full 64-bit buffer address of a direct request travels: right
// behind the 80-byte record image that the input and output lengths cover.
inline constexpr std::size_t kDirectAddressOffset = platform::scsi::kRequestRecordSize;

// Inquiry data list (SCSI_ADAPTER_BUS_INFO) as IOCTL_SCSI_GET_INQUIRY_DATA
// returns it; all offsets count from the start of the output buffer.
inline constexpr std::size_t kBusInfoBusDataOffset = 4;  // BusData[i] at 4 + 8 * i
inline constexpr std::size_t kBusDataSize = 8;  // +0 units, +1 initiator id, +4 InquiryDataOffset
inline constexpr std::size_t kInquiryEntryHeaderSize = 12;  // +0 PathId, +1 TargetId, +2 Lun,
    // +3 DeviceClaimed, +4 InquiryDataLength,
    // +8 NextInquiryDataOffset, +12 data

// IOCTL_STORAGE_NVME_GET_LOG_PAGE: in = this request, out = the log's first
// outLength bytes (outLength a multiple of 4, at most 64 KiB).
struct NVME_GET_LOG_PAGE_REQUEST {
  UCHAR LogId;
  UCHAR Reserved[3];
  ULONG NamespaceId;  // 0xFFFFFFFF: the controller as a whole
  ULONG Offset;       // bytes into the log, a multiple of 4
};
static_assert(sizeof(NVME_GET_LOG_PAGE_REQUEST) == 12);

struct DISK_GEOMETRY {
  LONGLONG Cylinders;
  DWORD MediaType;
  DWORD TracksPerCylinder;
  DWORD SectorsPerTrack;
  DWORD BytesPerSector;
};
static_assert(sizeof(DISK_GEOMETRY) == 24);

inline constexpr DWORD FixedMedia = 12;
inline constexpr DWORD RemovableMedia = 11;

// IOCTL_SCSI_PASS_THROUGH: in = the record's 44-byte header, out = the record
//   (DataBufferOffset + DataTransferLength must fit the output length).
// IOCTL_SCSI_PASS_THROUGH_DIRECT: in = out = the 80-byte record image, with the
//   buffer's full address at kDirectAddressOffset.
// On return: ScsiStatus, SenseInfoLength (sense bytes at SenseInfoOffset),
//   DataTransferLength = bytes moved; after any pass-through whose output
//   holds the header, failed or not, the record's PathId, TargetId and Lun
//   name the device behind the handle.
// IOCTL_STORAGE_NVME_GET_LOG_PAGE fails with ENOTTY on a target that speaks no
//   NVMe, EACCES/EPERM where the kernel refuses the controller's admin
//   commands, EIO when the controller answers with an error status.
// Returns non-zero on success; 0 with an errno in GetLastError() when the
// request could not be carried out (bad record, transport failure).
BOOL DeviceIoControl(HANDLE device, DWORD controlCode, void* inBuffer, DWORD inLength,
                     void* outBuffer, DWORD outLength, DWORD* bytesReturned, void* overlapped);

// Which backend answers the SCSI requests of a device handle ("SG_IO",
// "emulated disk"); nullptr when it is no device handle or has no backend.
const char* GetScsiBackendName(HANDLE device);
