// The block reader of a regular file or a block device: pread with O_DIRECT
// where the file system takes it, through the page cache where it does not.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "block_reader.h"

namespace platform {

class FileBlockReader final : public BlockReader {
 public:
  // `fd` is the caller's O_RDONLY descriptor of `path` (kept by the caller);
  // the reader keeps a copy of it and opens its own O_DIRECT descriptor of
  // the same file. Offsets and lengths that miss `offsetMask`, and buffers
  // that miss `memoryMask`, are read through the page cache or an aligned
  // copy. nullptr with an errno in `error` on failure.
  static std::unique_ptr<FileBlockReader> Open(const std::string& path, int fd,
                                               std::uint32_t blockSize, std::uint32_t memoryMask,
                                               std::uint32_t offsetMask, int& error);
  ~FileBlockReader() override;
  FileBlockReader(const FileBlockReader&) = delete;
  FileBlockReader& operator=(const FileBlockReader&) = delete;

  BlockRead Read(std::uint64_t lba, std::span<std::uint8_t> out) override;

  // False when the file system refused O_DIRECT and reads go through the page cache.
  bool DirectIo() const { return directFd_ >= 0; }

 private:
  FileBlockReader(int directFd, int bufferedFd, std::uint32_t blockSize, std::uint32_t memoryMask,
                  std::uint32_t offsetMask);

  int directFd_;    // O_DIRECT, or -1
  int bufferedFd_;  // through the page cache: unaligned buffers, or no O_DIRECT
  std::uint32_t blockSize_;
  std::uint32_t memoryMask_;  // O_DIRECT buffer alignment - 1
  std::uint32_t offsetMask_;  // O_DIRECT file offset and length alignment - 1
};

}  // namespace platform
