/*
 * Serves an NVMe namespace as a SCSI target by sending Identify, Read and Get Log Page as
 * passthrough ioctls on its generic character node. NamespaceOf uses sysfs to turn a stat of
 * either the block node or the generic node into both node paths. OpenTarget then opens the
 * generic node, gets the namespace id, sends both Identify commands and probes one block. It
 * builds DiskFacts from the Identify data, the sysfs queue limits and the block driver's geometry.
 * The Channel holding the descriptor is shared by the target and its block reader. Each command
 * passes CommandAllowed before the ioctl.
 */
#include "nvme_target.h"

#include <fcntl.h>
#include <linux/hdreg.h>
#include <linux/nvme_ioctl.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sysfs.h"

namespace platform::nvme {

namespace {

constexpr std::uint32_t kAllNamespaces = 0xFFFFFFFFu;

// "<prefix><digits>n<digits>": the rest after the prefix, or empty.
std::string NamespaceSuffix(const std::string& name, const std::string& prefix) {
  if (name.rfind(prefix, 0) != 0) return {};
  const std::string rest = name.substr(prefix.size());
  const std::size_t n = rest.find('n');
  // Accepts only digits on both sides of the first 'n', each side non-empty. With prefix "nvme",
  // "nvme0n1" gives "0n1", while "nvme0", "nvmen1", "nvme0n" and "nvme0n1p2" give empty.
  if (n == 0 || n == std::string::npos || n + 1 == rest.size()) return {};
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (i != n && (rest[i] < '0' || rest[i] > '9')) return {};
  }
  return rest;
}

// Gives the last component of a symlink's target, or the whole target when it has no '/'. Gives
// empty when the path is not a link or cannot be read; readlink writes no terminator, so the
// length n bounds the string.
std::string LinkBase(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  const std::string link(target, static_cast<std::size_t>(n));
  return link.substr(link.find_last_of('/') + 1);
}

// Aligned scratch memory for the commands the target sends itself.
struct Scratch {
  // aligned_alloc wants a size that is a multiple of the alignment, so 512 is rounded up to 4096.
  // Only the first `size` bytes are zeroed, and Span is empty when the allocation failed.
  explicit Scratch(std::size_t size)
      : bytes(static_cast<std::uint8_t*>(
            std::aligned_alloc(4096, (size + 4095) & ~std::size_t{4095}))),
        size(size) {
    if (bytes != nullptr) std::memset(bytes, 0, size);
  }
  ~Scratch() { std::free(bytes); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::span<std::uint8_t> Span() { return {bytes, bytes == nullptr ? 0 : size}; }
  std::uint8_t* bytes;
  std::size_t size;
};

std::string ErrorText(int error) { return std::strerror(error); }

}  // namespace

Channel::~Channel() {
  if (fd_ >= 0) ::close(fd_);
}

// Gives a negative errno when the ioctl fails, 0 on success, or the controller's positive NVMe
// status. A refused opcode yields -EPERM without reaching the kernel.
int Channel::Submit(bool admin, nvme_passthru_cmd64& command) const {
  if (!CommandAllowed(admin, command.opcode)) return -EPERM;
  const int r = ::ioctl(fd_, admin ? NVME_IOCTL_ADMIN64_CMD : NVME_IOCTL_IO64_CMD, &command);
  return r < 0 ? -errno : r;
}

int Identify(const Channel& channel, std::uint8_t cns, std::uint32_t nsid,
             std::span<std::uint8_t> out) {
  nvme_passthru_cmd64 command{};
  command.opcode = kAdminIdentify;
  command.nsid = nsid;
  command.addr = reinterpret_cast<std::uintptr_t>(out.data());
  // Never asks for more than one Identify structure, even into a larger buffer.
  command.data_len = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), kIdentifyBytes));
  command.cdw10 = cns;
  return channel.Submit(true, command);
}

