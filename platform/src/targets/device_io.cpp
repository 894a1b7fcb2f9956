// DeviceIoControl: checks the request records and hands them to the handle's
// SCSI target. The READ(10) path through the direct record runs on every
// request of a test thread, so it does nothing but the checks and Execute.
// Every command passes the read-only list here, whichever target answers it:
// the drive under test is never written.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <span>

#include "handle.h"
#include "target_common.h"

namespace platform {
namespace {

using scsi::kRequestHeaderSize;
using scsi::kRequestRecordSize;
// Bit 24 marks the cache as filled and the three address bytes take bits 0-23, so a packed value
// of 0 means the address has not been asked for yet.
constexpr std::uint32_t kAddressValid = 1u << 24;

// Every failure here goes out the same way: the errno value becomes the thread's last error and
// the call returns FALSE.
BOOL Fail(int error) {
  SetLastError(static_cast<DWORD>(error));
  return 0;
}

// The handle's target, created on first use.
ScsiTarget* TargetOf(DeviceHandle& device) {
  // call_once makes concurrent first calls on one handle build the target only once. Later calls
  // get the stored pointer, or null with targetError set.
  std::call_once(device.targetOnce, [&device] {
    if (device.target) return;  // opened with the handle (a network LUN)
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
    } catch (...) {
      // Nothing may escape into the caller; the device just cannot be reached.
      device.target.reset();
      error = EIO;
    }
    // An opener that returns null without setting an errno still leaves a nonzero error, ENXIO.
    if (!device.target) device.targetError = error != 0 ? error : ENXIO;
  });
  return device.target.get();
}

// The address of the device behind the handle; asked once, then cached.
ScsiAddress AddressOf(DeviceHandle& device, ScsiTarget& target) {
  // All three bytes travel in one atomic word, so a reader sees either no address or a whole one.
  // Two racing threads may both ask the target.
  std::uint32_t packed = device.address.load(std::memory_order_relaxed);
  if ((packed & kAddressValid) == 0) {
    ScsiAddress address;
    // A failed query gives a zero address and leaves the cache empty, so the next call asks again.
    if (target.Address(address) != 0) return ScsiAddress{};
    // For example, path 2, target 5 and lun 1 pack to 0x01010502.
    packed = kAddressValid | address.pathId | (std::uint32_t{address.targetId} << 8) |
             (std::uint32_t{address.lun} << 16);
    device.address.store(packed, std::memory_order_relaxed);
  }
  return ScsiAddress{static_cast<std::uint8_t>(packed), static_cast<std::uint8_t>(packed >> 8),
                     static_cast<std::uint8_t>(packed >> 16)};
}

// Field access to a record image in the caller's memory, which need not be
// aligned. Each field is read and written at its own width: the sender has
// just stored them one by one, and wide copies over narrow stores stall.
class Record {
 public:
  explicit Record(void* image) : image_(static_cast<std::uint8_t*>(image)) {}
  template <class T>
  T Get(std::size_t offset) const {
    T value;
    // memcpy reads memory at any alignment without undefined behaviour.
    std::memcpy(&value, image_ + offset, sizeof value);
    return value;
  }
  template <class T>
  void Put(std::size_t offset, T value) {
    std::memcpy(image_ + offset, &value, sizeof value);
  }
  std::uint8_t* At(std::size_t offset) const { return image_ + offset; }

  USHORT Length() const { return Get<USHORT>(offsetof(SCSI_PASS_THROUGH, Length)); }
  UCHAR CdbLength() const { return Get<UCHAR>(offsetof(SCSI_PASS_THROUGH, CdbLength)); }
  UCHAR SenseInfoLength() const { return Get<UCHAR>(offsetof(SCSI_PASS_THROUGH, SenseInfoLength)); }
  ULONG DataTransferLength() const {
    return Get<ULONG>(offsetof(SCSI_PASS_THROUGH, DataTransferLength));
  }
  ULONG TimeOutValue() const { return Get<ULONG>(offsetof(SCSI_PASS_THROUGH, TimeOutValue)); }
  ULONG DataBufferOffset() const {
    return Get<ULONG>(offsetof(SCSI_PASS_THROUGH, DataBufferOffset));
  }
  ULONG SenseInfoOffset() const { return Get<ULONG>(offsetof(SCSI_PASS_THROUGH, SenseInfoOffset)); }
  std::span<const std::uint8_t> Cdb() const {
    return {image_ + offsetof(SCSI_PASS_THROUGH, Cdb), CdbLength()};
  }

  bool HeaderValid() const {
    const UCHAR cdbLength = CdbLength();
    // Length must equal the header size, and the CDB length must run from 1 to the size of the Cdb
    // array.
    return Length() == kRequestHeaderSize && cdbLength >= 1 &&
           cdbLength <= sizeof(SCSI_PASS_THROUGH::Cdb);
  }

