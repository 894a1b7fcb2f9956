// Opening, reading, positioning, writing and closing devices and files; the
// size of a drive; new files published whole; the test-device seam.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "drive_map.h"
#include "handle.h"

namespace platform {
namespace {

struct TestDevice {
  ScsiTargetFactory factory;
  std::string filePath;
  FileReadHook readHook;
};

struct TestDevices {
  std::mutex mutex;
  std::map<std::string, TestDevice> byPath;
};

TestDevices& AttachedTestDevices() {
  static NoDestructor<TestDevices> devices;
  return devices.get();
}

bool FindTestDevice(const std::string& path, TestDevice& found) {
  TestDevices& devices = AttachedTestDevices();
  std::lock_guard lock(devices.mutex);
  auto it = devices.byPath.find(path);
  if (it == devices.byPath.end()) return false;
  found = it->second;
  return true;
}

// Read-only open of a device path or file; O_DIRECT where asked. A
// filesystem that refuses O_DIRECT (tmpfs) gets a buffered open instead.
int OpenReadOnly(const std::string& path, bool direct) {
  const int flags = O_RDONLY | O_CLOEXEC;
  if (direct) {
    int fd = open(path.c_str(), flags | O_DIRECT);
    if (fd >= 0 || errno != EINVAL) return fd;
  }
  return open(path.c_str(), flags);
}

// Refuses directories; EISDIR like a read of one would give.
bool IsDirectory(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

int CloseKeepingErrno(int fd) {
  const int saved = errno;
  int result = close(fd);
  errno = saved;
  return result;
}

// A network LUN: the session is the handle, logged in at the open so that
// an unreachable target or a refused login fails it.
HANDLE OpenNetworkDevice(const std::string& path, const drives::MappedDrive& mapped) {
  int error = 0;
  LunFile* file = nullptr;
  std::unique_ptr<ScsiTarget> target = OpenNetworkLun(mapped, file, error);
  if (!target) {
    SetLastError(static_cast<DWORD>(error != 0 ? error : EIO));
    return INVALID_HANDLE_VALUE;
  }
  auto device = std::make_unique<DeviceHandle>();
  device->path = path;
  device->target = std::move(target);
  device->lunFile = file;
  return ReleaseAsHandle(std::move(device));
}

HANDLE OpenDevice(const std::string& path, bool direct) {
  auto device = std::make_unique<DeviceHandle>();
  device->path = path;

  TestDevice test;
  if (FindTestDevice(path, test)) {
    device->factory = std::move(test.factory);
    device->readHook = std::move(test.readHook);
    if (test.filePath.empty()) {
      device->fileError = ENXIO;
    } else {
      device->fileFd = OpenReadOnly(test.filePath, direct);
      if (device->fileFd < 0) {
        SetLastError(static_cast<DWORD>(errno));
        return INVALID_HANDLE_VALUE;
      }
      if (IsDirectory(device->fileFd)) {
        SetLastError(EISDIR);
        return INVALID_HANDLE_VALUE;
      }
    }
    return ReleaseAsHandle(std::move(device));
  }

  // A name of the Drives key stands for another path or for a network LUN.
  const drives::MappedDrive mapped = drives::LookUpDrive(path);
  if (mapped.mapped && mapped.error != 0) {
    SetLastError(static_cast<DWORD>(mapped.error));
    return INVALID_HANDLE_VALUE;
  }
  if (mapped.iscsi) return OpenNetworkDevice(path, mapped);
  if (mapped.mapped) device->path = mapped.path;
  const std::string& openPath = device->path;

  // A FIFO named as the drive would block the open until a writer came: it
  // is opened without waiting, and then found to be no disk.
  struct stat st {};
  const bool fifo = stat(openPath.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  device->fd = fifo ? open(openPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)
                    : OpenReadOnly(openPath, direct);
  if (device->fd < 0) {
    SetLastError(static_cast<DWORD>(errno));
    return INVALID_HANDLE_VALUE;
  }
  if (IsDirectory(device->fd)) {
    SetLastError(EISDIR);
    return INVALID_HANDLE_VALUE;
  }

  int error = 0;
  const std::string filePath = FileLevelPath(openPath, error);
  if (filePath.empty()) {
    device->fileError = error != 0 ? error : ENXIO;
  } else if (filePath == openPath) {
    device->fileFd = device->fd;
  } else {
    // The block device of an sg device: SCSI still works when it cannot be
    // opened, only the file-level calls fail.
    device->fileFd = OpenReadOnly(filePath, direct);
    if (device->fileFd < 0) device->fileError = errno;
  }
  return ReleaseAsHandle(std::move(device));
}

// A new file beside `path` under a name nobody else uses: `path` and six
// random letters. Its name goes into `temporary`; -1 with errno on failure.
int CreateTemporary(const std::string& path, int accessMode, std::string& temporary) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const auto micros = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                          static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
      for (std::size_t i = 0; i < sizeof random; ++i) {
        random[i] = static_cast<unsigned char>((micros >> (8 * i)) + attempt);
      }
    }
    temporary = path + ".";
    for (unsigned char r : random) temporary += kLetters[r % 36];
    const int fd = open(temporary.c_str(), accessMode | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// The name itself is taken only when the file is published: a file of that
// name is found then (EEXIST), whatever happens before.
HANDLE CreateNewFile(const char* path, DWORD access) {
  const int accessMode = (access & GENERIC_READ) != 0 ? O_RDWR : O_WRONLY;
  auto file = std::make_unique<FileHandle>();
  file->path = path;
  file->fd = CreateTemporary(file->path, accessMode, file->temporaryPath);
  if (file->fd < 0) {
    SetLastError(static_cast<DWORD>(errno));
    file->temporaryPath.clear();
    return INVALID_HANDLE_VALUE;
  }
  return ReleaseAsHandle(std::move(file));
}

// Gives `temporary` the name `path` without replacing an existing file: 0 or an errno.
int LinkWithoutReplacing(const std::string& temporary, const std::string& path) {
  if (link(temporary.c_str(), path.c_str()) == 0) {
    unlink(temporary.c_str());
    return 0;
  }
  int error = errno;
  if (error == EPERM || error == EOPNOTSUPP || error == EMLINK) {
    // Filesystems without hard links can still rename without replacing.
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      return 0;
    }
    error = errno == EINVAL || errno == ENOSYS ? error : errno;
  }
  return error;
}

// Makes a new name in the directory of `path` durable; a failure here loses
// nothing written.
void SyncDirectoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

bool IsUsable(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// The device handle of a network LUN, whose file-level calls its target serves.
DeviceHandle* NetworkDeviceOf(HANDLE handle) {
  if (!IsUsable(handle) || handle->kind != PlatformHandle::Kind::Device) return nullptr;
  auto* device = static_cast<DeviceHandle*>(handle);
  return device->lunFile != nullptr ? device : nullptr;
}

BOOL ReadNetworkDevice(DeviceHandle& device, void* buffer, DWORD length, DWORD* bytesRead) {
  std::uint64_t done = 0;
  const int error = device.lunFile->ReadAt(
      device.lunPosition, std::span(static_cast<std::uint8_t*>(buffer), length), done);
  device.lunPosition += done;
  if (bytesRead != nullptr) *bytesRead = static_cast<DWORD>(done);
  if (error != 0) {
    SetLastError(static_cast<DWORD>(error));
    return 0;
  }
  return 1;
}

// The size of a network LUN, through a session of its own.
int NetworkDriveSize(const drives::MappedDrive& mapped, std::uint64_t& size) {
  int error = 0;
  LunFile* file = nullptr;
  const std::unique_ptr<ScsiTarget> target = OpenNetworkLun(mapped, file, error);
  if (!target) return error != 0 ? error : EIO;
  return file->Size(size);
}

// The descriptor of a new file, or null with EBADF for any other handle.
FileHandle* NewFileOf(HANDLE handle) {
  if (!IsUsable(handle) || handle->kind != PlatformHandle::Kind::File) {
    SetLastError(EBADF);
    return nullptr;
  }
  return static_cast<FileHandle*>(handle);
}

// The descriptor that file-level calls use, or -1 with the last error set.
int FileLevelFd(HANDLE handle) {
  if (!IsUsable(handle)) {
    SetLastError(EBADF);
    return -1;
  }
  switch (handle->kind) {
    case PlatformHandle::Kind::Device: {
      auto* device = static_cast<DeviceHandle*>(handle);
      if (device->fileFd < 0) SetLastError(static_cast<DWORD>(device->fileError));
      return device->fileFd;
    }
    case PlatformHandle::Kind::File: return static_cast<FileHandle*>(handle)->fd;
    case PlatformHandle::Kind::Thread: break;
  }
  SetLastError(EBADF);
  return -1;
}

// Reads up to `length` bytes at the descriptor's position; stops early only
// at the end of the file.
BOOL ReadDescriptor(int fd, void* buffer, DWORD length, DWORD* bytesRead) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  DWORD done = 0;
  while (done < length) {
    const ssize_t n = read(fd, bytes + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (bytesRead != nullptr) *bytesRead = done;
      SetLastError(static_cast<DWORD>(errno));
      return 0;
    }
    if (n == 0) break;  // end of file
    done += static_cast<DWORD>(n);
  }
  if (bytesRead != nullptr) *bytesRead = done;
  return 1;
}

// A test device's read: its hook decides how much of it succeeds.
BOOL ReadWithHook(DeviceHandle& device, int fd, void* buffer, DWORD length, DWORD* bytesRead) {
  const off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0) {
    SetLastError(static_cast<DWORD>(errno));
    return 0;
  }
  const FileReadFault fault = device.readHook(static_cast<std::uint64_t>(position), length);
  if (fault.readable >= length) return ReadDescriptor(fd, buffer, length, bytesRead);
  DWORD done = 0;
  if (!ReadDescriptor(fd, buffer, fault.readable, &done)) {
    if (bytesRead != nullptr) *bytesRead = done;
    return 0;
  }
  if (bytesRead != nullptr) *bytesRead = done;
  if (fault.error != 0) {
    SetLastError(static_cast<DWORD>(fault.error));
    return 0;
  }
  return 1;
}

}  // namespace

DeviceHandle::~DeviceHandle() {
  target.reset();
  if (fileFd >= 0 && fileFd != fd) CloseKeepingErrno(fileFd);
  if (fd >= 0) CloseKeepingErrno(fd);
}

FileHandle::~FileHandle() {
  if (fd >= 0) CloseKeepingErrno(fd);
  if (!temporaryPath.empty()) {
    const int saved = errno;
    unlink(temporaryPath.c_str());
    errno = saved;
  }
}

void AttachTestDevice(const std::string& path, ScsiTargetFactory factory,
                      const std::string& filePath, FileReadHook readHook) {
  if (!factory) {
    DetachTestDevice(path);
    return;
  }
  TestDevices& devices = AttachedTestDevices();
  std::lock_guard lock(devices.mutex);
  devices.byPath[path] = TestDevice{std::move(factory), filePath, std::move(readHook)};
}

void DetachTestDevice(const std::string& path) {
  TestDevices& devices = AttachedTestDevices();
  std::lock_guard lock(devices.mutex);
  devices.byPath.erase(path);
}

}  // namespace platform

