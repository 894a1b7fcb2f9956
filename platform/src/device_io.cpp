// DeviceIoControl: checks the request records and hands them to the handle's
// SCSI target. The READ(10) path through the direct record runs on every
// request of a test thread, so it does nothing but the checks and Execute.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "handle.h"

namespace platform {
namespace {

constexpr std::size_t kHeaderSize = sizeof(SCSI_PASS_THROUGH);
// Bit 24 marks the cached word as filled, since pathId, targetId and lun take bits 0 to 23.
// Example: pathId 1, targetId 2, lun 3 caches 0x01030201.
constexpr std::uint32_t kAddressValid = 1u << 24;

BOOL Fail(int error) {
  SetLastError(static_cast<DWORD>(error));
  return 0;
}

// The handle's target, created on first use.
ScsiTarget* TargetOf(DeviceHandle& device) {
  // call_once runs the factory or the open once, even for concurrent first calls. On failure,
  // targetError keeps the errno, or ENXIO when none was given, and later calls get nullptr without
  // another attempt.
  std::call_once(device.targetOnce, [&device] {
    int error = 0;
    try {
      if (device.factory) {
        device.target = device.factory();
        if (!device.target) error = ENXIO;
      } else {
        device.target = OpenScsiTarget(device.path, device.fd, error);
      }
    } catch (const std::bad_alloc&) {
      device.target.reset();
      error = ENOMEM;
    }
    if (!device.target) device.targetError = error != 0 ? error : ENXIO;
  });
  return device.target.get();
}

// The address of the device behind the handle; asked once, then cached.
ScsiAddress AddressOf(DeviceHandle& device, ScsiTarget& target) {
  // Relaxed order suffices because one word holds the whole address. If Address fails, a zero
  // address is returned and nothing is cached, so the next call asks again.
  std::uint32_t packed = device.address.load(std::memory_order_relaxed);
  if ((packed & kAddressValid) == 0) {
    ScsiAddress address;
    if (target.Address(address) != 0) return ScsiAddress{};
    packed = kAddressValid | address.pathId | (std::uint32_t{address.targetId} << 8) |
             (std::uint32_t{address.lun} << 16);
    device.address.store(packed, std::memory_order_relaxed);
  }
  return ScsiAddress{static_cast<std::uint8_t>(packed), static_cast<std::uint8_t>(packed >> 8),
                     static_cast<std::uint8_t>(packed >> 16)};
}

std::uint32_t TimeoutMs(ULONG seconds) {
  // Multiplied in 64 bits and clamped. Example: 5,000,000 s gives 5,000,000,000 ms, which becomes
  // 4294967295.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{seconds} * 1000u, UINT32_MAX));
}

bool FitsIn(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
  // Tested as `length <= limit - offset` so that offset + length cannot overflow.
  return offset <= limit && length <= limit - offset;
}

bool HeaderValid(const SCSI_PASS_THROUGH& header) {
  // CdbLength from 1 to the size of Cdb keeps the command span inside the array.
  return header.Length == kHeaderSize && header.CdbLength >= 1 &&
         header.CdbLength <= sizeof header.Cdb;
}

// Writes the outcome of a command into the record image at `record`.
void WriteBack(std::uint8_t* record, const SCSI_PASS_THROUGH& header,
               const ScsiCommandResult& result, const ScsiAddress& address,
               std::uint8_t senseLength, std::uint32_t transferred) {
  // SenseInfoOffset and senseLength were already bounded by FitsIn and DeliveredSense. The header
  // is copied through a local because the record bytes need not be aligned.
  if (senseLength != 0) std::memcpy(record + header.SenseInfoOffset, result.sense, senseLength);
  SCSI_PASS_THROUGH out;
  std::memcpy(&out, record, kHeaderSize);
  out.ScsiStatus = result.status;
  out.PathId = address.pathId;
  out.TargetId = address.targetId;
  out.Lun = address.lun;
  out.SenseInfoLength = senseLength;
  out.DataTransferLength = transferred;
  std::memcpy(record, &out, kHeaderSize);
}

std::uint8_t DeliveredSense(const ScsiCommandResult& result, const SCSI_PASS_THROUGH& header) {
  // The smallest of what the target reports, what the caller asked for and what result.sense
  // holds.
  return std::min<std::uint8_t>(
      {result.senseLength, header.SenseInfoLength, static_cast<std::uint8_t>(sizeof result.sense)});
}

BOOL PassThrough(DeviceHandle& device, ScsiTarget& target, const void* in, DWORD inLength,
                 void* out, DWORD outLength, DWORD* bytesReturned) {
  if (inLength < kHeaderSize || outLength < kHeaderSize) return Fail(EINVAL);
  auto* record = static_cast<std::uint8_t*>(out);
  // memmove allows `in` and `out` to overlap. Only the header is carried over, so the data span
  // handed to Execute lies in the out buffer.
  if (in != out) std::memmove(record, in, kHeaderSize);
  SCSI_PASS_THROUGH header;
  std::memcpy(&header, record, kHeaderSize);
  // Both the data and sense areas live inside the out record, so both are bounded by outLength.
  if (!HeaderValid(header) ||
      !FitsIn(header.DataBufferOffset, header.DataTransferLength, outLength) ||
      !FitsIn(header.SenseInfoOffset, header.SenseInfoLength, outLength)) {
    return Fail(EINVAL);
  }
  const ScsiCommandResult result =
      target.Execute(std::span<const std::uint8_t>(header.Cdb, header.CdbLength),
                     std::span<std::uint8_t>(record + header.DataBufferOffset,
                                             header.DataTransferLength),
                     TimeoutMs(header.TimeOutValue));
  if (result.transportError != 0) return Fail(result.transportError);
  const std::uint8_t sense = DeliveredSense(result, header);
  // A target reporting more than was asked for is clamped to the requested length.
  const std::uint32_t transferred = std::min(result.transferred, header.DataTransferLength);
  WriteBack(record, header, result, AddressOf(device, target), sense, transferred);
  // Example: DataBufferOffset 64 and 512 bytes moved give 576. With nothing moved, SenseInfoOffset
  // 48 and 18 sense bytes give 66.
  if (bytesReturned != nullptr) {
    *bytesReturned = transferred != 0 ? header.DataBufferOffset + transferred
                                      : header.SenseInfoOffset + sense;
  }
  return 1;
}

BOOL PassThroughDirect(DeviceHandle& device, ScsiTarget& target, const void* in, DWORD inLength,
                       void* out, DWORD outLength, DWORD* bytesReturned) {
  // The direct record carries a data pointer at kDirectAddressOffset, so it must hold the whole
  // image, not just the header.
  if (inLength < kDirectRecordImageSize || outLength < kDirectRecordImageSize) {
    return Fail(EINVAL);
  }
  SCSI_PASS_THROUGH header;
  std::memcpy(&header, in, kHeaderSize);
  std::uintptr_t address = 0;
  std::memcpy(&address, static_cast<const std::uint8_t*>(in) + kDirectAddressOffset,
              sizeof address);
  // The pointer's low 32 bits must equal DataBufferOffset, and a null pointer is allowed only with
  // no data. Sense still lands in the record, so it is bounded by the image size.
  if (!HeaderValid(header) || static_cast<ULONG>(address) != header.DataBufferOffset ||
      (address == 0 && header.DataTransferLength != 0) ||
      !FitsIn(header.SenseInfoOffset, header.SenseInfoLength, kDirectRecordImageSize)) {
    return Fail(EINVAL);
  }
  auto* record = static_cast<std::uint8_t*>(out);
  // The record is copied only after the checks pass, so a refused request with separate buffers
  // leaves `out` untouched.
  if (in != out) std::memmove(record, in, kDirectRecordImageSize);
  const ScsiCommandResult result = target.Execute(
      std::span<const std::uint8_t>(header.Cdb, header.CdbLength),
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(address), header.DataTransferLength),
      TimeoutMs(header.TimeOutValue));
  if (result.transportError != 0) return Fail(result.transportError);
  WriteBack(record, header, result, AddressOf(device, target), DeliveredSense(result, header),
            std::min(result.transferred, header.DataTransferLength));
  // Reports the whole image regardless of how much data moved.
  if (bytesReturned != nullptr) *bytesReturned = kDirectRecordImageSize;
  return 1;
}

template <class Record>
BOOL ReturnRecord(int error, const Record& record, void* out, DWORD* bytesReturned) {
  if (error != 0) return Fail(error);
  // Copies only on success; the caller has already checked that `out` holds a full record.
  std::memcpy(out, &record, sizeof record);
  if (bytesReturned != nullptr) *bytesReturned = sizeof record;
  return 1;
}

}  // namespace
}  // namespace platform