  void PutAddress(const ScsiAddress& address) {
    Put<UCHAR>(offsetof(SCSI_PASS_THROUGH, PathId), address.pathId);
    Put<UCHAR>(offsetof(SCSI_PASS_THROUGH, TargetId), address.targetId);
    Put<UCHAR>(offsetof(SCSI_PASS_THROUGH, Lun), address.lun);
  }

  // Writes the outcome of a command back into the record.
  void WriteBack(const ScsiCommandResult& result, std::uint8_t senseLength,
                 std::uint32_t transferred) {
    // The sense offset was bounds-checked by the caller before this runs.
    if (senseLength != 0) std::memcpy(At(SenseInfoOffset()), result.sense, senseLength);
    Put<UCHAR>(offsetof(SCSI_PASS_THROUGH, ScsiStatus), result.status);
    Put<UCHAR>(offsetof(SCSI_PASS_THROUGH, SenseInfoLength), senseLength);
    Put<ULONG>(offsetof(SCSI_PASS_THROUGH, DataTransferLength), transferred);
  }

 private:
  std::uint8_t* image_;
};

std::uint32_t TimeoutMs(ULONG seconds) {
  // The multiplication is done in 64 bits and capped at UINT32_MAX, so a large second count cannot
  // wrap around to a short timeout.
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{seconds} * 1000u, UINT32_MAX));
}

bool FitsIn(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
  // This compares against limit minus offset instead of forming offset plus length, which could
  // overflow. For example, offset 0xFFFFFFF0 with limit 0x1000 fails the first test.
  return offset <= limit && length <= limit - offset;
}

std::uint8_t DeliveredSense(const ScsiCommandResult& result, UCHAR asked) {
  // The delivered sense length is the smallest of what the target produced, what the caller asked
  // for and the size of the sense array.
  return std::min<std::uint8_t>(
      {result.senseLength, asked, static_cast<std::uint8_t>(sizeof result.sense)});
}

BOOL PassThrough(DeviceHandle& device, ScsiTarget& target, const void* in, DWORD inLength,
                 void* out, DWORD outLength, DWORD* bytesReturned) {
  // The data area and the sense area sit inside the output buffer at the offsets the header gives.
  if (inLength < kRequestHeaderSize || outLength < kRequestHeaderSize) return Fail(EINVAL);
  // The record is the output buffer; the header comes in through the input.
  if (in != out) std::memmove(out, in, kRequestHeaderSize);
  Record record(out);
  // The address goes back with every call, failed or not: a caller that
  // reads it after a failure must not find the address it sent.
  record.PutAddress(AddressOf(device, target));
  // These fields are read after the copy; PutAddress touches only the address bytes.
  const ULONG dataOffset = record.DataBufferOffset();
  const ULONG dataLength = record.DataTransferLength();
  const ULONG senseOffset = record.SenseInfoOffset();
  const UCHAR senseAsked = record.SenseInfoLength();
  if (!record.HeaderValid() || !FitsIn(dataOffset, dataLength, outLength) ||
      !FitsIn(senseOffset, senseAsked, outLength)) {
    return Fail(EINVAL);
  }
  // A command is checked against the read-only list before Execute, so a write never reaches any
  // target.
  if (!scsi::ReadOnlyCommand(record.Cdb())) return Fail(EPERM);
  const ScsiCommandResult result =
      target.Execute(record.Cdb(), std::span<std::uint8_t>(record.At(dataOffset), dataLength),
                     TimeoutMs(record.TimeOutValue()));
  // On a transport error nothing is written back, and the record keeps what was copied in, apart
  // from the address.
  if (result.transportError != 0) return Fail(result.transportError);
  const std::uint8_t sense = DeliveredSense(result, senseAsked);
  // A target that reports more than it was given is cut down to dataLength.
  const std::uint32_t transferred = std::min(result.transferred, dataLength);
  record.WriteBack(result, sense, transferred);
  if (bytesReturned != nullptr) {
    *bytesReturned = transferred != 0 ? dataOffset + transferred : senseOffset + sense;
  }
  return 1;
}

BOOL PassThroughDirect(DeviceHandle& device, ScsiTarget& target, const void* in, DWORD inLength,
                       void* out, DWORD outLength, DWORD* bytesReturned) {
  // Both buffers must hold the whole direct record, not only the header.
  if (inLength < kRequestRecordSize || outLength < kRequestRecordSize) {
    return Fail(EINVAL);
  }
  // The full address travels behind the input image; the image shows its low half.
  const auto address = Record(const_cast<void*>(in)).Get<std::uintptr_t>(kDirectAddressOffset);
  if (in != out) std::memmove(out, in, kRequestRecordSize);
  Record record(out);
  record.PutAddress(AddressOf(device, target));
  const ULONG dataLength = record.DataTransferLength();
  const UCHAR senseAsked = record.SenseInfoLength();
  // A null pointer is accepted only with no data. The sense area must lie inside the record
  // itself.
  if (!record.HeaderValid() || static_cast<ULONG>(address) != record.DataBufferOffset() ||
      (address == 0 && dataLength != 0) ||
      !FitsIn(record.SenseInfoOffset(), senseAsked, kRequestRecordSize)) {
    return Fail(EINVAL);
  }
  if (!scsi::ReadOnlyCommand(record.Cdb())) return Fail(EPERM);
  const ScsiCommandResult result = target.Execute(
      record.Cdb(), std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(address), dataLength),
      TimeoutMs(record.TimeOutValue()));
  if (result.transportError != 0) return Fail(result.transportError);
  record.WriteBack(result, DeliveredSense(result, senseAsked),
                   std::min(result.transferred, dataLength));
  // The count is the record size whether or not any data moved.
  if (bytesReturned != nullptr) *bytesReturned = kRequestRecordSize;
  return 1;
}