int ReadBlocks(const Channel& channel, std::uint64_t lba, std::uint32_t blockSize,
               std::span<std::uint8_t> out) {
  // Bytes past the last whole block are ignored. Eight 512-byte blocks give cdw12 = 7, and the
  // 64-bit LBA is split low and high across cdw10 and cdw11.
  const std::uint64_t blocks = out.size() / blockSize;
  if (blocks == 0 || blocks > 0x10000) return -EINVAL;  // NLB is 16 bits, 0's based
  nvme_passthru_cmd64 command{};
  command.opcode = kIoRead;
  command.nsid = channel.Nsid();
  command.addr = reinterpret_cast<std::uintptr_t>(out.data());
  command.data_len = static_cast<std::uint32_t>(blocks * blockSize);
  command.cdw10 = static_cast<std::uint32_t>(lba);
  command.cdw11 = static_cast<std::uint32_t>(lba >> 32);
  command.cdw12 = static_cast<std::uint32_t>(blocks - 1);
  return channel.Submit(false, command);
}

BlockRead NvmeBlockReader::Read(std::uint64_t lba, std::span<std::uint8_t> out) {
  const int r = ReadBlocks(*channel_, lba, blockSize_, out);
  // Either the whole span is read, or nothing counts as read and a SCSI result says why: a
  // transport errno, or the translated NVMe status.
  if (r == 0) return {out.size(), std::nullopt};
  ScsiCommandResult answer;
  if (r < 0) {
    answer.transportError = -r;
  } else {
    answer = TranslateStatus(static_cast<std::uint16_t>(r));
  }
  return {0, answer};
}

NvmeTarget::NvmeTarget(DiskFacts facts, std::shared_ptr<const Channel> channel)
    : DiskResponder(facts, std::make_unique<NvmeBlockReader>(channel, facts.blockSize), "NVMe"),
      channel_(std::move(channel)) {}

int NvmeTarget::NvmeLogPage(std::uint8_t logId, std::uint32_t nsid, std::uint32_t offset,
                            std::span<std::uint8_t> out) {
  // NUMD is a 0's based dword count split across two fields. For 4096 bytes there are 1024 dwords,
  // so dwords = 1023, cdw10 = logId | (1023 << 16) and cdw11 = 0. Unlike the helpers above, this
  // returns a positive errno, and any controller status becomes EIO.
  if (out.empty() || out.size() % 4 != 0 || offset % 4 != 0) return EINVAL;
  const std::uint32_t dwords = static_cast<std::uint32_t>(out.size() / 4) - 1;  // 0's based
  nvme_passthru_cmd64 command{};
  command.opcode = kAdminGetLogPage;
  command.nsid = nsid;
  command.addr = reinterpret_cast<std::uintptr_t>(out.data());
  command.data_len = static_cast<std::uint32_t>(out.size());
  command.cdw10 = logId | ((dwords & 0xFFFF) << 16);
  command.cdw11 = dwords >> 16;
  command.cdw12 = offset;
  const int r = channel_->Submit(true, command);
  if (r < 0) return -r;
  return r == 0 ? 0 : EIO;
}

// "nvme0n1" becomes "ng0n1"; BlockName maps it back.
std::string GenericName(const std::string& blockName) {
  const std::string rest = NamespaceSuffix(blockName, "nvme");
  return rest.empty() ? std::string() : "ng" + rest;
}

std::string BlockName(const std::string& genericName) {
  const std::string rest = NamespaceSuffix(genericName, "ng");
  return rest.empty() ? std::string() : "nvme" + rest;
}

std::optional<NamespaceNodes> NamespaceOf(const std::string& sysfsRoot, const struct stat& st) {
  if (S_ISBLK(st.st_mode)) {
    const std::string dir = sysfs::BlockDeviceDir(sysfsRoot, st.st_rdev);
    // A partition has no namespace of its own, so it is not taken.
    if (sysfs::IsPartition(dir)) return std::nullopt;
    const std::string name = LinkBase(dir);
    const std::string generic = GenericName(name);
    if (generic.empty()) return std::nullopt;
    return NamespaceNodes{"/dev/" + name, "/dev/" + generic};
  }
  if (S_ISCHR(st.st_mode)) {
    const std::string dir = sysfs::CharDeviceDir(sysfsRoot, st.st_rdev);
    // A character device counts only when its sysfs subsystem link ends in nvme-generic.
    if (LinkBase(dir + "/subsystem") != "nvme-generic") return std::nullopt;
    const std::string name = LinkBase(dir);
    const std::string block = BlockName(name);
    if (block.empty()) return std::nullopt;
    return NamespaceNodes{"/dev/" + block, "/dev/" + name};
  }
  return std::nullopt;
}