HANDLE CreateFileA(const char* path, DWORD access, DWORD /*shareMode*/, void* /*security*/,
                   DWORD disposition, DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
  if (path == nullptr || *path == '\0') {
    SetLastError(ENOENT);
    return INVALID_HANDLE_VALUE;
  }
  try {
    switch (disposition) {
      case OPEN_EXISTING:
        // Always read-only, whatever access is asked: the drive is never written.
        return platform::OpenDevice(path, (flagsAndAttributes & FILE_FLAG_NO_BUFFERING) != 0);
      case CREATE_NEW: return platform::CreateNewFile(path, access);
      default: SetLastError(EINVAL); return INVALID_HANDLE_VALUE;
    }
  } catch (const std::bad_alloc&) {
    SetLastError(ENOMEM);
    return INVALID_HANDLE_VALUE;
  }
}

BOOL CloseHandle(HANDLE handle) {
  if (!platform::IsUsable(handle)) {
    SetLastError(EBADF);
    return 0;
  }
  std::unique_ptr<PlatformHandle> object(handle);
  if (object->kind == PlatformHandle::Kind::Thread) {
    pthread_detach(static_cast<platform::ThreadHandle*>(handle)->thread);
  }
  return 1;
}

BOOL ReadFile(HANDLE handle, void* buffer, DWORD length, DWORD* bytesRead, void* overlapped) {
  if (bytesRead != nullptr) *bytesRead = 0;
  platform::DeviceHandle* network = platform::NetworkDeviceOf(handle);
  const int fd = network != nullptr ? -1 : platform::FileLevelFd(handle);
  if (network == nullptr && fd < 0) return 0;
  if (overlapped != nullptr || (buffer == nullptr && length != 0)) {
    SetLastError(EINVAL);
    return 0;
  }
  if (network != nullptr) return platform::ReadNetworkDevice(*network, buffer, length, bytesRead);
  if (handle->kind == PlatformHandle::Kind::Device) {
    auto* device = static_cast<platform::DeviceHandle*>(handle);
    if (device->readHook) return platform::ReadWithHook(*device, fd, buffer, length, bytesRead);
  }
  return platform::ReadDescriptor(fd, buffer, length, bytesRead);
}

