// Which target answers a device path: SG_IO for the kernel's SCSI devices,
// the emulated disk for every other block device and for image files.
#include <linux/major.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

#include "emulated_disk.h"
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
}  // namespace

std::unique_ptr<ScsiTarget> OpenScsiTarget(const std::string& path, int fd, int& error) {
  error = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno;
    return nullptr;
  }
  // A character device is SCSI only when it is an sg device; another driver
  // answering SG_GET_VERSION_NUM (bsg) speaks a different header. A
  // partition of an sd disk is emulated: SG_IO on it would address the whole
  // disk, while its capacity and file-level reads are the partition's.
  const bool scsiCandidate = (S_ISBLK(st.st_mode) && !sysfs::IsPartition(sysfs::BlockDeviceDir(
                                                         sysfs::kRoot, st.st_rdev))) ||
                             IsSgDevice(st);
  if (scsiCandidate) {
    int sgError = 0;
    if (auto target = sg::SgTarget::Open(path, fd, sgError)) return target;
    if (sgError != ENOTTY) {
      error = sgError;
      return nullptr;
    }
  }
  if (S_ISCHR(st.st_mode)) {
    error = ENOTTY;  // no SCSI behind it, and no disk to emulate
    return nullptr;
  }
  return EmulatedDisk::Open(path, fd, error);
}

std::string FileLevelPath(const std::string& path, int& error) {
  error = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !IsSgDevice(st)) {
    return path;  // not an sg device: the path reads as it stands (or fails to open by itself)
  }
  const std::string name = sg::ScsiGenericBlockName(sysfs::kRoot, st.st_rdev);
  if (name.empty()) {
    error = ENXIO;  // a tape, a scanner ...: no block device to read from
    return {};
  }
  return "/dev/" + name;
}

}  // namespace platform
