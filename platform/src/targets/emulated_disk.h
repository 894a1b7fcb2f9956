// An in-process SCSI disk in front of a block device that the kernel does not
// drive through SCSI (NVMe, virtio, loop ...) or a regular file (an image):
// the disk's facts gathered from the device (ioctls, sysfs), answered by the
// disk responder, read by the file block reader. The device is opened
// read-only and never written.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "disk_responder.h"

namespace platform {

class FileBlockReader;

class EmulatedDisk final : public DiskResponder {
 public:
  // `fd` is the caller's O_RDONLY descriptor of `path` (kept by the caller).
  // The disk opens its own O_DIRECT descriptor of the same file. nullptr
  // with an errno in `error` on failure.
  static std::unique_ptr<EmulatedDisk> Open(const std::string& path, int fd, int& error,
                                            const std::string& sysfsRoot = "/sys");

  // False when the filesystem refused O_DIRECT and reads go through the page cache.
  bool DirectIo() const;

 private:
  EmulatedDisk(DiskFacts facts, std::unique_ptr<FileBlockReader> reader,
               const FileBlockReader* file);

  const FileBlockReader* file_;  // the reader, owned by the responder
};

// The adapter capabilities the emulated disk reports for a device whose one
// request may hold `deviceMaxTransfer` bytes (0: unknown, as for a file).
IO_SCSI_CAPABILITIES EmulatedCapabilities(std::uint64_t deviceMaxTransfer, std::uint32_t blockSize,
                                          std::uint32_t alignmentMask);

}  // namespace platform
