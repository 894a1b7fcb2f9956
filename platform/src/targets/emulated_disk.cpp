#include "emulated_disk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "file_reader.h"
#include "sysfs.h"
#include "target_common.h"

namespace platform {

// Operation codes, fields, sense keys and the helpers shared by the targets.
using namespace scsi;

namespace {

// One request of an image file or a device whose queue limit is unknown. A
// pread larger than the device's own limit is split by the kernel, so the
// figure only sets the size the benchmark asks for; 1 MiB keeps its 32-bit
// request totals in range for up to 2047 requests per pass.
constexpr std::uint64_t kDefaultMaxTransfer = 1u << 20;
constexpr std::uint64_t kMinMaxTransfer = 64u << 10;

}  // namespace

IO_SCSI_CAPABILITIES EmulatedCapabilities(std::uint64_t deviceMaxTransfer, std::uint32_t blockSize,
                                          std::uint32_t alignmentMask) {
  std::uint64_t maxTransfer = deviceMaxTransfer == 0 ? kDefaultMaxTransfer : deviceMaxTransfer;
  maxTransfer = std::clamp(maxTransfer, kMinMaxTransfer, kDefaultMaxTransfer);
  maxTransfer = std::max<std::uint64_t>(maxTransfer, std::uint64_t{2} * blockSize);
  maxTransfer -= maxTransfer % blockSize;
  IO_SCSI_CAPABILITIES caps{};
  caps.Length = sizeof(IO_SCSI_CAPABILITIES);
  caps.MaximumTransferLength =
      static_cast<ULONG>(std::min<std::uint64_t>(maxTransfer, 0xFFFFFFFFu));
  caps.MaximumPhysicalPages = ChoosePhysicalPages(maxTransfer, blockSize);
  caps.SupportedAsynchronousEvents = 0;
  caps.AlignmentMask = alignmentMask;
  // Several handles may have reads in flight at once, each its own pread.
  caps.TaggedQueuing = 1;
  caps.AdapterScansDown = 0;
  caps.AdapterUsesPio = 0;
  return caps;
}

std::unique_ptr<EmulatedDisk> EmulatedDisk::Open(const std::string& path, int fd, int& error,
                                                 const std::string& sysfsRoot) {
  error = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno;
    return nullptr;
  }
  DiskFacts facts;
  sysfs::QueueLimits limits;
  std::uint64_t deviceMaxTransfer = 0;
  std::uint32_t memoryMask = 4095;
  std::uint32_t offsetMask = 511;

  if (S_ISBLK(st.st_mode)) {
    int logical = 0;
    std::uint64_t size = 0;
    if (::ioctl(fd, BLKSSZGET, &logical) != 0 || ::ioctl(fd, BLKGETSIZE64, &size) != 0) {
      error = errno;
      return nullptr;
    }
    if (logical < 512 || (logical & (logical - 1)) != 0) {
      error = EINVAL;
      return nullptr;
    }
    facts.blockSize = static_cast<std::uint32_t>(logical);
    facts.blocks = size / facts.blockSize;
    int physical = 0;
    facts.physicalBlockSize = ::ioctl(fd, BLKPBSZGET, &physical) == 0 && physical >= logical
                                  ? static_cast<std::uint32_t>(physical)
                                  : facts.blockSize;
    const std::string dir = sysfs::BlockDeviceDir(sysfsRoot, st.st_rdev);
    limits = sysfs::ReadQueueLimits(dir);
    facts.removable = sysfs::ReadNumber(sysfs::WholeDiskDir(dir) + "/removable").value_or(0) != 0;
    if (limits.maxSectorsKb) deviceMaxTransfer = *limits.maxSectorsKb * 1024;
    // O_DIRECT on a block device: buffers to the DMA alignment (older kernels
    // asked for the logical block size), offsets and lengths to the block size.
    memoryMask = std::max<std::uint32_t>(
        static_cast<std::uint32_t>(limits.dmaAlignment.value_or(511)), facts.blockSize - 1);
    offsetMask = facts.blockSize - 1;
    hd_geometry geometry{};
    if (::ioctl(fd, HDIO_GETGEO, &geometry) == 0 && geometry.heads != 0 && geometry.sectors != 0) {
      facts.heads = geometry.heads;
      facts.sectorsPerTrack = geometry.sectors;
    }
    const sysfs::DiskIdentity identity = sysfs::ReadDiskIdentity(sysfs::WholeDiskDir(dir));
    if (!identity.vendor.empty() || !identity.product.empty()) {
      facts.vendor = identity.vendor;
      facts.product = identity.product;
      facts.revision = identity.revision;
    }
    facts.serial = identity.serial;
  } else if (S_ISREG(st.st_mode)) {
    // An image is a disk of 512-byte blocks. Cache and rotation are those of
    // the disk that holds it, where sysfs knows it.
    facts.blockSize = 512;
    facts.physicalBlockSize = 512;
    facts.blocks = static_cast<std::uint64_t>(st.st_size) / 512;
    limits = sysfs::ReadQueueLimits(sysfs::BlockDeviceDir(sysfsRoot, st.st_dev));
    if (!limits.writeBack) limits.writeBack = true;  // at least the page cache holds writes back
    memoryMask = 4095;
    offsetMask = 511;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
    return nullptr;
  } else {
    error = ENOTTY;
    return nullptr;
  }
  facts.writeBack = limits.writeBack.value_or(false);
  facts.rotationRate = limits.rotational.has_value() && !*limits.rotational ? 1 : 0;

  // What the filesystem itself asks of O_DIRECT, where it says so.
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 &&
      (sx.stx_mask & STATX_DIOALIGN) != 0 && sx.stx_dio_mem_align != 0 &&
      sx.stx_dio_offset_align != 0) {
    memoryMask = std::max<std::uint32_t>(memoryMask, sx.stx_dio_mem_align - 1);
    offsetMask = std::max<std::uint32_t>(offsetMask, sx.stx_dio_offset_align - 1);
  }
  facts.caps = EmulatedCapabilities(deviceMaxTransfer, facts.blockSize, memoryMask);

  auto reader = FileBlockReader::Open(path, fd, facts.blockSize, memoryMask, offsetMask, error);
  if (!reader) return nullptr;
  const FileBlockReader* file = reader.get();
  return std::unique_ptr<EmulatedDisk>(new EmulatedDisk(std::move(facts), std::move(reader), file));
}

EmulatedDisk::EmulatedDisk(DiskFacts facts, std::unique_ptr<FileBlockReader> reader,
                           const FileBlockReader* file)
    : DiskResponder(std::move(facts), std::move(reader), "emulated disk"), file_(file) {}

bool EmulatedDisk::DirectIo() const { return file_->DirectIo(); }

}  // namespace platform
