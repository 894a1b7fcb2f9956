// The disk responder over a block reader held in memory: what the reader is
// asked for, how its failures are reported, and the geometry every target
// shares.
#include "disk_responder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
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
  std::uint64_t Read(std::uint64_t lba, std::span<std::uint8_t> out) override {
    ++log->reads;
    log->lba = lba;
    log->bytes = out.size();
    const std::uint64_t n = std::min<std::uint64_t>(good, out.size());
    std::memset(out.data(), 0x3C, n);
    return n;
  }
  std::shared_ptr<Log> log;
  std::uint64_t good;
};

struct Disk {
  explicit Disk(std::uint64_t good, std::uint64_t blocks = 1000, std::uint32_t blockSize = 512) {
    DiskFacts facts;
    facts.blocks = blocks;
    facts.blockSize = blockSize;
    responder = std::make_unique<DiskResponder>(facts, std::make_unique<MemoryReader>(log, good),
                                                "memory disk");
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
