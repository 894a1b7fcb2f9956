// The NVMe target: the namespace's generic device (/dev/ngXnY) carries the
// benchmark's reads to the controller as NVMe Read commands, one each, into
// the caller's buffer; the disk facts come from Identify, and the disk
// responder answers the other commands from them. Only Identify, Get Log
// Page and Read are ever sent.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "block_reader.h"
#include "disk_responder.h"
#include "nvme_translation.h"

struct nvme_passthru_cmd64;

namespace platform::nvme {

// An open generic device of one namespace and the commands sent through it.
class Channel {
 public:
  Channel(int fd, std::uint32_t nsid) : fd_(fd), nsid_(nsid) {}
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // 0 when the command completed; the controller's status (> 0) when it
  // failed there; -errno when it was not carried out. A command that is not
  // Identify, Get Log Page or Read is refused with -EPERM before it leaves.
  int Submit(bool admin, nvme_passthru_cmd64& command) const;
  std::uint32_t Nsid() const { return nsid_; }

 private:
  int fd_;
  std::uint32_t nsid_;
};

// Identify (`cns`) into `out` (4096 bytes). As Submit.
int Identify(const Channel& channel, std::uint8_t cns, std::uint32_t nsid,
             std::span<std::uint8_t> out);
// One Read of `out.size() / blockSize` blocks from `lba`. As Submit.
int ReadBlocks(const Channel& channel, std::uint64_t lba, std::uint32_t blockSize,
               std::span<std::uint8_t> out);

class NvmeBlockReader final : public BlockReader {
 public:
  NvmeBlockReader(std::shared_ptr<const Channel> channel, std::uint32_t blockSize)
      : channel_(std::move(channel)), blockSize_(blockSize) {}
  BlockRead Read(std::uint64_t lba, std::span<std::uint8_t> out) override;

 private:
  std::shared_ptr<const Channel> channel_;
  std::uint32_t blockSize_;
};

class NvmeTarget final : public DiskResponder {
 public:
  NvmeTarget(DiskFacts facts, std::shared_ptr<const Channel> channel);
  int NvmeLogPage(std::uint8_t logId, std::uint32_t nsid, std::uint32_t offset,
                  std::span<std::uint8_t> out) override;

 private:
  std::shared_ptr<const Channel> channel_;
};

// The two nodes of a namespace: its block device and its generic device
// (/dev/nvme0n1 and /dev/ng0n1). nullopt for anything else, partitions
// included (a command through the generic device would address the whole
// namespace).
struct NamespaceNodes {
  std::string block;
  std::string generic;
};
std::optional<NamespaceNodes> NamespaceOf(const std::string& sysfsRoot, const struct stat& st);
// "nvme0n1" <-> "ng0n1"; empty when the name is no namespace's.
std::string GenericName(const std::string& blockName);
std::string BlockName(const std::string& genericName);

// Opens the NVMe target of a namespace: its generic device must open and
// answer Identify and a Read of one block. nullptr with an errno in `error`
// and, where the kernel or the device refused, why in `refusal`.
std::unique_ptr<ScsiTarget> OpenTarget(const NamespaceNodes& nodes, int& error,
                                       std::string& refusal, const std::string& sysfsRoot = "/sys");

}  // namespace platform::nvme
