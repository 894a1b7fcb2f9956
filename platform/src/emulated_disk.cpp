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

constexpr std::size_t kStandardInquiryLength = 36;

// Pages of MODE SENSE and their lengths (bytes after byte 1).
constexpr std::uint8_t kSupportedPages[] = {0x01, 0x03, 0x04, 0x08, 0x0A};

// Copies a reply into the caller's buffer, cut to the allocation length.
ScsiCommandResult DataIn(const std::uint8_t* reply, std::size_t length, std::size_t allocation,
                         std::span<std::uint8_t> data) {
  ScsiCommandResult result;
  const std::size_t n = std::min({length, allocation, data.size()});
  if (n != 0) std::memcpy(data.data(), reply, n);
  result.transferred = static_cast<std::uint32_t>(n);
  return result;
}

ScsiCommandResult CheckCondition(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  ScsiCommandResult result;
  SetFixedSense(result, key, asc, ascq);
  return result;
}

ScsiCommandResult InvalidField(std::uint16_t cdbByte) {
  ScsiCommandResult result;
  SetInvalidField(result, cdbByte);
  return result;
}

ScsiCommandResult MediumNotPresent() {
  return CheckCondition(kNotReady, kAscMediumNotPresent, 0x00);
}

std::uint32_t Log2(std::uint32_t value) {
  std::uint32_t n = 0;
  while (value > 1) {
    value >>= 1;
    ++n;
  }
  return n;
}

// Opens the file behind `fd` again with O_DIRECT: through /proc first (the
// very same file), then by its path; either way only when it is the same
// inode as `fd`.
int OpenDirect(const std::string& path, int fd, const struct stat& st) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (const std::string& candidate : {self, path}) {
    const int direct = ::open(candidate.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (direct < 0) continue;
    struct stat other {};
    if (::fstat(direct, &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino &&
        other.st_rdev == st.st_rdev) {
      return direct;
    }
    ::close(direct);
  }
  return -1;
}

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
  EmulatedDiskFacts facts;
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
  facts.directMemoryMask = memoryMask;
  facts.directOffsetMask = offsetMask;
  facts.caps = EmulatedCapabilities(deviceMaxTransfer, facts.blockSize, memoryMask);

  const int buffered = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (buffered < 0) {
    error = errno;
    return nullptr;
  }
  const int direct = OpenDirect(path, fd, st);
  return std::unique_ptr<EmulatedDisk>(new EmulatedDisk(facts, direct, buffered));
}

EmulatedDisk::EmulatedDisk(EmulatedDiskFacts facts, int directFd, int bufferedFd)
    : facts_(facts), directFd_(directFd), bufferedFd_(bufferedFd) {}

EmulatedDisk::~EmulatedDisk() {
  if (directFd_ >= 0) ::close(directFd_);
  if (bufferedFd_ >= 0) ::close(bufferedFd_);
}

