// A network LUN: a SCSI target that also serves the file-level reads itself,
// for a device handle without a descriptor of its own. ReadFile,
// SetFilePointer and the size of the volume go to it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "drive_map.h"
#include "platform/scsi_target.h"

namespace platform {

class LunFile {
 public:
  virtual ~LunFile() = default;
  // Reads data.size() bytes at `offset` (fewer only at the end of the LUN,
  // none past it); 0 or an errno, with `done` the bytes read before it.
  virtual int ReadAt(std::uint64_t offset, std::span<std::uint8_t> data, std::uint64_t& done) = 0;
  // The size of the LUN in bytes; 0 or an errno.
  virtual int Size(std::uint64_t& bytes) = 0;
};

// Opens the LUN of an iSCSI value of the Drives key: the target, and in
// `file` the same object's file-level side. nullptr with an errno on failure.
using NetworkLunOpener = std::unique_ptr<ScsiTarget> (*)(const drives::MappedDrive& drive,
                                                         LunFile*& file, int& error);
// The iSCSI backend installs its opener where it is linked in; a build
// without it (the static one: libiscsi cannot be linked statically) fails
// such opens with EPROTONOSUPPORT.
void InstallNetworkLunOpener(NetworkLunOpener opener);
std::unique_ptr<ScsiTarget> OpenNetworkLun(const drives::MappedDrive& drive, LunFile*& file,
                                           int& error);

}  // namespace platform