std::unique_ptr<ScsiTarget> OpenTarget(const NamespaceNodes& nodes, int& error,
                                       std::string& refusal, const std::string& sysfsRoot) {
  error = 0;
  refusal.clear();
  const int fd = ::open(nodes.generic.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    refusal = error == ENOENT ? "there is no generic device " + nodes.generic
                              : nodes.generic + ": " + ErrorText(error);
    return nullptr;
  }
  // An id of 0 means the node names no namespace, reported as ENXIO. The descriptor is closed by
  // hand here; once the Channel owns it, later returns leave the closing to it.
  const int nsid = ::ioctl(fd, NVME_IOCTL_ID);
  if (nsid <= 0) {
    error = nsid < 0 ? errno : ENXIO;
    refusal = nodes.generic + " names no namespace (" + ErrorText(error) + ")";
    ::close(fd);
    return nullptr;
  }
  auto channel = std::make_shared<Channel>(fd, static_cast<std::uint32_t>(nsid));

  Scratch controllerData(kIdentifyBytes), namespaceData(kIdentifyBytes);
  if (controllerData.bytes == nullptr || namespaceData.bytes == nullptr) {
    error = ENOMEM;
    return nullptr;
  }
  int r = Identify(*channel, kCnsController, 0, controllerData.Span());
  // The namespace Identify is sent only after the controller one succeeded.
  if (r == 0) r = Identify(*channel, kCnsNamespace, channel->Nsid(), namespaceData.Span());
  if (r != 0) {
    // A positive r is an NVMe status, shown as its low 11 bits in three hex digits.
    error = r < 0 ? -r : EIO;
    refusal = r < 0 ? nodes.generic + " refuses Identify (" + ErrorText(error) + ")"
                    : nodes.generic + " answers Identify with status 0x" + [&] {
                        char hex[8];
                        std::snprintf(hex, sizeof hex, "%03X", r & 0x7FF);
                        return std::string(hex);
                      }();
    return nullptr;
  }
  const auto controller = ParseIdentifyController(controllerData.Span());
  const auto ns = ParseIdentifyNamespace(namespaceData.Span());
  // A parsed namespace with a non-empty `unusable` text is refused with that text as the reason.
  if (!controller || !ns || !ns->unusable.empty()) {
    error = ENOTTY;
    refusal = "the namespace cannot be read by Read commands alone: " +
              (ns ? ns->unusable : std::string("no Identify data"));
    return nullptr;
  }
  // Some kernels take Identify from a user who may not send Read: one block
  // tells. A controller's error status is an answer too.
  Scratch probe(ns->blockSize);
  if (probe.bytes == nullptr) {
    error = ENOMEM;
    return nullptr;
  }
  // Reads LBA 0 into the probe and discards the data; only an ioctl failure refuses the open.
  r = ReadBlocks(*channel, 0, ns->blockSize, probe.Span());
  if (r < 0) {
    error = -r;
    refusal = nodes.generic + " refuses Read (" + ErrorText(error) + ")";
    return nullptr;
  }

  // "/dev/nvme0n1" gives sysfsRoot + "/block/nvme0n1", the directory holding the queue limits.
  const std::string blockDir =
      sysfsRoot + "/block/" + nodes.block.substr(nodes.block.rfind('/') + 1);
  const sysfs::QueueLimits queue = sysfs::ReadQueueLimits(blockDir);
  const QueueLimits limits{queue.maxHwSectorsKb, queue.maxSegments, queue.dmaAlignment};
  // The capabilities come from the controller's MDTS, the kernel's queue limits and the block
  // size.
  DiskFacts facts = Facts(*controller, *ns, Capabilities(controller->mdts, limits, ns->blockSize));
  // The disk driver's geometry, as the emulated disk gives it.
  if (const int block = ::open(nodes.block.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      block >= 0) {
    hd_geometry geometry{};
    // The kernel's geometry replaces the one from Facts only when heads and sectors are both
    // nonzero. A block node that cannot be opened leaves the geometry from Facts.
    if (::ioctl(block, HDIO_GETGEO, &geometry) == 0 && geometry.heads != 0 &&
        geometry.sectors != 0) {
      facts.heads = geometry.heads;
      facts.sectorsPerTrack = geometry.sectors;
    }
    ::close(block);
  }
  return std::make_unique<NvmeTarget>(std::move(facts), std::move(channel));
}

}  // namespace platform::nvme
