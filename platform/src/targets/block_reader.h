// Where a disk responder's blocks come from: a file or block device today,
// other kinds of device later. A reader knows nothing of SCSI.
#pragma once

#include <cstdint>
#include <span>

namespace platform {

class BlockReader {
 public:
  virtual ~BlockReader() = default;

  // Reads the whole blocks from `lba` into `out`, whose size is a multiple of
  // the block size and within the disk. Returns the bytes that arrived in
  // order from the first; fewer than out.size() when a block could not be
  // read (the responder reports the first block not wholly read).
  virtual std::uint64_t Read(std::uint64_t lba, std::span<std::uint8_t> out) = 0;
};

}  // namespace platform
