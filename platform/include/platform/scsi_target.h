// One pass-through object per device handle: whatever answers SCSI commands
// for it (the kernel's SG_IO, the in-process emulated disk, a scripted target
// in tests). DeviceIoControl translates the request records into these calls.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/scsi_port.h"

namespace platform {

struct ScsiCommandResult {
  int transportError = 0;   // errno when the command could not be carried out; the call then fails
  std::uint8_t status = 0;  // SCSI status byte (0 GOOD, 2 CHECK CONDITION)
  std::uint32_t transferred = 0;  // data bytes moved into the buffer
  std::uint8_t sense[32] = {};
  std::uint8_t senseLength = 0;  // bytes of sense[] delivered
};

struct ScsiAddress {
  std::uint8_t pathId = 0;
  std::uint8_t targetId = 0;
  std::uint8_t lun = 0;
};

class ScsiTarget {
 public:
  virtual ~ScsiTarget() = default;

  // Runs one data-in (or no-data) command. `data` is the whole buffer the
  // caller offers (its size is the allocation the transfer may fill).
  virtual ScsiCommandResult Execute(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                                    std::uint32_t timeoutMs) = 0;

  // 0 or an errno.
  virtual int Capabilities(IO_SCSI_CAPABILITIES& caps) = 0;
  // Builds the adapter's inquiry data list (bus info, chains of device
  // entries) into `out`; 0 or an errno (ENOSPC when it does not fit).
  virtual int InquiryData(std::span<std::uint8_t> out, std::uint32_t& bytesReturned) = 0;
  virtual int Address(ScsiAddress& address) = 0;
  virtual int Geometry(DISK_GEOMETRY& geometry) = 0;
  // Reads `out.size()` bytes of log page `logId` of the NVMe controller
  // behind the target, from byte `offset`, for namespace `nsid`. 0 or an
  // errno: ENOTTY for a target that speaks no NVMe.
  virtual int NvmeLogPage(std::uint8_t logId, std::uint32_t nsid, std::uint32_t offset,
                          std::span<std::uint8_t> out) {
    (void)logId, (void)nsid, (void)offset, (void)out;
    return ENOTTY;
  }
  // What answers the commands, as a user would name it ("SG_IO", "emulated disk").
  virtual const char* BackendName() const { return "other"; }
};

// Opens the target for a device path that CreateFileA has opened as `fd`
// (O_RDONLY). sg and sd devices get SG_IO; every other block device and
// regular file gets the emulated disk. Returns nullptr with an errno in
// `error` on failure.
std::unique_ptr<ScsiTarget> OpenScsiTarget(const std::string& path, int fd, int& error);

// The file-level twin of a device path: for an sg device its block device
// (/sys/class/scsi_generic/sgN/device/block/X -> /dev/X), otherwise the path
// itself. Empty with ENXIO in `error` when an sg device has no block device.
std::string FileLevelPath(const std::string& path, int& error);

// Test seam: while attached, CreateFileA on `path` gets a target from
// `factory` instead of OpenScsiTarget; file-level calls go to `filePath`
// (empty: they fail with ENXIO). Detach with an empty factory.
// A `readHook` is asked before each file-level read of such a device, with
// its position and length, and may make the read fail or come back short.
using ScsiTargetFactory = std::function<std::unique_ptr<ScsiTarget>()>;
struct FileReadFault {
  std::uint32_t readable = UINT32_MAX;  // bytes read as usual before the fault
  int error = 0;                        // errno the read then fails with; 0: it comes back short
};
using FileReadHook = std::function<FileReadFault(std::uint64_t offset, std::uint32_t length)>;
void AttachTestDevice(const std::string& path, ScsiTargetFactory factory,
                      const std::string& filePath = {}, FileReadHook readHook = {});
void DetachTestDevice(const std::string& path);

}  // namespace platform
