// Reading the kernel's sysfs attributes of block and SCSI devices. Every
// function takes the sysfs root (normally "/sys") so that tests can point it
// at a tree of their own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::sysfs {

inline constexpr const char* kRoot = "/sys";

// The attribute's text without trailing blanks and line breaks; nullopt when
// it cannot be read. Reads at most `limit` bytes.
std::optional<std::string> ReadText(const std::string& path, std::size_t limit = 4096);
// A decimal (or 0x-prefixed hexadecimal) number; nullopt when missing or not a number.
std::optional<std::uint64_t> ReadNumber(const std::string& path);
// Raw bytes of a binary attribute (such as a SCSI device's inquiry), at most `limit`.
std::optional<std::vector<std::uint8_t>> ReadBytes(const std::string& path, std::size_t limit);
// Names inside a directory, sorted; empty when it cannot be listed.
std::vector<std::string> List(const std::string& directory);

// <root>/dev/block/MAJ:MIN, the directory of a block device or partition.
std::string BlockDeviceDir(const std::string& root, dev_t device);
// <root>/dev/char/MAJ:MIN.
std::string CharDeviceDir(const std::string& root, dev_t device);

// Limits of a block device's request queue, as far as sysfs gives them.
struct QueueLimits {
  std::optional<std::uint64_t> maxSectorsKb;    // current limit of one request
  std::optional<std::uint64_t> maxHwSectorsKb;  // hardware limit
  std::optional<std::uint64_t> maxSegments;
  std::optional<std::uint64_t> dmaAlignment;  // a mask (511 = 512-byte alignment)
  std::optional<std::uint64_t> logicalBlockSize;
  std::optional<std::uint64_t> physicalBlockSize;
  std::optional<bool> rotational;
  std::optional<bool> writeBack;  // write_cache: "write back" or "write through"
};
// The queue of the block device at `deviceDir` (a partition's queue is its disk's).
QueueLimits ReadQueueLimits(const std::string& deviceDir);
// True when `deviceDir` is a partition (it has a "partition" attribute).
bool IsPartition(const std::string& deviceDir);
// The directory of the whole disk that `deviceDir` belongs to.
std::string WholeDiskDir(const std::string& deviceDir);

// A disk's identity as INQUIRY would carry it, from what sysfs says of the
// disk at `diskDir` (a whole disk's directory). Texts hold printable ASCII
// only; an empty one is not known.
struct DiskIdentity {
  std::string vendor;    // at most 8 characters
  std::string product;   // at most 16
  std::string revision;  // at most 4
  std::string serial;    // the unit serial number (VPD page 0x80)
};
// An NVMe namespace as the NVM Express SCSI translation names it: vendor
// "NVMe", product the controller's model, revision the last four characters
// of its firmware revision, serial its serial number. Other disks: the
// vendor, model and revision of the device behind them and their serial
// number, where sysfs has them.
DiskIdentity ReadDiskIdentity(const std::string& diskDir);

}  // namespace platform::sysfs