template <class Record>
BOOL ReturnRecord(int error, const Record& record, void* out, DWORD* bytesReturned) {
  if (error != 0) return Fail(error);
  // The queries that use this check beforehand that out holds sizeof record.
  std::memcpy(out, &record, sizeof record);
  if (bytesReturned != nullptr) *bytesReturned = sizeof record;
  return 1;
}

// Upper limit on one NVMe log page read: 64 KiB.
constexpr DWORD kMaxNvmeLogBytes = 64 * 1024;

}  // namespace
}  // namespace platform

// Returns null for a non-device handle or for a target that cannot be opened. A call here counts
// as the target's first use, just as a call to DeviceIoControl would.
const char* GetScsiBackendName(HANDLE device) {
  using namespace platform;
  if (device == nullptr || device == INVALID_HANDLE_VALUE ||
      device->kind != PlatformHandle::Kind::Device) {
    return nullptr;
  }
  const ScsiTarget* target = TargetOf(*static_cast<DeviceHandle*>(device));
  return target != nullptr ? target->BackendName() : nullptr;
}

BOOL DeviceIoControl(HANDLE device, DWORD controlCode, void* inBuffer, DWORD inLength,
                     void* outBuffer, DWORD outLength, DWORD* bytesReturned, void* overlapped) {
  using namespace platform;
  // The count is zeroed first, so every failure reports zero bytes.
  if (bytesReturned != nullptr) *bytesReturned = 0;
  if (device == nullptr || device == INVALID_HANDLE_VALUE ||
      device->kind != PlatformHandle::Kind::Device) {
    return Fail(EBADF);
  }
  // Only synchronous calls are taken, and a null buffer must come with a length of 0.
  if (overlapped != nullptr || (inBuffer == nullptr && inLength != 0) ||
      (outBuffer == nullptr && outLength != 0)) {
    return Fail(EINVAL);
  }
  // Unknown codes are refused before the target is created, so they never open the device.
  switch (controlCode) {
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
    case IOCTL_SCSI_PASS_THROUGH:
    case IOCTL_SCSI_GET_CAPABILITIES:
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_SCSI_GET_INQUIRY_DATA:
    case IOCTL_STORAGE_NVME_GET_LOG_PAGE: break;
    default: return Fail(EINVAL);
  }
  auto& handle = *static_cast<DeviceHandle*>(device);
  ScsiTarget* target = TargetOf(handle);
  // An open that failed once fails every later call on this handle with the same errno.
  if (target == nullptr) return Fail(handle.targetError);

  switch (controlCode) {
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
      return PassThroughDirect(handle, *target, inBuffer, inLength, outBuffer, outLength,
                               bytesReturned);
    case IOCTL_SCSI_PASS_THROUGH:
      return PassThrough(handle, *target, inBuffer, inLength, outBuffer, outLength, bytesReturned);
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
      // The count is capped at the buffer length.
      if (bytesReturned != nullptr) *bytesReturned = std::min<std::uint32_t>(returned, outLength);
      return 1;
    }
    case IOCTL_STORAGE_NVME_GET_LOG_PAGE: {
      NVME_GET_LOG_PAGE_REQUEST request{};
      // The output must be a nonzero multiple of 4 bytes, at most 64 KiB, and the offset must be a
      // multiple of 4.
      if (inLength < sizeof request || outLength == 0 || outLength % 4 != 0 ||
          outLength > kMaxNvmeLogBytes) {
        return Fail(EINVAL);
      }
      // The request is copied out, because the caller's buffer need not be aligned.
      std::memcpy(&request, inBuffer, sizeof request);
      if (request.Offset % 4 != 0) return Fail(EINVAL);
      const int error = target->NvmeLogPage(
          request.LogId, request.NamespaceId, request.Offset,
          std::span<std::uint8_t>(static_cast<std::uint8_t*>(outBuffer), outLength));
      if (error != 0) return Fail(error);
      // On success the whole output buffer counts as returned.
      if (bytesReturned != nullptr) *bytesReturned = outLength;
      return 1;
    }
    default: return Fail(EINVAL);
  }
}
