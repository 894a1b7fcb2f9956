// The disk responder over a block reader held in memory: what the reader is
// asked for, how its failures are reported, and the geometry every target
// shares.
#include "disk_responder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "scripted_target.h"
#include "target_common.h"

namespace {

using platform::DiskFacts;
using platform::DiskResponder;
using platform::ScsiCommandResult;
using Bytes = std::vector<std::uint8_t>;

// Hands out `good` bytes of 0x3C per read (all of them when larger) and
// records what it was asked for.
struct MemoryReader final : platform::BlockReader {
  struct Log {
    int reads = 0;
    std::uint64_t lba = 0;
    std::size_t bytes = 0;
  };
  MemoryReader(std::shared_ptr<Log> log, std::uint64_t good) : log(std::move(log)), good(good) {}
  platform::BlockRead Read(std::uint64_t lba, std::span<std::uint8_t> out) override {
    ++log->reads;
    log->lba = lba;
    log->bytes = out.size();
    const std::uint64_t n = std::min<std::uint64_t>(good, out.size());
    std::memset(out.data(), 0x3C, n);
    return {n, n < out.size() ? answer : std::nullopt};
  }
  std::shared_ptr<Log> log;
  std::uint64_t good;
  std::optional<ScsiCommandResult> answer;  // the device's own answer to a failed read
};

struct Disk {
  explicit Disk(std::uint64_t good, std::uint64_t blocks = 1000, std::uint32_t blockSize = 512,
                std::optional<ScsiCommandResult> answer = std::nullopt, bool pages = true) {
    DiskFacts facts;
    facts.blocks = blocks;
    facts.blockSize = blockSize;
    facts.modePages = pages;
    facts.defectData = pages;
    auto reader = std::make_unique<MemoryReader>(log, good);
    reader->answer = answer;
    responder = std::make_unique<DiskResponder>(facts, std::move(reader), "memory disk");
  }
  ScsiCommandResult Run(const Bytes& cdb, std::span<std::uint8_t> data) {
    return responder->Execute(cdb, data, 1000);
  }
  std::shared_ptr<MemoryReader::Log> log = std::make_shared<MemoryReader::Log>();
  std::unique_ptr<DiskResponder> responder;
};

Bytes Read16(std::uint64_t lba, std::uint32_t blocks) {
  Bytes cdb(16, 0);
  cdb[0] = 0x88;
  platform::scsi::PutBe64(cdb.data() + 2, lba);
  platform::scsi::PutBe32(cdb.data() + 10, blocks);
  return cdb;
}

TEST(DiskResponder, ReadsWholeBlocksThroughTheReader) {
  Disk disk(1u << 20);
  Bytes buffer(8 * 512, 0);
  const auto r = disk.Run(testsupport::Read10Cdb(100, 8), buffer);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.transferred, 8u * 512);
  EXPECT_EQ(disk.log->lba, 100u);
  EXPECT_EQ(disk.log->bytes, 8u * 512);
  EXPECT_EQ(buffer.back(), 0x3C);
  EXPECT_EQ(disk.responder->BackendName(), std::string("memory disk"));
}

// A reader that stops inside a block: the blocks wholly read arrive, and
// MEDIUM ERROR names the first block that did not.
TEST(DiskResponder, ShortReadIsAMediumErrorAtTheFirstUnreadBlock) {
  struct Case {
    std::uint64_t good;
    std::uint32_t transferred;
    std::uint32_t information;
  };
  for (const Case& c : {Case{0, 0, 10}, Case{511, 0, 10}, Case{2 * 512 + 100, 1024, 12},
                        Case{7 * 512, 7 * 512, 17}}) {
    SCOPED_TRACE(c.good);
    Disk disk(c.good);
    Bytes buffer(8 * 512, 0);
    const auto r = disk.Run(testsupport::Read10Cdb(10, 8), buffer);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.sense[0], 0xF0);  // VALID, fixed format
    EXPECT_EQ(r.sense[2], 0x03);
    EXPECT_EQ(r.sense[12], 0x11);
    EXPECT_EQ(platform::scsi::GetBe32(r.sense + 3), c.information);
    EXPECT_EQ(r.transferred, c.transferred);
  }
}

// Fixed sense holds 32 bits of LBA: a failing block beyond them is reported
// without a valid information field rather than with a wrong one.
TEST(DiskResponder, FailureBeyondThirtyTwoBitsHasNoInformation) {
  Disk disk(512, 6ull << 30);
  Bytes buffer(4 * 512, 0);
  const auto low = disk.Run(Read16(0xFFFFFFFEull, 4), buffer);
  EXPECT_EQ(low.sense[0], 0xF0);
  EXPECT_EQ(platform::scsi::GetBe32(low.sense + 3), 0xFFFFFFFFu);
  const auto high = disk.Run(Read16(0x100000005ull, 4), buffer);
  EXPECT_EQ(high.status, 2);
  EXPECT_EQ(high.sense[0], 0x70);  // not VALID
  EXPECT_EQ(platform::scsi::GetBe32(high.sense + 3), 0u);
  EXPECT_EQ(high.transferred, 512u);
}