ScsiCommandResult EmulatedDisk::Execute(std::span<const std::uint8_t> cdbIn,
                                        std::span<std::uint8_t> data,
                                        std::uint32_t /*timeoutMs: a pread cannot be given one*/) {
  if (cdbIn.empty()) {
    ScsiCommandResult result;
    result.transportError = EINVAL;
    return result;
  }
  // Bytes a short CDB leaves out read as zero.
  std::uint8_t cdb[16] = {};
  std::memcpy(cdb, cdbIn.data(), std::min<std::size_t>(cdbIn.size(), sizeof(cdb)));

  switch (cdb[0]) {
    case kRead10: return Read(GetBe32(cdb + 2), GetBe16(cdb + 7), 7, cdb[1] >> 5, data);
    case kRead16: return Read(GetBe64(cdb + 2), GetBe32(cdb + 10), 10, cdb[1] >> 5, data);
    case kTestUnitReady: return facts_.blocks == 0 ? MediumNotPresent() : ScsiCommandResult{};
    case kRequestSense: {
      // Every error is reported with its command (no deferred sense): the
      // state asked for here is the unit's, NO SENSE or no medium.
      if (cdb[1] & 0x01) return InvalidField(1);  // descriptor format is not offered
      ScsiCommandResult state = facts_.blocks == 0 ? MediumNotPresent() : ScsiCommandResult{};
      if (facts_.blocks != 0) SetFixedSense(state, kNoSense, 0x00, 0x00);
      return DataIn(state.sense, kFixedSenseLength, cdb[4], data);
    }
    case kInquiry: {
      const std::size_t allocation = GetBe16(cdb + 3);
      if (cdb[1] & 0x02) return InvalidField(1);  // CmdDt
      std::uint8_t reply[256] = {};
      if ((cdb[1] & 0x01) == 0) {
        if (cdb[2] != 0) return InvalidField(2);
        return DataIn(reply, StandardInquiry(reply), allocation, data);
      }
      reply[1] = cdb[2];  // the page code
      const bool serialPage = !facts_.serial.empty();
      switch (cdb[2]) {
        case 0x00: {  // supported pages, in ascending order
          std::size_t n = 4;
          reply[n++] = 0x00;
          if (serialPage) reply[n++] = 0x80;
          reply[n++] = 0xB0;
          reply[3] = static_cast<std::uint8_t>(n - 4);
          return DataIn(reply, n, allocation, data);
        }
        case 0x80: {  // unit serial number
          if (!serialPage) return InvalidField(2);
          const std::size_t length = std::min<std::size_t>(facts_.serial.size(), 252);
          reply[3] = static_cast<std::uint8_t>(length);
          std::memcpy(reply + 4, facts_.serial.data(), length);
          return DataIn(reply, 4 + length, allocation, data);
        }
        case 0xB0: {  // block limits
          PutBe16(reply + 2, 0x3C);
          PutBe16(reply + 6, facts_.physicalBlockSize / facts_.blockSize);
          PutBe32(reply + 8, facts_.caps.MaximumTransferLength / facts_.blockSize);
          PutBe32(reply + 12, facts_.caps.MaximumTransferLength / facts_.blockSize);
          return DataIn(reply, 0x40, allocation, data);
        }
        default: return InvalidField(2);
      }
    }
    case kModeSense6: return ModeSense6(cdb, data);
    case kReadCapacity10: {
      if (facts_.blocks == 0) return MediumNotPresent();
      if ((cdb[8] & 0x01) == 0 && GetBe32(cdb + 2) != 0) return InvalidField(2);  // LBA without PMI
      std::uint8_t reply[8];
      PutBe32(reply,
              static_cast<std::uint32_t>(std::min<std::uint64_t>(facts_.blocks - 1, 0xFFFFFFFFu)));
      PutBe32(reply + 4, facts_.blockSize);
      return DataIn(reply, sizeof(reply), sizeof(reply), data);
    }
    case kServiceActionIn16: {
      if ((cdb[1] & 0x1F) != kReadCapacity16Action) return InvalidField(1);
      if (facts_.blocks == 0) return MediumNotPresent();
      std::uint8_t reply[32] = {};
      PutBe64(reply, facts_.blocks - 1);
      PutBe32(reply + 8, facts_.blockSize);
      reply[13] =
          static_cast<std::uint8_t>(Log2(facts_.physicalBlockSize / facts_.blockSize) & 0x0F);
      return DataIn(reply, sizeof(reply), GetBe32(cdb + 10), data);
    }
    case kReadDefectData10: {
      // No defects are known: an empty list in the format asked for.
      std::uint8_t reply[4] = {0, static_cast<std::uint8_t>(cdb[2] & 0x1F), 0, 0};
      return DataIn(reply, sizeof(reply), GetBe16(cdb + 7), data);
    }
    default: return CheckCondition(kIllegalRequest, kAscInvalidOpcode, 0x00);
  }
}