BOOL WriteFile(HANDLE handle, const void* buffer, DWORD length, DWORD* bytesWritten,
               void* overlapped) {
  if (bytesWritten != nullptr) *bytesWritten = 0;
  // Only files made with CREATE_NEW are written; device handles never.
  platform::FileHandle* file = platform::NewFileOf(handle);
  if (file == nullptr) return 0;
  if (overlapped != nullptr || (buffer == nullptr && length != 0)) {
    SetLastError(EINVAL);
    return 0;
  }
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  DWORD done = 0;
  while (done < length) {
    const ssize_t n = write(file->fd, bytes + done, length - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (bytesWritten != nullptr) *bytesWritten = done;
      SetLastError(static_cast<DWORD>(errno));
      return 0;
    }
    if (n == 0) break;  // no progress: the caller sees the short count
    done += static_cast<DWORD>(n);
  }
  if (bytesWritten != nullptr) *bytesWritten = done;
  return 1;
}

BOOL FlushFileBuffers(HANDLE handle) {
  platform::FileHandle* file = platform::NewFileOf(handle);
  if (file == nullptr) return 0;
  if (fsync(file->fd) != 0) {
    SetLastError(static_cast<DWORD>(errno));
    return 0;
  }
  return 1;
}

BOOL PublishNewFile(HANDLE handle) {
  platform::FileHandle* file = platform::NewFileOf(handle);
  if (file == nullptr) return 0;
  // Gone whatever happens; its destructor removes an unpublished temporary file.
  std::unique_ptr<PlatformHandle> object(handle);
  const int fd = file->fd;
  file->fd = -1;
  if (close(fd) != 0) {
    SetLastError(static_cast<DWORD>(errno));
    return 0;
  }
  const int error = platform::LinkWithoutReplacing(file->temporaryPath, file->path);
  if (error != 0) {
    SetLastError(static_cast<DWORD>(error));
    return 0;
  }
  file->temporaryPath.clear();
  platform::SyncDirectoryOf(file->path);
  return 1;
}

