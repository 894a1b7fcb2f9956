// Where a disk responder's blocks come from: a file or block device, an
// NVMe namespace's generic device. A reader knows nothing of SCSI commands;
// a device that answers a failed read with a status of its own hands back
// that answer already translated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/scsi_target.h"

namespace platform {

struct BlockRead {
  // The bytes that arrived in order from the first; fewer than asked when a
  // block could not be read.
  std::uint64_t bytes = 0;
  // How the device answered a read that failed, where it says more than
  // which block could not be read (a translated status, a transport error).
  // Without it the responder reports the first block not wholly read.
  std::optional<ScsiCommandResult> answer;
};

class BlockReader {
 public:
  virtual ~BlockReader() = default;

  // Reads the whole blocks from `lba` into `out`, whose size is a multiple of
  // the block size and within the disk.
  virtual BlockRead Read(std::uint64_t lba, std::span<std::uint8_t> out) = 0;
};

}  // namespace platform