ScsiCommandResult EmulatedDisk::Read(std::uint64_t lba, std::uint32_t count,
                                     std::uint16_t lengthByte, std::uint8_t protect,
                                     std::span<std::uint8_t> data) {
  if (protect != 0) return InvalidField(1);  // no protection information here
  if (facts_.blocks == 0) return MediumNotPresent();
  if (lba >= facts_.blocks || count > facts_.blocks - lba) {
    return CheckCondition(kIllegalRequest, kAscLbaOutOfRange, 0x00);
  }
  if (count == 0) return ScsiCommandResult{};
  const std::uint64_t bytes = std::uint64_t{count} * facts_.blockSize;
  if (bytes > data.size()) return InvalidField(lengthByte);  // more than the buffer holds

  const std::uint64_t offset = lba * facts_.blockSize;
  std::uint8_t* buffer = data.data();
  std::uint8_t* bounce = nullptr;
  int fd = bufferedFd_;
  if (directFd_ >= 0 && ((offset | bytes) & facts_.directOffsetMask) == 0) {
    fd = directFd_;
    if ((reinterpret_cast<std::uintptr_t>(buffer) & facts_.directMemoryMask) != 0) {
      // An unaligned buffer still reads from the medium, through an aligned copy.
      bounce = static_cast<std::uint8_t*>(std::aligned_alloc(
          std::size_t{facts_.directMemoryMask} + 1,
          (bytes + facts_.directMemoryMask) & ~std::uint64_t{facts_.directMemoryMask}));
      if (bounce != nullptr) {
        buffer = bounce;
      } else {
        fd = bufferedFd_;
      }
    }
  }

  std::uint64_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::pread(fd, buffer + done, static_cast<std::size_t>(bytes - done),
                              static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && fd == directFd_) {
      fd = bufferedFd_;  // the filesystem refused this direct read after all
      continue;
    }
    break;  // an error, or the end of a file that shrank since it was opened
  }
  if (bounce != nullptr) {
    std::memcpy(data.data(), bounce, done);
    std::free(bounce);
  }

  ScsiCommandResult result;
  if (done == bytes) {
    result.transferred = static_cast<std::uint32_t>(bytes);
    return result;
  }
  // A failing or short read: the blocks before the failing one arrived.
  const std::uint64_t goodBlocks = done / facts_.blockSize;
  SetFixedSense(result, kMediumError, kAscUnrecoveredReadError, 0x00);
  SetSenseInformation(result, static_cast<std::uint32_t>(lba + goodBlocks));
  result.transferred = static_cast<std::uint32_t>(goodBlocks * facts_.blockSize);
  return result;
}

std::size_t EmulatedDisk::StandardInquiry(std::uint8_t* out) const {
  std::memset(out, 0, kStandardInquiryLength);
  out[0] = 0x00;  // connected, direct access block device
  out[1] = facts_.removable ? 0x80 : 0x00;
  out[2] = 0x05;  // SPC-3
  out[3] = 0x02;  // response data format 2
  out[4] = kStandardInquiryLength - 5;
  out[7] = 0x02;  // CmdQue: commands of several handles overlap
  // Text fields are left-aligned and padded with blanks.
  auto text = [&](std::size_t at, std::size_t length, const std::string& value) {
    std::memset(out + at, ' ', length);
    std::memcpy(out + at, value.data(), std::min(length, value.size()));
  };
  text(8, 8, facts_.vendor);
  text(16, 16, facts_.product);
  text(32, 4, facts_.revision);
  return kStandardInquiryLength;
}