// A device that answers a failed read itself (an NVMe status translated):
// its answer goes to the caller as it is, with the whole blocks that arrived,
// and no block is named that the device did not name.
TEST(DiskResponder, DeviceAnswerToAFailedReadIsPassedOn) {
  ScsiCommandResult answer;
  platform::scsi::SetFixedSense(answer, 0x03, 0x11, 0x00);
  for (std::uint64_t good : {0ull, 3 * 512ull + 7}) {
    SCOPED_TRACE(good);
    Disk disk(good, 1000, 512, answer);
    Bytes buffer(8 * 512, 0);
    const auto r = disk.Run(testsupport::Read10Cdb(10, 8), buffer);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.sense[0], 0x70);  // no information: the device named no block
    EXPECT_EQ(r.sense[2], 0x03);
    EXPECT_EQ(r.sense[12], 0x11);
    EXPECT_EQ(r.transferred, good / 512 * 512);
  }
  ScsiCommandResult lost;
  lost.transportError = EIO;
  Disk gone(0, 1000, 512, lost);
  Bytes buffer(512, 0);
  EXPECT_EQ(gone.Run(testsupport::Read10Cdb(0, 1), buffer).transportError, EIO);
  // A read that succeeds ignores whatever answer the reader keeps.
  Disk fine(1u << 20, 1000, 512, lost);
  EXPECT_EQ(fine.Run(testsupport::Read10Cdb(0, 1), buffer).transportError, 0);
}

// A disk without mode pages or defect data (an NVMe namespace) refuses
// MODE SENSE as a page it does not have and READ DEFECT DATA as a command
// it does not know; the other commands are unchanged.
TEST(DiskResponder, DiskWithoutPagesRefusesModeSenseAndDefectData) {
  Disk disk(1u << 20, 1000, 512, std::nullopt, false);
  Bytes buffer(255, 0);
  const auto mode = disk.Run({0x1A, 0x00, 0x08, 0x00, 0xFF, 0x00}, buffer);
  EXPECT_EQ(mode.status, 2);
  EXPECT_EQ(mode.sense[2], 0x05);
  EXPECT_EQ(mode.sense[12], 0x24);
  EXPECT_EQ(mode.transferred, 0u);
  const auto all = disk.Run({0x1A, 0x00, 0x3F, 0x00, 0xFF, 0x00}, buffer);
  EXPECT_EQ(all.sense[12], 0x24);
  const auto defects = disk.Run({0x37, 0x00, 0x0D, 0, 0, 0, 0, 0x00, 0xFF, 0x00}, buffer);
  EXPECT_EQ(defects.status, 2);
  EXPECT_EQ(defects.sense[2], 0x05);
  EXPECT_EQ(defects.sense[12], 0x20);
  Disk full(1u << 20);
  EXPECT_EQ(full.Run({0x1A, 0x00, 0x08, 0x00, 0xFF, 0x00}, buffer).status, 0);
  EXPECT_EQ(full.Run({0x37, 0x00, 0x0D, 0, 0, 0, 0, 0x00, 0xFF, 0x00}, buffer).status, 0);
  Bytes block(512, 0);
  EXPECT_EQ(disk.Run(testsupport::Read10Cdb(0, 1), block).status, 0);
}

// Requests the responder refuses never reach the reader.
TEST(DiskResponder, RefusedReadsDoNotReachTheReader) {
  Disk disk(1u << 20);
  Bytes buffer(4 * 512, 0);
  const Bytes cases[] = {
      testsupport::Read10Cdb(999, 2),        // past the end
      testsupport::Read10Cdb(0, 0),          // nothing to read
      testsupport::Read10Cdb(0, 5),          // more than the buffer holds
      {0x28, 0x20, 0, 0, 0, 0, 0, 0, 1, 0},  // protection information
  };
  for (const Bytes& cdb : cases) disk.Run(cdb, buffer);
  EXPECT_EQ(disk.log->reads, 0);
}

TEST(DiskGeometry, WholeTracksAndTheDefaultShape) {
  struct Case {
    std::uint64_t blocks;
    std::uint32_t heads, sectors;
    LONGLONG cylinders;
    DWORD tracks, perTrack;
  };
  for (const Case& c :
       {Case{255 * 63 * 10 + 62, 0, 0, 10, 255, 63}, Case{255 * 63 * 10 + 62, 255, 63, 10, 255, 63},
        Case{16 * 32 * 7, 16, 32, 7, 16, 32}, Case{1000, 16, 0, 0, 255, 63},
        Case{0, 4, 4, 0, 4, 4}}) {
    const DISK_GEOMETRY g = platform::scsi::DiskGeometry(c.blocks, 4096, true, c.heads, c.sectors);
    EXPECT_EQ(g.Cylinders, c.cylinders) << c.blocks;
    EXPECT_EQ(g.TracksPerCylinder, c.tracks);
    EXPECT_EQ(g.SectorsPerTrack, c.perTrack);
    EXPECT_EQ(g.BytesPerSector, 4096u);
    EXPECT_EQ(g.MediaType, RemovableMedia);
  }
  EXPECT_EQ(platform::scsi::DiskGeometry(1, 512, false).MediaType, FixedMedia);
}

}  // namespace