BOOL NewFileCanBeCreated(const char* path, char* why, std::size_t whySize) {
  if (path == nullptr || why == nullptr || whySize == 0) {
    SetLastError(EINVAL);
    return 0;
  }
  why[0] = '\0';
  struct stat st {};
  if (lstat(path, &st) == 0) {
    const char* kind = S_ISREG(st.st_mode)   ? "a file"
                       : S_ISDIR(st.st_mode) ? "a directory"
                       : S_ISLNK(st.st_mode) ? "a symbolic link"
                                             : "a special file";
    std::snprintf(why, whySize, "%s exists already (%s) and is never replaced", path, kind);
    return 0;
  }
  if (errno != ENOENT) {
    std::snprintf(why, whySize, "%s cannot be looked up (%s)", path, std::strerror(errno));
    return 0;
  }
  const std::string_view name(path);
  const auto slash = name.find_last_of('/');
  const std::string dir = slash == std::string_view::npos
                              ? "."
                              : (slash == 0 ? "/" : std::string(name.substr(0, slash)));
  // An unnamed file shows whether a file can be made there, and leaves nothing.
  int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return 1;
  }
  if ((errno == EOPNOTSUPP || errno == EISDIR) && access(dir.c_str(), W_OK) == 0) {
    return 1;  // a filesystem without unnamed files: permission is what can be told
  }
  const int error = errno;
  std::snprintf(why, whySize, "no file can be created in %s (%s)",
                dir == "." ? "the current directory" : dir.c_str(), std::strerror(error));
  return 0;
}

