// What a HANDLE points at. Internal to the platform layer.
#pragma once

#include <memory>
#include <string>

#include "platform/nt.h"
#include "platform/scsi_target.h"

struct PlatformHandle {
  enum class Kind { Device, File, Thread };
  explicit PlatformHandle(Kind k) : kind(k) {}
  virtual ~PlatformHandle() = default;
  PlatformHandle(const PlatformHandle&) = delete;
  PlatformHandle& operator=(const PlatformHandle&) = delete;
  const Kind kind;
};

namespace platform {

// A device path opened with OPEN_EXISTING: SCSI requests go to `target`
// (created on first use), file-level reads to `fileFd`.
struct DeviceHandle final : PlatformHandle {
  DeviceHandle() : PlatformHandle(Kind::Device) {}
  ~DeviceHandle() override;
  std::string path;
  int fd = -1;          // the path itself, O_RDONLY
  int fileFd = -1;      // file-level reads: fd, or the block device of an sg device
  int fileError = 0;    // errno for file-level calls when fileFd is -1
  std::unique_ptr<ScsiTarget> target;
  int targetError = 0;  // errno for SCSI requests when target is null
};

// A file made with CREATE_NEW (the results file).
struct FileHandle final : PlatformHandle {
  FileHandle() : PlatformHandle(Kind::File) {}
  ~FileHandle() override;
  int fd = -1;
};

}  // namespace platform
