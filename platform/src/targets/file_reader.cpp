#include "file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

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

std::unique_ptr<FileBlockReader> FileBlockReader::Open(const std::string& path, int fd,
                                                       std::uint32_t blockSize,
                                                       std::uint32_t memoryMask,
                                                       std::uint32_t offsetMask, int& error) {
  error = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = errno;
    return nullptr;
  }
  const int buffered = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (buffered < 0) {
    error = errno;
    return nullptr;
  }
  const int direct = OpenDirect(path, fd, st);
  return std::unique_ptr<FileBlockReader>(
      new FileBlockReader(direct, buffered, blockSize, memoryMask, offsetMask));
}

FileBlockReader::FileBlockReader(int directFd, int bufferedFd, std::uint32_t blockSize,
                                 std::uint32_t memoryMask, std::uint32_t offsetMask)
    : directFd_(directFd),
      bufferedFd_(bufferedFd),
      blockSize_(blockSize),
      memoryMask_(memoryMask),
      offsetMask_(offsetMask) {}

FileBlockReader::~FileBlockReader() {
  if (directFd_ >= 0) ::close(directFd_);
  if (bufferedFd_ >= 0) ::close(bufferedFd_);
}

BlockRead FileBlockReader::Read(std::uint64_t lba, std::span<std::uint8_t> out) {
  const std::uint64_t bytes = out.size();
  const std::uint64_t offset = lba * blockSize_;
  std::uint8_t* buffer = out.data();
  std::uint8_t* bounce = nullptr;
  int fd = bufferedFd_;
  if (directFd_ >= 0 && ((offset | bytes) & offsetMask_) == 0) {
    fd = directFd_;
    if ((reinterpret_cast<std::uintptr_t>(buffer) & memoryMask_) != 0) {
      // An unaligned buffer still reads from the medium, through an aligned copy.
      bounce = static_cast<std::uint8_t*>(std::aligned_alloc(
          std::size_t{memoryMask_} + 1, (bytes + memoryMask_) & ~std::uint64_t{memoryMask_}));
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
    std::memcpy(out.data(), bounce, done);
    std::free(bounce);
  }
  return BlockRead{done, std::nullopt};
}

}  // namespace platform