DWORD SetFilePointer(HANDLE handle, LONG distanceLow, LONG* distanceHigh, DWORD moveMethod) {
  constexpr DWORD kFailed = 0xFFFFFFFFu;
  platform::DeviceHandle* network = platform::NetworkDeviceOf(handle);
  const int fd = network != nullptr ? -1 : platform::FileLevelFd(handle);
  if (network == nullptr && fd < 0) return kFailed;
  // Without a high half the low half is a signed distance.
  const std::int64_t offset =
      distanceHigh != nullptr
          ? static_cast<std::int64_t>(
                (static_cast<std::uint64_t>(static_cast<DWORD>(*distanceHigh)) << 32) |
                static_cast<DWORD>(distanceLow))
          : static_cast<std::int64_t>(distanceLow);
  if (moveMethod != FILE_BEGIN || offset < 0) {
    SetLastError(EINVAL);
    return kFailed;
  }
  if (network != nullptr) {
    network->lunPosition = static_cast<std::uint64_t>(offset);  // reads past the end read nothing
    if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(offset >> 32);
    return static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  }
  const off_t position = lseek(fd, static_cast<off_t>(offset), SEEK_SET);
  if (position < 0) {
    SetLastError(static_cast<DWORD>(errno));
    return kFailed;
  }
  if (distanceHigh != nullptr) {
    *distanceHigh = static_cast<LONG>(static_cast<std::uint64_t>(position) >> 32);
  }
  return static_cast<DWORD>(static_cast<std::uint64_t>(position));
}

BOOL GetDiskFreeSpaceExA(const char* driveName, ULONGLONG* freeBytesToCaller, ULONGLONG* totalBytes,
                         ULONGLONG* totalFreeBytes) {
  if (driveName == nullptr || *driveName == '\0') {
    SetLastError(ENOENT);
    return 0;
  }
  std::string path;
  std::uint64_t size = 0;
  try {
    std::string devicePath = platform::drives::DevicePathOf(driveName);
    const platform::drives::MappedDrive mapped = platform::drives::LookUpDrive(devicePath);
    int error = mapped.error;
    if (error == 0 && mapped.iscsi) {
      error = platform::NetworkDriveSize(mapped, size);
      if (error == 0) {
        if (freeBytesToCaller != nullptr) *freeBytesToCaller = 0;
        if (totalBytes != nullptr) *totalBytes = size;
        if (totalFreeBytes != nullptr) *totalFreeBytes = 0;
        return 1;
      }
    }
    if (error != 0) {
      SetLastError(static_cast<DWORD>(error));
      return 0;
    }
    if (mapped.mapped) devicePath = mapped.path;
    path = platform::FileLevelPath(devicePath, error);
    if (path.empty()) {
      SetLastError(static_cast<DWORD>(error != 0 ? error : ENXIO));
      return 0;
    }
  } catch (const std::bad_alloc&) {
    SetLastError(ENOMEM);
    return 0;
  }
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    SetLastError(static_cast<DWORD>(errno));
    return 0;
  }
  if (S_ISREG(st.st_mode)) {
    size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISBLK(st.st_mode)) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      SetLastError(static_cast<DWORD>(errno));
      return 0;
    }
    const int rc = ioctl(fd, BLKGETSIZE64, &size);
    const int err = errno;
    close(fd);
    if (rc != 0) {
      SetLastError(static_cast<DWORD>(err));
      return 0;
    }
  } else {
    SetLastError(ENOTBLK);
    return 0;
  }
  // Nothing is ever written to the drive, so no free space is reported.
  if (freeBytesToCaller != nullptr) *freeBytesToCaller = 0;
  if (totalBytes != nullptr) *totalBytes = size;
  if (totalFreeBytes != nullptr) *totalFreeBytes = 0;
  return 1;
}
