// What a HANDLE points at. Internal to the platform layer.
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "lun_file.h"
#include "platform/nt.h"
#include "platform/scsi_target.h"

struct PlatformHandle {
  enum class Kind { Device, File, Thread };
  explicit PlatformHandle(Kind k) : kind(k) {}
  virtual ~PlatformHandle() = default;
  PlatformHandle(const PlatformHandle&) = delete;
  PlatformHandle& operator=(const PlatformHandle&) = delete;
  const Kind kind;
};

namespace platform {

// A device path opened with OPEN_EXISTING: SCSI requests go to `target`
// (created on first use), file-level reads to `fileFd`.
struct DeviceHandle final : PlatformHandle {
  DeviceHandle() : PlatformHandle(Kind::Device) {}
  ~DeviceHandle() override;
  std::string path;
  int fd = -1;        // the path itself, O_RDONLY
  int fileFd = -1;    // file-level reads: fd, or the block device of an sg device
  int fileError = 0;  // errno for file-level calls when fileFd is -1
  std::unique_ptr<ScsiTarget> target;
  int targetError = 0;  // errno for SCSI requests when target is null

  // Set when a test device was attached for `path` at open time: it makes the
  // target instead of OpenScsiTarget.
  ScsiTargetFactory factory;
  // Set with `factory` when the test makes file-level reads fail.
  FileReadHook readHook;
  // Guards the lazy creation of `target`; afterwards only an acquire load.
  std::once_flag targetOnce;
  // The target's address, cached once known: bit 24 set = valid,
  // bits 0-7 path, 8-15 target id, 16-23 LUN.
  std::atomic<std::uint32_t> address{0};

  // A network LUN, opened with the handle: `target` serves the file-level
  // calls too, through this side of it, at `lunPosition`.
  LunFile* lunFile = nullptr;
  std::uint64_t lunPosition = 0;
};

// A file made with CREATE_NEW (the results file): written under
// `temporaryPath` until published as `path`. The destructor removes the
// temporary file unless it was published.
struct FileHandle final : PlatformHandle {
  FileHandle() : PlatformHandle(Kind::File) {}
  ~FileHandle() override;
  int fd = -1;
  std::string path;
  std::string temporaryPath;
};

// A thread started by CreateThread. Closing the handle detaches the thread;
// the thread itself never touches this object, so it may close it.
struct ThreadHandle final : PlatformHandle {
  ThreadHandle() : PlatformHandle(Kind::Thread) {}
  pthread_t thread{};
  DWORD id = 0;
};

// Hands a new handle object to the caller as a HANDLE; CloseHandle takes it back.
template <class T>
HANDLE ReleaseAsHandle(std::unique_ptr<T> object) {
  return object.release();
}

// Storage for a process-wide object that is never destroyed, so that a test
// thread still running while the process exits never meets a dead object.
template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace platform
