// An in-process SCSI disk in front of a block device that the kernel does not
// drive through SCSI (NVMe, virtio, loop ...) or a regular file (an image).
// It answers the commands a benchmark sends as a real drive would, reads
// with O_DIRECT, and never writes: the device is opened read-only and every
// write or format command is refused as an unsupported operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/scsi_target.h"

namespace platform {

// What the disk knows of the device behind it.
struct EmulatedDiskFacts {
  std::uint64_t blocks = 0;       // logical blocks (an image's trailing partial block is left out)
  std::uint32_t blockSize = 512;  // logical block size
  std::uint32_t physicalBlockSize = 512;
  bool removable = false;
  bool writeBack = false;          // WCE of the caching page
  std::uint16_t rotationRate = 0;  // 0 not reported, 1 non-rotating
  std::uint32_t heads = 255;
  std::uint32_t sectorsPerTrack = 63;
  IO_SCSI_CAPABILITIES caps{};
  std::uint32_t directMemoryMask = 4095;  // O_DIRECT buffer alignment - 1
  std::uint32_t directOffsetMask = 511;   // O_DIRECT file offset and length alignment - 1
  // INQUIRY identity: the device's own where sysfs tells it, else an emulated disk's.
  std::string vendor = "LINUX";
  std::string product = "EMULATED DISK";
  std::string revision = "1.0";
  std::string serial;  // VPD page 0x80; empty: the page is not offered
};

class EmulatedDisk final : public ScsiTarget {
 public:
  // `fd` is the caller's O_RDONLY descriptor of `path` (kept by the caller).
  // The disk opens its own O_DIRECT descriptor of the same file. nullptr
  // with an errno in `error` on failure.
  static std::unique_ptr<EmulatedDisk> Open(const std::string& path, int fd, int& error,
                                            const std::string& sysfsRoot = "/sys");
  ~EmulatedDisk() override;
  EmulatedDisk(const EmulatedDisk&) = delete;
  EmulatedDisk& operator=(const EmulatedDisk&) = delete;

  ScsiCommandResult Execute(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                            std::uint32_t timeoutMs) override;
  int Capabilities(IO_SCSI_CAPABILITIES& caps) override;
  int InquiryData(std::span<std::uint8_t> out, std::uint32_t& bytesReturned) override;
  int Address(ScsiAddress& address) override;
  int Geometry(DISK_GEOMETRY& geometry) override;
  const char* BackendName() const override { return "emulated disk"; }

  const EmulatedDiskFacts& Facts() const { return facts_; }
  // False when the filesystem refused O_DIRECT and reads go through the page cache.
  bool DirectIo() const { return directFd_ >= 0; }

 private:
  EmulatedDisk(EmulatedDiskFacts facts, int directFd, int bufferedFd);

  ScsiCommandResult Read(std::uint64_t lba, std::uint32_t count, std::uint16_t lengthByte,
                         std::uint8_t protect, std::span<std::uint8_t> data);
  ScsiCommandResult ModeSense6(const std::uint8_t* cdb, std::span<std::uint8_t> data);
  std::size_t ModePage(std::uint8_t code, bool changeable, std::uint8_t* out) const;
  std::size_t StandardInquiry(std::uint8_t* out) const;

  EmulatedDiskFacts facts_;
  int directFd_;    // O_DIRECT, or -1
  int bufferedFd_;  // through the page cache: unaligned buffers, or no O_DIRECT
};

// The adapter capabilities the emulated disk reports for a device whose one
// request may hold `deviceMaxTransfer` bytes (0: unknown, as for a file).
IO_SCSI_CAPABILITIES EmulatedCapabilities(std::uint64_t deviceMaxTransfer, std::uint32_t blockSize,
                                          std::uint32_t alignmentMask);

}  // namespace platform
