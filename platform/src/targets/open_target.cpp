// Which target answers a device path: one table of the kinds of local
// device, tried in order. A new kind is one row: which devices it claims,
// how it opens, and the path its file-level calls read.
#include <fcntl.h>
#include <linux/major.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "emulated_disk.h"
#include "nvme_target.h"
#include "platform/scsi_target.h"
#include "sg_target.h"
#include "sysfs.h"

namespace platform {

namespace {

// sg devices have their own major number; sysfs says so too where the
// number alone would not (and answers for it where sysfs is missing).
bool IsSgDevice(const struct stat& st) {
  return S_ISCHR(st.st_mode) &&
         (major(st.st_rdev) == SCSI_GENERIC_MAJOR || sg::IsScsiGeneric(sysfs::kRoot, st.st_rdev));
}

std::string SamePath(const std::string& path, const struct stat&, int&) { return path; }

// NVMe: a namespace's block device or its generic device, through the
// generic device. Where the kernel or the device refuses, the emulated disk
// takes the namespace, and standard error says so once a run.
bool ClaimsNvme(const struct stat& st) { return nvme::NamespaceOf(sysfs::kRoot, st).has_value(); }

std::unique_ptr<ScsiTarget> OpenNvme(const std::string& path, int fd, int& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno;
    return nullptr;
  }
  const auto nodes = nvme::NamespaceOf(sysfs::kRoot, st);
  if (!nodes) {
    error = ENOTTY;
    return nullptr;
  }
  std::string refusal;
  auto target = nvme::OpenTarget(*nodes, error, refusal);
  if (target || refusal.empty()) return target;
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) {
    std::fprintf(stderr,
                 "kelvarin: %s: no NVMe commands through the generic device (%s); the emulated "
                 "disk reads %s instead (see README.md, Testing an NVMe drive)\n",
                 path.c_str(), refusal.c_str(), nodes->block.c_str());
  }
  error = ENOTTY;
  return nullptr;
}

// The file-level calls of a generic device read its namespace's block device.
std::string NvmeFileLevel(const std::string& path, const struct stat& st, int&) {
  const auto nodes = nvme::NamespaceOf(sysfs::kRoot, st);
  return nodes && S_ISCHR(st.st_mode) ? nodes->block : path;
}

// SG_IO: a whole sd disk or an sg device. A character device is SCSI only
// when it is an sg device; another driver answering SG_GET_VERSION_NUM
// (bsg) speaks a different header. A partition of an sd disk is left to the
// emulated disk: SG_IO on it would address the whole disk, while its
// capacity and file-level reads are the partition's.
bool ClaimsScsi(const struct stat& st) {
  return (S_ISBLK(st.st_mode) &&
          !sysfs::IsPartition(sysfs::BlockDeviceDir(sysfs::kRoot, st.st_rdev))) ||
         IsSgDevice(st);
}

std::unique_ptr<ScsiTarget> OpenScsi(const std::string& path, int fd, int& error) {
  return sg::SgTarget::Open(path, fd, error);
}

// The block device of an sg device (/sys/class/scsi_generic/sgN/device/
// block/X -> /dev/X); an sd disk reads as it stands.
std::string ScsiFileLevel(const std::string& path, const struct stat& st, int& error) {
  if (!IsSgDevice(st)) return path;
  const std::string name = sg::ScsiGenericBlockName(sysfs::kRoot, st.st_rdev);
  if (name.empty()) {
    error = ENXIO;  // a tape, a scanner ...: no block device to read from
    return {};
  }
  return "/dev/" + name;
}

// The emulated disk: every other block device and regular files (images),
// and a namespace's generic device through its block device. Other character
// devices have no SCSI behind them and no disk to emulate.
bool ClaimsEmulated(const struct stat& st) { return !S_ISCHR(st.st_mode) || ClaimsNvme(st); }

std::unique_ptr<ScsiTarget> OpenEmulated(const std::string& path, int fd, int& error) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) {
    const auto nodes = nvme::NamespaceOf(sysfs::kRoot, st);
    if (!nodes) {
      error = ENOTTY;
      return nullptr;
    }
    const int block = ::open(nodes->block.c_str(), O_RDONLY | O_CLOEXEC);
    if (block < 0) {
      error = errno;
      return nullptr;
    }
    auto disk = EmulatedDisk::Open(nodes->block, block, error);
    ::close(block);  // the disk keeps descriptors of its own
    return disk;
  }
  return EmulatedDisk::Open(path, fd, error);
}

struct TargetKind {
  const char* name;  // as the target's BackendName says it
  bool (*claims)(const struct stat& st);
  // nullptr with an errno; ENOTTY lets the next kind that claims it try.
  std::unique_ptr<ScsiTarget> (*open)(const std::string& path, int fd, int& error);
  // The path the file-level calls read; empty with an errno when there is none.
  std::string (*fileLevel)(const std::string& path, const struct stat& st, int& error);
};

constexpr TargetKind kTargetKinds[] = {
    {"NVMe", ClaimsNvme, OpenNvme, NvmeFileLevel},
    {"SG_IO", ClaimsScsi, OpenScsi, ScsiFileLevel},
    {"emulated disk", ClaimsEmulated, OpenEmulated, SamePath},
};

}  // namespace

std::unique_ptr<ScsiTarget> OpenScsiTarget(const std::string& path, int fd, int& error) {
  error = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno;
    return nullptr;
  }
  for (const TargetKind& kind : kTargetKinds) {
    if (!kind.claims(st)) continue;
    int kindError = 0;
    if (auto target = kind.open(path, fd, kindError)) return target;
    if (kindError != ENOTTY) {
      error = kindError;
      return nullptr;
    }
  }
  error = ENOTTY;  // no kind of target answers for it
  return nullptr;
}

std::string FileLevelPath(const std::string& path, int& error) {
  error = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return path;  // fails to open by itself
  }
  for (const TargetKind& kind : kTargetKinds) {
    if (kind.claims(st)) return kind.fileLevel(path, st, error);
  }
  return path;
}

}  // namespace platform