std::size_t EmulatedDisk::ModePage(std::uint8_t code, bool changeable, std::uint8_t* out) const {
  std::size_t length = 0;
  switch (code) {
    case 0x01: length = 0x0A; break;
    case 0x03: length = 0x16; break;
    case 0x04: length = 0x16; break;
    case 0x08: length = 0x12; break;
    case 0x0A: length = 0x0A; break;
    default: return 0;
  }
  std::memset(out, 0, length + 2);
  out[0] = code;  // PS clear: nothing can be saved
  out[1] = static_cast<std::uint8_t>(length);
  if (changeable) return length + 2;  // MODE SELECT is not supported: no field can change

  const std::uint64_t trackBlocks = std::uint64_t{facts_.heads} * facts_.sectorsPerTrack;
  const std::uint64_t cylinders = trackBlocks == 0 ? 0 : facts_.blocks / trackBlocks;
  const std::uint32_t cylinders24 =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(cylinders, 0xFFFFFF));
  switch (code) {
    case 0x01:  // read-write error recovery: no retries or reallocation of its own
      break;
    case 0x03:                                                          // format device
      PutBe16(out + 2, std::min<std::uint32_t>(facts_.heads, 0xFFFF));  // a zone is one cylinder
      PutBe16(out + 10, std::min<std::uint32_t>(facts_.sectorsPerTrack, 0xFFFF));
      PutBe16(out + 12, facts_.blockSize);
      PutBe16(out + 14, 1);                               // interleave
      out[20] = 0x40 | (facts_.removable ? 0x20 : 0x00);  // HSEC, RMB
      break;
    case 0x04:  // rigid disk geometry
      PutBe24(out + 2, cylinders24);
      out[5] = static_cast<std::uint8_t>(std::min<std::uint32_t>(facts_.heads, 0xFF));
      PutBe24(out + 6, cylinders24);  // no write precompensation
      PutBe24(out + 9, cylinders24);  // no reduced write current
      PutBe16(out + 20, facts_.rotationRate);
      break;
    case 0x08:                                  // caching
      out[2] = facts_.writeBack ? 0x04 : 0x00;  // WCE; RCD clear
      break;
    case 0x0A:  // control: fixed-format sense, unrestricted reordering
      out[3] = 0x10;
      break;
  }
  return length + 2;
}

ScsiCommandResult EmulatedDisk::ModeSense6(const std::uint8_t* cdb, std::span<std::uint8_t> data) {
  const bool dbd = (cdb[1] & 0x08) != 0;
  const std::uint8_t control = cdb[2] >> 6;
  const std::uint8_t code = cdb[2] & 0x3F;
  const std::uint8_t subpage = cdb[3];
  const std::size_t allocation = cdb[4];
  if (control == 3) return CheckCondition(kIllegalRequest, kAscSavingParametersNotSupported, 0x00);
  if (subpage != 0 && !(code == 0x3F && subpage == 0xFF)) return InvalidField(3);

  std::array<std::uint8_t, 255> reply{};
  std::size_t length = 4;
  reply[1] = 0x00;  // medium type
  reply[2] = 0x80;  // WP: this target never accepts a write
  if (!dbd) {
    reply[3] = 8;
    PutBe24(reply.data() + 5,
            static_cast<std::uint32_t>(std::min<std::uint64_t>(facts_.blocks, 0xFFFFFF)));
    PutBe24(reply.data() + 9, facts_.blockSize);
    length += 8;
  }
  const bool changeable = control == 1;
  if (code == 0x3F) {
    for (std::uint8_t page : kSupportedPages)
      length += ModePage(page, changeable, reply.data() + length);
  } else {
    const std::size_t n = ModePage(code, changeable, reply.data() + length);
    if (n == 0) return InvalidField(2);
    length += n;
  }
  reply[0] = static_cast<std::uint8_t>(length - 1);
  return DataIn(reply.data(), length, allocation, data);
}

int EmulatedDisk::Capabilities(IO_SCSI_CAPABILITIES& caps) {
  caps = facts_.caps;
  return 0;
}

int EmulatedDisk::InquiryData(std::span<std::uint8_t> out, std::uint32_t& bytesReturned) {
  std::uint8_t inquiry[kStandardInquiryLength];
  StandardInquiry(inquiry);
  const InquiryListEntry entry{0, 0, 0, true, std::span<const std::uint8_t>(inquiry)};
  return BuildInquiryDataList(std::span(&entry, 1), 1, out, bytesReturned);
}

int EmulatedDisk::Address(ScsiAddress& address) {
  address = ScsiAddress{};
  return 0;
}

int EmulatedDisk::Geometry(DISK_GEOMETRY& geometry) {
  const std::uint64_t trackBlocks = std::uint64_t{facts_.heads} * facts_.sectorsPerTrack;
  geometry.Cylinders = static_cast<LONGLONG>(trackBlocks == 0 ? 0 : facts_.blocks / trackBlocks);
  geometry.MediaType = facts_.removable ? RemovableMedia : FixedMedia;
  geometry.TracksPerCylinder = facts_.heads;
  geometry.SectorsPerTrack = facts_.sectorsPerTrack;
  geometry.BytesPerSector = facts_.blockSize;
  return 0;
}

}  // namespace platform
