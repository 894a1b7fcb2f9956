// A SCSI direct-access disk made of a set of facts and a block reader: it
// answers the commands a benchmark sends (INQUIRY, READ CAPACITY, MODE
// SENSE, READ ...) as a real drive would, and reads through the reader.
// Every write or format command is refused as an unsupported operation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "block_reader.h"
#include "platform/scsi_target.h"

namespace platform {

// What the responder tells of the disk.
struct DiskFacts {
  std::uint64_t blocks = 0;       // logical blocks (an image's trailing partial block is left out)
  std::uint32_t blockSize = 512;  // logical block size
  std::uint32_t physicalBlockSize = 512;
  bool removable = false;
  bool writeBack = false;          // WCE of the caching page
  std::uint16_t rotationRate = 0;  // 0 not reported, 1 non-rotating
  std::uint32_t heads = 255;
  std::uint32_t sectorsPerTrack = 63;
  IO_SCSI_CAPABILITIES caps{};
  // INQUIRY identity: the device's own where it is known, else an emulated disk's.
  std::string vendor = "LINUX";
  std::string product = "EMULATED DISK";
  std::string revision = "1.0";
  std::string serial;  // VPD page 0x80; empty: the page is not offered
  // A disk without mode pages answers MODE SENSE with ILLEGAL REQUEST, one
  // without defect data READ DEFECT DATA (an NVMe namespace has neither).
  bool modePages = true;
  bool defectData = true;
};

class DiskResponder : public ScsiTarget {
 public:
  DiskResponder(DiskFacts facts, std::unique_ptr<BlockReader> reader, const char* backendName);
  DiskResponder(const DiskResponder&) = delete;
  DiskResponder& operator=(const DiskResponder&) = delete;

  ScsiCommandResult Execute(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                            std::uint32_t timeoutMs) override;
  int Capabilities(IO_SCSI_CAPABILITIES& caps) override;
  int InquiryData(std::span<std::uint8_t> out, std::uint32_t& bytesReturned) override;
  int Address(ScsiAddress& address) override;
  int Geometry(DISK_GEOMETRY& geometry) override;
  const char* BackendName() const override { return backendName_; }

  const DiskFacts& Facts() const { return facts_; }

 private:
  ScsiCommandResult Read(std::uint64_t lba, std::uint32_t count, std::uint16_t lengthByte,
                         std::uint8_t protect, std::span<std::uint8_t> data);
  ScsiCommandResult ModeSense6(const std::uint8_t* cdb, std::span<std::uint8_t> data);
  std::size_t ModePage(std::uint8_t code, bool changeable, std::uint8_t* out) const;
  std::size_t StandardInquiry(std::uint8_t* out) const;

  DiskFacts facts_;
  std::unique_ptr<BlockReader> reader_;
  const char* backendName_;
};

}  // namespace platform