BOOL DeviceIoControl(HANDLE device, DWORD controlCode, void* inBuffer, DWORD inLength,
                     void* outBuffer, DWORD outLength, DWORD* bytesReturned, void* overlapped) {
  using namespace platform;
  // Set to 0 first so every failure path reports no bytes.
  if (bytesReturned != nullptr) *bytesReturned = 0;
  if (device == nullptr || device == INVALID_HANDLE_VALUE ||
      device->kind != PlatformHandle::Kind::Device) {
    return Fail(EBADF);
  }
  // Overlapped I/O is refused, and a null buffer is allowed only with a zero length.
  if (overlapped != nullptr || (inBuffer == nullptr && inLength != 0) ||
      (outBuffer == nullptr && outLength != 0)) {
    return Fail(EINVAL);
  }
  // Unknown codes are rejected here, before TargetOf, so they never open the target.
  switch (controlCode) {
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
    case IOCTL_SCSI_PASS_THROUGH:
    case IOCTL_SCSI_GET_CAPABILITIES:
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_SCSI_GET_INQUIRY_DATA:
      break;
    default:
      return Fail(EINVAL);
  }
  auto& handle = *static_cast<DeviceHandle*>(device);
  ScsiTarget* target = TargetOf(handle);
  // targetError is the errno of the single attempt made by TargetOf.
  if (target == nullptr) return Fail(handle.targetError);

  switch (controlCode) {
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
      return PassThroughDirect(handle, *target, inBuffer, inLength, outBuffer, outLength,
                               bytesReturned);
    case IOCTL_SCSI_PASS_THROUGH:
      return PassThrough(handle, *target, inBuffer, inLength, outBuffer, outLength,
                         bytesReturned);
    case IOCTL_SCSI_GET_CAPABILITIES: {
      if (outLength < sizeof(IO_SCSI_CAPABILITIES)) return Fail(EINVAL);
      IO_SCSI_CAPABILITIES caps{};
      return ReturnRecord(target->Capabilities(caps), caps, outBuffer, bytesReturned);
    }
    case IOCTL_DISK_GET_DRIVE_GEOMETRY: {
      if (outLength < sizeof(DISK_GEOMETRY)) return Fail(EINVAL);
      DISK_GEOMETRY geometry{};
      return ReturnRecord(target->Geometry(geometry), geometry, outBuffer, bytesReturned);
    }
    case IOCTL_SCSI_GET_INQUIRY_DATA: {
      std::uint32_t returned = 0;
      const int error = target->InquiryData(
          std::span<std::uint8_t>(static_cast<std::uint8_t*>(outBuffer), outLength), returned);
      if (error != 0) return Fail(error);
      // Clamped in case the target reports more than the buffer holds.
      if (bytesReturned != nullptr) *bytesReturned = std::min<std::uint32_t>(returned, outLength);
      return 1;
    }
    default:
      return Fail(EINVAL);
  }
}
