// The emulated disk answering as a real drive would, driven through Execute
// on image files made at run time.
#include "emulated_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/scsi_target.h"
#include "program_runner.h"
#include "scripted_target.h"
#include "target_common.h"

namespace {

using platform::EmulatedDisk;
using platform::ScsiCommandResult;
using Bytes = std::vector<std::uint8_t>;

// Sets both the image that SetUp writes and every boundary the command table probes: the last
// readable LBA is kBlocks - 1 = 299, and READ(10) at LBA 300 must be refused as out of range.
constexpr std::uint32_t kBlocks = 300;           // the small image: 300 blocks of 512 bytes
// 3 TiB / 512 = 6,442,450,944 blocks, more than 2^32 = 4,294,967,296. That forces READ
// CAPACITY(10) to saturate and leaves READ(16) as the only way to reach the last block.
constexpr std::uint64_t kBigImage = 3ull << 40;  // 3 TiB, sparse

// Every byte of block n holds a value derived from n and its offset, so a
// read from the wrong place shows.
std::uint8_t PatternByte(std::uint64_t offset) {
  // The block number is weighted by 7 and the offset in the block by 13, truncated to 8 bits.
  // Offset 1030 (block 2, byte 6) gives 2*7 + 6*13 + 1 = 93, and offset 512 gives 8, the value the
  // target test expects at the start of block 1.
  return static_cast<std::uint8_t>((offset / 512) * 7 + (offset % 512) * 13 + 1);
}

// Truncates any earlier file and writes the whole pattern in one buffer of `bytes` characters, so
// callers pass whole-block sizes such as 300 * 512 or 64 * 4096.
void WritePatternFile(const std::string& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> chunk(bytes);
  for (std::uint64_t i = 0; i < bytes; ++i) chunk[i] = static_cast<char>(PatternByte(i));
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

// A buffer at a chosen distance from a 4096-byte boundary.
class Buffer {
 public:
  // The whole rounded allocation is filled with `fill`, not just `size` bytes, so bytes past the
  // requested size also read 0xAA. Tests use that to prove a transfer stopped where it should. The
  // span starts `misalign` bytes into a 4096-aligned page.
  explicit Buffer(std::size_t size, std::size_t misalign = 0, std::uint8_t fill = 0xAA)
      : raw_(static_cast<std::uint8_t*>(std::aligned_alloc(4096, Rounded(size)))),
        size_(size),
        misalign_(misalign) {
    std::memset(raw_, fill, Rounded(size));
  }
  // Frees the start of the allocation, not data(), which is misalign_ bytes further on.
  ~Buffer() { std::free(raw_); }
  // Copying is deleted because raw_ is owned: two copies would both free it.
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  // Only size_ bytes are exposed, so Execute never sees the padding that Rounded adds. Size 512
  // rounds to (512 + 8191) / 4096 * 4096 = 8192, and size 0 still gets one 4096-byte page.
  std::span<std::uint8_t> span() { return {raw_ + misalign_, size_}; }
  std::uint8_t* data() { return raw_ + misalign_; }
  std::size_t size() const { return size_; }

 private:
  // Room for the misalignment, in whole pages as aligned_alloc wants.
  static std::size_t Rounded(std::size_t size) { return (size + 2 * 4096 - 1) / 4096 * 4096; }
  // The pointer aligned_alloc returned, kept for free().
  std::uint8_t* raw_;
  std::size_t size_;
  // Offset of data() from raw_. It must stay below 4096 for the extra page from Rounded to hold
  // it.
  std::size_t misalign_;
};

using scsi::GetBe16;
using scsi::GetBe24;
using scsi::GetBe32;
using scsi::GetBe64;
using testsupport::Read10Cdb;

// An open image and the disk on it.
class ImageDisk {
 public:
  // Constructors cannot use ASSERT_*, so failures are only recorded with EXPECT_*. The sysfs root
  // defaults to the real one; tests that fake cache, rotation or identity pass a tree of their
  // own.
  ImageDisk(const std::string& path, const std::string& sysfsRoot = "/sys") {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0) << path;
    int error = 0;
    // `error` receives the errno that Open reports when it returns no disk, and it is printed in
    // the failure message.
    disk_ = EmulatedDisk::Open(path, fd_, error, sysfsRoot);
    EXPECT_NE(disk_, nullptr) << "errno " << error;
  }
  // The disk is released before the descriptor it was opened with is closed, the reverse of
  // construction.
  ~ImageDisk() {
    disk_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  EmulatedDisk& operator*() { return *disk_; }
  EmulatedDisk* operator->() { return disk_.get(); }

  // Every command in these tests goes through Execute with the same fixed third argument, passing
  // the buffer span as the data area.
  ScsiCommandResult Run(const Bytes& cdb, std::span<std::uint8_t> data) {
    return disk_->Execute(cdb, data, 200000);
  }

 private:
  // Stays -1 when open fails, so the destructor closes only a descriptor that was opened.
  int fd_ = -1;
  std::unique_ptr<EmulatedDisk> disk_;
};

// Checks for status 2 with 18 bytes of fixed-format sense. ASSERT on the length stops the test
// before bytes 12 and 13 are read from shorter sense.
void ExpectSense(const ScsiCommandResult& r, std::uint8_t key, std::uint8_t asc,
                 std::uint8_t ascq) {
  EXPECT_EQ(r.transportError, 0);
  EXPECT_EQ(r.status, 2);
  ASSERT_EQ(r.senseLength, 18);
  // Masking 0x7F lets the VALID bit be either set (0xF0) or clear (0x70); tests that care about
  // the information field check byte 0 themselves.
  EXPECT_EQ(r.sense[0] & 0x7F, 0x70);  // fixed format, current error
  EXPECT_EQ(r.sense[2], key);
  // 10 is 18 - 8: the bytes that follow byte 7 in fixed sense.
  EXPECT_EQ(r.sense[7], 10);  // additional sense length
  EXPECT_EQ(r.sense[12], asc);
  EXPECT_EQ(r.sense[13], ascq);
}

// Each test gets a fresh temporary directory and a freshly written 300-block pattern image. A test
// that truncates or resizes its image therefore leaves the others unaffected.
class EmulatedDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_.File("disk.img");
    WritePatternFile(image_, std::uint64_t{kBlocks} * 512);
  }
  testsupport::TempDir dir_;
  std::string image_;
};

// ---- the command table ----

struct CommandCase {
  // Shown by SCOPED_TRACE so a failing row can be found.
  const char* name;
  Bytes cdb;
  // Size of the data buffer given to Execute, separate from the allocation length in the CDB. The
  // transfer is held to the smaller of the two.
  std::size_t buffer;
  // 0 for success or 2 for CHECK CONDITION. key, asc and ascq are checked only when it is 2.
  std::uint8_t status;
  std::uint8_t key, asc, ascq;
  std::uint32_t transferred;
};

// The cases run in the listed order against a single disk.
TEST_F(EmulatedDiskTest, AnswersEachCommandAsADriveWould) {
  // Some rows decoded. "INQUIRY 16-bit allocation" has bytes 3-4 = 0x0100, an allocation of 256
  // into a 300-byte buffer, and the 36 bytes of standard data all fit. "READ(10) zero blocks past
  // the end" shows the range check comes before the zero-length shortcut. "READ(10) more than the
  // buffer" asks for 3 * 512 = 1536 bytes into 1024 and is refused as an invalid field. "READ(16)"
  // reads LBA 1 for 2 blocks. "READ(16) past the end" sets byte 5, which makes LBA 2^32. MODE
  // SENSE caching transfers 4 header + 8 descriptor + 20 page = 32 bytes. 0xC8 selects saved
  // values, page control 3.
  const CommandCase cases[] = {
      {"TEST UNIT READY", {0x00, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0, 0},
      {"REQUEST SENSE", {0x03, 0, 0, 0, 18, 0}, 18, 0, 0, 0, 0, 18},
      {"REQUEST SENSE cut", {0x03, 0, 0, 0, 8, 0}, 18, 0, 0, 0, 0, 8},
      {"REQUEST SENSE descriptor format", {0x03, 1, 0, 0, 252, 0}, 252, 2, 5, 0x24, 0, 0},
      {"INQUIRY standard", {0x12, 0, 0, 0, 96, 0}, 96, 0, 0, 0, 0, 36},
      {"INQUIRY cut to allocation", {0x12, 0, 0, 0, 20, 0}, 96, 0, 0, 0, 0, 20},
      {"INQUIRY cut to buffer", {0x12, 0, 0, 0, 96, 0}, 8, 0, 0, 0, 0, 8},
      {"INQUIRY 16-bit allocation", {0x12, 0, 0, 0x01, 0x00, 0}, 300, 0, 0, 0, 0, 36},
      {"INQUIRY VPD supported pages", {0x12, 1, 0x00, 0, 255, 0}, 255, 0, 0, 0, 0, 6},
      {"INQUIRY VPD block limits", {0x12, 1, 0xB0, 0, 255, 0}, 255, 0, 0, 0, 0, 64},
      {"INQUIRY VPD unknown page", {0x12, 1, 0x83, 0, 255, 0}, 255, 2, 5, 0x24, 0, 0},
      {"INQUIRY page without EVPD", {0x12, 0, 0x80, 0, 255, 0}, 255, 2, 5, 0x24, 0, 0},
      {"INQUIRY CmdDt", {0x12, 2, 0, 0, 255, 0}, 255, 2, 5, 0x24, 0, 0},
      {"READ CAPACITY(10)", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, 0, 0, 0, 0, 8},
      {"READ CAPACITY(10) LBA without PMI", {0x25, 0, 0, 0, 0, 1, 0, 0, 0, 0}, 8, 2, 5, 0x24, 0, 0},
      {"READ CAPACITY(16)",
       {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
       32,
       0,
       0,
       0,
       0,
       32},
      {"READ CAPACITY(16) cut",
       {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0},
       32,
       0,
       0,
       0,
       0,
       12},
      {"SERVICE ACTION IN other action",
       {0x9E, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
       32,
       2,
       5,
       0x24,
       0,
       0},
      {"READ DEFECT DATA grown", {0x37, 0, 0x0D, 0, 0, 0, 0, 0xFF, 0xFF, 0}, 65535, 0, 0, 0, 0, 4},
      {"READ DEFECT DATA primary",
       {0x37, 0, 0x15, 0, 0, 0, 0, 0xFF, 0xFF, 0},
       65535,
       0,
       0,
       0,
       0,
       4},
      {"READ DEFECT DATA cut", {0x37, 0, 0x0D, 0, 0, 0, 0, 0x00, 0x02, 0}, 65535, 0, 0, 0, 0, 2},
      {"MODE SENSE caching", {0x1A, 0, 0x08, 0, 192, 0}, 192, 0, 0, 0, 0, 32},
      {"MODE SENSE flexible disk page", {0x1A, 0, 0x05, 0, 192, 0}, 192, 2, 5, 0x24, 0, 0},
      {"MODE SENSE saved values", {0x1A, 0, 0xC8, 0, 192, 0}, 192, 2, 5, 0x39, 0, 0},
      {"MODE SENSE subpage", {0x1A, 0, 0x08, 0x01, 192, 0}, 192, 2, 5, 0x24, 0, 0},
      {"MODE SENSE allocation 0", {0x1A, 0, 0x08, 0, 0, 0}, 192, 0, 0, 0, 0, 0},
      {"READ(10) zero blocks", Read10Cdb(5, 0), 512, 0, 0, 0, 0, 0},
      {"READ(10) last block", Read10Cdb(kBlocks - 1, 1), 512, 0, 0, 0, 0, 512},
      {"READ(10) past the end", Read10Cdb(kBlocks - 1, 2), 1024, 2, 5, 0x21, 0, 0},
      {"READ(10) at the end", Read10Cdb(kBlocks, 1), 512, 2, 5, 0x21, 0, 0},
      {"READ(10) zero blocks past the end", Read10Cdb(kBlocks + 1, 0), 512, 2, 5, 0x21, 0, 0},
      {"READ(10) far LBA", Read10Cdb(0xFFFFFFFF, 1), 512, 2, 5, 0x21, 0, 0},
      {"READ(10) more than the buffer", Read10Cdb(0, 3), 1024, 2, 5, 0x24, 0, 0},
      {"READ(10) protection information", Read10Cdb(0, 1, 0x20), 512, 2, 5, 0x24, 0, 0},
      {"READ(16)", {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0}, 1024, 0, 0, 0, 0, 1024},
      {"READ(16) past the end",
       {0x88, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},
       512,
       2,
       5,
       0x21,
       0,
       0},
      {"WRITE(10)", {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, 2, 5, 0x20, 0, 0},
      {"WRITE(6)", {0x0A, 0, 0, 0, 1, 0}, 512, 2, 5, 0x20, 0, 0},
      {"WRITE(16)", {0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 512, 2, 5, 0x20, 0, 0},
      {"WRITE SAME(10)", {0x41, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512, 2, 5, 0x20, 0, 0},
      {"FORMAT UNIT", {0x04, 0, 0, 0, 0, 0}, 0, 2, 5, 0x20, 0, 0},
      {"MODE SELECT(6)", {0x15, 0x10, 0, 0, 24, 0}, 24, 2, 5, 0x20, 0, 0},
      {"SYNCHRONIZE CACHE(10)", {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 2, 5, 0x20, 0, 0},
      {"REASSIGN BLOCKS", {0x07, 0, 0, 0, 0, 0}, 0, 2, 5, 0x20, 0, 0},
      {"UNMAP", {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, 24, 2, 5, 0x20, 0, 0},
      {"vendor specific", {0xC0, 0, 0, 0, 0, 0}, 0, 2, 5, 0x20, 0, 0},
  };
  // The hash is taken before any command runs. The final comparison shows that none of the refused
  // write, format, cache or mode-select commands changed the image.
  const std::string before = testsupport::Sha256OfFile(image_);
  ImageDisk disk(image_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new 0xAA-filled buffer for each row, so the check below can see any byte a refused command
    // wrote. A zero-size row still gets one page, but its span is empty.
    Buffer buffer(c.buffer);
    const auto r = disk.Run(c.cdb, buffer.span());
    EXPECT_EQ(r.transportError, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.transferred, c.transferred);
    if (c.status == 0) {
      // A successful command carries no sense at all.
      EXPECT_EQ(r.senseLength, 0);
    } else {
      ExpectSense(r, c.key, c.asc, c.ascq);
      // Nothing lands in the buffer of a refused command.
      for (std::size_t i = 0; i < buffer.size(); ++i)
        ASSERT_EQ(buffer.data()[i], 0xAA) << "byte " << i;
    }
  }
  // Every write, format and cache command was refused: the image is as it was.
  EXPECT_EQ(testsupport::Sha256OfFile(image_), before);
}

// Reads 3 blocks (1536 bytes) into a 1024-byte buffer. The sense-key-specific bytes then point at
// CDB byte 7, where READ(10)'s transfer length starts; MODE SENSE(6)'s bad page code points at
// byte 2.
TEST_F(EmulatedDiskTest, InvalidFieldSensePointsAtTheField) {
  ImageDisk disk(image_);
  Buffer buffer(1024);
  const auto tooLong = disk.Run(Read10Cdb(0, 3), buffer.span());
  ExpectSense(tooLong, 5, 0x24, 0);
  // 0xC0 sets SKSV and marks the pointer as one into the CDB rather than into parameter data.
  EXPECT_EQ(tooLong.sense[15], 0xC0);          // SKSV, in the CDB
  EXPECT_EQ(GetBe16(tooLong.sense + 16), 7u);  // the transfer length
  const auto page = disk.Run({0x1A, 0, 0x05, 0, 192, 0}, buffer.span());
  EXPECT_EQ(GetBe16(page.sense + 16), 2u);  // the page code
  // The information field is not valid here.
  EXPECT_EQ(page.sense[0], 0x70);
}

// With the real sysfs, an image file gets the fixed vendor, product and revision. Compare the
// loop-device test, where a fake sysfs tree replaces them.
TEST_F(EmulatedDiskTest, InquiryNamesAnEmulatedDisk) {
  ImageDisk disk(image_);
  Buffer buffer(96);
  ASSERT_EQ(disk.Run({0x12, 0, 0, 0, 96, 0}, buffer.span()).transferred, 36u);
  const std::uint8_t* d = buffer.data();
  EXPECT_EQ(d[0], 0x00);  // disk, connected
  // Bit 7 of byte 1 is RMB, clear because the medium is not removable.
  EXPECT_EQ(d[1] & 0x80, 0);
  EXPECT_EQ(d[2], 0x05);
  // The low nibble of byte 3 is the response data format.
  EXPECT_EQ(d[3] & 0x0F, 0x02);
  EXPECT_EQ(d[4], 31);  // additional length: 36 bytes in all
  EXPECT_EQ(std::string(d + 8, d + 16), "LINUX   ");
  EXPECT_EQ(std::string(d + 16, d + 32), "EMULATED DISK   ");
  EXPECT_EQ(std::string(d + 32, d + 36), "1.0 ");

  // An image has no serial number: no page 0x80.
  Buffer vpd(255);
  // Without a serial number, page 0x80 is refused as an invalid field instead of being returned
  // empty.
  ExpectSense(disk.Run({0x12, 1, 0x80, 0, 255, 0}, vpd.span()), 5, 0x24, 0);
  // 6 bytes are a 4-byte header plus the two page codes 0x00 and 0xB0. When a serial is known, the
  // list grows to 7 bytes with 0x80 between them.
  ASSERT_EQ(disk.Run({0x12, 1, 0x00, 0, 255, 0}, vpd.span()).transferred, 6u);
  EXPECT_EQ(vpd.data()[1], 0x00);
  EXPECT_EQ(vpd.data()[3], 2);
  EXPECT_EQ(vpd.data()[4], 0x00);
  EXPECT_EQ(vpd.data()[5], 0xB0);
  // The Block Limits page is 64 bytes, and its page length 0x3C = 60 excludes the 4-byte header.
  ASSERT_EQ(disk.Run({0x12, 1, 0xB0, 0, 255, 0}, vpd.span()).transferred, 64u);
  EXPECT_EQ(vpd.data()[1], 0xB0);
  EXPECT_EQ(GetBe16(vpd.data() + 2), 0x3Cu);
  IO_SCSI_CAPABILITIES caps{};
  ASSERT_EQ(disk->Capabilities(caps), 0);
  // Bytes 8-11 give the maximum transfer in blocks, so it must equal the adapter-level byte limit
  // divided by the 512-byte block.
  EXPECT_EQ(GetBe32(vpd.data() + 8),
            caps.MaximumTransferLength / 512);  // maximum transfer in blocks
}

// READ CAPACITY returns the last LBA, 299, not the count of 300 blocks.
TEST_F(EmulatedDiskTest, ReadCapacityOfASmallImage) {
  ImageDisk disk(image_);
  Buffer buffer(32);
  ASSERT_EQ(disk.Run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, buffer.span()).status, 0);
  EXPECT_EQ(GetBe32(buffer.data()), kBlocks - 1);
  EXPECT_EQ(GetBe32(buffer.data() + 4), 512u);
  ASSERT_EQ(disk.Run({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, buffer.span()).status,
            0);
  EXPECT_EQ(GetBe64(buffer.data()), kBlocks - 1);
  EXPECT_EQ(GetBe32(buffer.data() + 8), 512u);
  // Byte 13's low bits are the exponent of logical blocks per physical block; 0 means 2^0 = 1.
  EXPECT_EQ(buffer.data()[13], 0);  // one logical block per physical block
}

// The file is resized to 3 TiB + 300 bytes. The 300-byte tail is less than a block, so capacity is
// 6,442,450,944 blocks and the last LBA is 6,442,450,943.
TEST_F(EmulatedDiskTest, ImageAbove2TiBCapsReadCapacity10AndTellsTheTruthIn16) {
  const std::string big = dir_.File("big.img");
  { std::ofstream create(big); }
  std::filesystem::resize_file(big, kBigImage + 300);  // a partial last block is left out
  ImageDisk disk(big);
  const std::uint64_t lastLba = kBigImage / 512 - 1;
  Buffer buffer(192);
  ASSERT_EQ(disk.Run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, buffer.span()).status, 0);
  // 0xFFFFFFFF tells the host that the capacity does not fit READ CAPACITY(10) and that it must
  // use READ CAPACITY(16).
  EXPECT_EQ(GetBe32(buffer.data()), 0xFFFFFFFFu);
  EXPECT_EQ(GetBe32(buffer.data() + 4), 512u);
  ASSERT_EQ(disk.Run({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, buffer.span()).status,
            0);
  EXPECT_EQ(GetBe64(buffer.data()), lastLba);
  // The block descriptor's 24-bit count saturates.
  ASSERT_EQ(disk.Run({0x1A, 0, 0x08, 0, 192, 0}, buffer.span()).status, 0);
  // The descriptor's block count is 24 bits, so 6,442,450,944 blocks is reported as 0xFFFFFF.
  EXPECT_EQ(GetBe24(buffer.data() + 5), 0xFFFFFFu);
  // READ(10) reaches LBA 0xFFFFFFFF, READ(16) the last block.
  Buffer block(512, 0, 0xAA);
  // LBA 0xFFFFFFFF is 4,294,967,295, below the block count. READ(10) can therefore address it and
  // must succeed.
  auto r = disk.Run(Read10Cdb(0xFFFFFFFF, 1), block.span());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.transferred, 512u);
  EXPECT_EQ(block.data()[0], 0);  // a sparse file reads as zeros
  auto read16 = [](std::uint64_t lba) {
    // Byte 13 = 1 asks for one block; the loop below writes the LBA big-endian into bytes 2-9,
    // with the top byte first (shift 56).
    Bytes cdb{0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0};
    for (int i = 0; i < 8; ++i) cdb[2 + i] = static_cast<std::uint8_t>(lba >> (56 - 8 * i));
    return cdb;
  };
  EXPECT_EQ(disk.Run(read16(lastLba), block.span()).status, 0);
  // One past the last LBA is refused as out of range, not read as zeros from the sparse file.
  ExpectSense(disk.Run(read16(lastLba + 1), block.span()), 5, 0x21, 0);
}

// Five bytes make zero whole blocks. The disk then reports not ready (key 2) with asc 0x3A on TEST
// UNIT READY, READ CAPACITY and READ alike.
TEST_F(EmulatedDiskTest, EmptyImageIsAUnitWithoutMedium) {
  const std::string empty = dir_.File("empty.img");
  {
    std::ofstream out(empty, std::ios::binary);
    out << "short";  // less than one block
  }
  ImageDisk disk(empty);
  Buffer buffer(512);
  // TEST UNIT READY transfers nothing, so an empty span is enough.
  ExpectSense(disk.Run({0x00, 0, 0, 0, 0, 0}, {}), 2, 0x3A, 0);
  ExpectSense(disk.Run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, buffer.span()), 2, 0x3A, 0);
  ExpectSense(disk.Run(Read10Cdb(0, 1), buffer.span()), 2, 0x3A, 0);
  // REQUEST SENSE tells the same in its data.
  const auto sense = disk.Run({0x03, 0, 0, 0, 18, 0}, buffer.span());
  EXPECT_EQ(sense.status, 0);
  ASSERT_EQ(sense.transferred, 18u);
  EXPECT_EQ(buffer.data()[0], 0x70);
  EXPECT_EQ(buffer.data()[2], 2);
  EXPECT_EQ(buffer.data()[12], 0x3A);
}

// ---- MODE SENSE ----

TEST_F(EmulatedDiskTest, ModeSenseHeaderBlockDescriptorAndPage) {
  ImageDisk disk(image_);
  Buffer buffer(192);
  // Byte 1 is 0, so the block descriptor is included: 4-byte header + 8-byte descriptor + 20-byte
  // caching page.
  const auto r = disk.Run({0x1A, 0, 0x08, 0, 192, 0}, buffer.span());
  ASSERT_EQ(r.status, 0);
  const std::uint8_t* d = buffer.data();
  ASSERT_EQ(r.transferred, 32u);
  EXPECT_EQ(d[0], 31);    // mode data length: all that follows it
  EXPECT_EQ(d[1], 0);     // medium type
  EXPECT_EQ(d[2], 0x80);  // write protected: no write is ever accepted
  // Block descriptor length: one 8-byte descriptor follows the header.
  EXPECT_EQ(d[3], 8);
  EXPECT_EQ(d[4], 0);  // density
  // Bytes 5-7 of the buffer are the descriptor's block count (byte 4 is density) and bytes 9-11
  // its block length.
  EXPECT_EQ(GetBe24(d + 5), kBlocks);
  EXPECT_EQ(GetBe24(d + 9), 512u);
  EXPECT_EQ(d[12], 0x08);  // the page, PS clear
  // The page length 0x12 = 18 excludes the two code and length bytes, so the page takes 20 bytes.
  EXPECT_EQ(d[13], 0x12);
  EXPECT_EQ(d[14] & 0x01, 0);  // read cache enabled
}

TEST_F(EmulatedDiskTest, ModeSenseWithoutBlockDescriptor) {
  ImageDisk disk(image_);
  Buffer buffer(192);
  // 0x08 in byte 1 is DBD: no block descriptor, so the control page 0x0A starts right after the
  // 4-byte header, and 4 + 12 = 16 bytes arrive.
  const auto r = disk.Run({0x1A, 0x08, 0x0A, 0, 192, 0}, buffer.span());
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.transferred, 16u);
  EXPECT_EQ(buffer.data()[0], 15);
  EXPECT_EQ(buffer.data()[3], 0);
  EXPECT_EQ(buffer.data()[4], 0x0A);
  EXPECT_EQ(buffer.data()[5], 0x0A);
  // Buffer byte 6 is byte 2 of the control page.
  EXPECT_EQ(buffer.data()[6] & 0x04, 0);  // D_SENSE clear: fixed-format sense, as sent
  EXPECT_EQ(buffer.data()[7] >> 4, 1);    // unrestricted reordering
}

TEST_F(EmulatedDiskTest, ModeSenseCutToAllocationKeepsTheFullLength) {
  ImageDisk disk(image_);
  Buffer buffer(192);
  // Page 0x04 is 24 bytes. With header and descriptor the full reply is 36 bytes, cut to the
  // allocation of 10.
  const auto r = disk.Run({0x1A, 0, 0x04, 0, 10, 0}, buffer.span());
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.transferred, 10u);
  EXPECT_EQ(buffer.data()[0], 12 + 24 - 1);  // the length of what the page would have been
  // Byte 10 lies inside the 192-byte buffer but past the allocation, so it keeps its 0xAA fill.
  EXPECT_EQ(buffer.data()[10], 0xAA);        // nothing beyond the allocation
}

TEST_F(EmulatedDiskTest, ModeSenseGeometryPagesFollowTheDisk) {
  // 2 x 16065 blocks + some: 2 cylinders of 255 heads, 63 sectors.
  const std::string img = dir_.File("chs.img");
  { std::ofstream create(img); }
  // 255 * 63 = 16,065 blocks per cylinder. (2 * 16,065 + 10) = 32,140 blocks gives 2 whole
  // cylinders, and the 10 spare blocks are dropped.
  std::filesystem::resize_file(img, (2 * 255 * 63 + 10) * 512ull);
  ImageDisk disk(img);
  Buffer buffer(192);
  // DBD is set, so each page starts at offset 4, right after the header.
  ASSERT_EQ(disk.Run({0x1A, 0x08, 0x03, 0, 192, 0}, buffer.span()).status, 0);
  const std::uint8_t* p = buffer.data() + 4;
  EXPECT_EQ(p[0], 0x03);
  // 0x16 = 22 bytes follow the code and length bytes of the 24-byte format page.
  EXPECT_EQ(p[1], 0x16);
  EXPECT_EQ(GetBe16(p + 10), 63u);   // sectors per track
  EXPECT_EQ(GetBe16(p + 12), 512u);  // bytes per physical sector
  EXPECT_EQ(GetBe16(p + 14), 1u);    // interleave
  // Byte 20 of the format page holds the removable flag at 0x20, clear for a fixed disk.
  EXPECT_EQ(p[20] & 0x20, 0);        // not removable

  ASSERT_EQ(disk.Run({0x1A, 0x08, 0x04, 0, 192, 0}, buffer.span()).status, 0);
  EXPECT_EQ(p[0], 0x04);
  EXPECT_EQ(p[1], 0x16);
  // Bytes 2-4 of the rigid disk page hold the cylinder count and byte 5 the heads, matching the
  // Geometry call below.
  EXPECT_EQ(GetBe24(p + 2), 2u);  // cylinders
  EXPECT_EQ(p[5], 255);           // heads

  DISK_GEOMETRY geometry{};
  ASSERT_EQ(disk->Geometry(geometry), 0);
  EXPECT_EQ(geometry.Cylinders, 2);
  EXPECT_EQ(geometry.TracksPerCylinder, 255u);
  EXPECT_EQ(geometry.SectorsPerTrack, 63u);
  EXPECT_EQ(geometry.BytesPerSector, 512u);
  EXPECT_EQ(geometry.MediaType, FixedMedia);
}

TEST_F(EmulatedDiskTest, ModeSenseAllPagesAndPageControl) {
  ImageDisk disk(image_);
  Buffer all(255);
  // Page 0x3F asks for all pages, with DBD, so the pages start at offset 4.
  const auto r = disk.Run({0x1A, 0x08, 0x3F, 0, 255, 0}, all.span());
  ASSERT_EQ(r.status, 0);
  // Walk the pages: each one's code, in ascending order, and lengths that add up.
  std::vector<int> codes;
  std::size_t at = 4;
  // The walk needs both the code and the length byte before it reads a length. Ending exactly at
  // `transferred` shows the page lengths account for every byte.
  while (at + 2 <= r.transferred) {
    codes.push_back(all.data()[at] & 0x3F);
    at += 2u + all.data()[at + 1];
  }
  EXPECT_EQ(at, r.transferred);
  // The mode data length excludes its own byte, hence the + 1.
  EXPECT_EQ(all.data()[0] + 1u, r.transferred);
  EXPECT_EQ(codes, (std::vector<int>{0x01, 0x03, 0x04, 0x08, 0x0A}));

  // Changeable values: nothing can be changed (there is no MODE SELECT).
  Buffer changeable(255);
  // 0x7F is page control 1 (changeable values) with page 0x3F. The same pages and lengths must
  // come back with every parameter byte zero.
  const auto rc = disk.Run({0x1A, 0x08, 0x7F, 0, 255, 0}, changeable.span());
  ASSERT_EQ(rc.status, 0);
  ASSERT_EQ(rc.transferred, r.transferred);
  at = 4;
  while (at + 2 <= rc.transferred) {
    const std::size_t length = changeable.data()[at + 1];
    EXPECT_EQ(changeable.data()[at], all.data()[at]);
    EXPECT_EQ(length, all.data()[at + 1]);
    for (std::size_t i = 2; i < 2 + length; ++i)
      EXPECT_EQ(changeable.data()[at + i], 0) << "page byte " << i;
    at += 2 + length;
  }
  // Default values are the current ones.
  Buffer defaults(255);
  // 0xBF is page control 2 (default values), and it must match the current values byte for byte.
  const auto rd = disk.Run({0x1A, 0x08, 0xBF, 0, 255, 0}, defaults.span());
  ASSERT_EQ(rd.status, 0);
  ASSERT_EQ(rd.transferred, r.transferred);
  EXPECT_EQ(std::memcmp(defaults.data(), all.data(), r.transferred), 0);
}

// A fake sysfs entry for the disk that holds the test's images.
TEST_F(EmulatedDiskTest, ImageTakesCacheAndRotationFromItsDisk) {
  struct stat st {};
  // st_dev is the device of the filesystem that holds the image. The fake tree puts its queue
  // attributes under dev/block/major:minor, where the disk looks for them.
  ASSERT_EQ(::stat(image_.c_str(), &st), 0);
  const std::string root = dir_.File("sys");
  const std::string queue = root + "/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                            std::to_string(minor(st.st_dev)) + "/queue";
  std::filesystem::create_directories(queue);
  auto put = [&](const std::string& name, const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next ImageDisk opens.
    std::ofstream(queue + "/" + name) << text;
  };
  Buffer buffer(192);

  put("rotational", "0\n");
  put("write_cache", "write through\n");
  {
    // Cache and rotation are read from the tree at Open, so each setting gets a new ImageDisk in
    // its own scope.
    ImageDisk disk(image_, root);
    ASSERT_EQ(disk.Run({0x1A, 0x08, 0x08, 0, 192, 0}, buffer.span()).status, 0);
    // The caching page starts at offset 4 with DBD, so buffer byte 6 is the page's byte 2, and bit
    // 0x04 there is WCE.
    EXPECT_EQ(buffer.data()[6] & 0x04, 0);  // WCE clear
    ASSERT_EQ(disk.Run({0x1A, 0x08, 0x04, 0, 192, 0}, buffer.span()).status, 0);
    // Bytes 20-21 of the rigid disk page are the medium rotation rate; 1 marks a non-rotating
    // medium.
    EXPECT_EQ(GetBe16(buffer.data() + 4 + 20), 1u);  // non-rotating
  }
  put("rotational", "1\n");
  put("write_cache", "write back\n");
  {
    ImageDisk disk(image_, root);
    ASSERT_EQ(disk.Run({0x1A, 0x08, 0x08, 0, 192, 0}, buffer.span()).status, 0);
    EXPECT_EQ(buffer.data()[6] & 0x04, 0x04);  // WCE set
    ASSERT_EQ(disk.Run({0x1A, 0x08, 0x04, 0, 192, 0}, buffer.span()).status, 0);
    EXPECT_EQ(GetBe16(buffer.data() + 4 + 20), 0u);  // rotation rate not reported
  }
  // With the tree gone, no queue attributes can be read and the disk falls back to its defaults.
  std::filesystem::remove_all(root);
  {
    // Nothing known of the disk: the page cache in front of it holds writes back.
    ImageDisk disk(image_, root);
    ASSERT_EQ(disk.Run({0x1A, 0x08, 0x08, 0, 192, 0}, buffer.span()).status, 0);
    EXPECT_EQ(buffer.data()[6] & 0x04, 0x04);
  }
}

// ---- READ(10) ----

TEST_F(EmulatedDiskTest, ReadReturnsTheFileBytes) {
  ImageDisk disk(image_);
  // Direct reads wherever the filesystem allows O_DIRECT; the page cache otherwise.
  const int probe = ::open(image_.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  EXPECT_EQ(disk->DirectIo(), probe >= 0);
  if (probe >= 0) ::close(probe);
  const std::string content = testsupport::ReadFileBytes(image_);
  // Offsets 0, 512 and 1 from a page boundary. An offset of 1 is one that O_DIRECT could not take
  // as it is, yet the same bytes must arrive.
  for (std::size_t misalign : {std::size_t{0}, std::size_t{512}, std::size_t{1}}) {
    SCOPED_TRACE("buffer " + std::to_string(misalign) + " bytes past a page boundary");
    Buffer buffer(6 * 512, misalign);
    // LBA 37 for 5 blocks must match the file from byte 37 * 512 = 18,944 onward. The sixth block
    // of the buffer must stay 0xAA.
    const auto r = disk.Run(Read10Cdb(37, 5), buffer.span());
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.transferred, 5u * 512);
    EXPECT_EQ(std::memcmp(buffer.data(), content.data() + 37 * 512, 5 * 512), 0);
    EXPECT_EQ(buffer.data()[5 * 512], 0xAA);  // nothing beyond the transfer
  }
}

TEST_F(EmulatedDiskTest, ReadOfAFileTruncatedAfterOpenIsAMediumErrorAtTheFailingBlock) {
  ImageDisk disk(image_);
  // The disk still believes in 300 blocks; the file now ends inside block 40.
  ASSERT_EQ(::truncate(image_.c_str(), 40 * 512 + 100), 0);
  Buffer buffer(20 * 512);
  // Blocks 30-49 are asked for. Blocks 30-39 arrive whole (10 * 512 bytes), and the read fails at
  // block 40 even though the disk still counts 300 blocks.
  const auto r = disk.Run(Read10Cdb(30, 20), buffer.span());
  ExpectSense(r, 3, 0x11, 0);
  EXPECT_EQ(r.sense[0], 0xF0);  // VALID: the information field holds the LBA
  EXPECT_EQ(GetBe32(r.sense + 3), 40u);
  EXPECT_EQ(r.transferred, 10u * 512);  // the whole blocks before it arrived
  // Block 30's first byte is 30 * 7 + 1 = 211.
  EXPECT_EQ(buffer.data()[0], PatternByte(30 * 512));
  // Wholly past the new end: the first block asked for fails.
  const auto beyond = disk.Run(Read10Cdb(100, 2), buffer.span());
  ExpectSense(beyond, 3, 0x11, 0);
  EXPECT_EQ(GetBe32(beyond.sense + 3), 100u);
  EXPECT_EQ(beyond.transferred, 0u);
}

// ---- adapter-level answers ----

TEST_F(EmulatedDiskTest, CapabilitiesKeepTheTestThreadsRequestWithinLimits) {
  ImageDisk disk(image_);
  IO_SCSI_CAPABILITIES caps{};
  ASSERT_EQ(disk->Capabilities(caps), 0);
  EXPECT_EQ(caps.Length, sizeof(IO_SCSI_CAPABILITIES));
  // 4095 means buffers must be 4096-aligned.
  EXPECT_EQ(caps.AlignmentMask, 4095u);
  // The request built from MaximumPhysicalPages pages minus one 512-byte block. It must be a
  // positive whole number of blocks, within the byte limit and within READ(10)'s 16-bit block
  // count.
  const std::int64_t transfer = std::int64_t{caps.MaximumPhysicalPages} * 4096 - 512;
  ASSERT_GT(transfer, 0);
  EXPECT_EQ(transfer % 512, 0);
  EXPECT_LE(transfer, caps.MaximumTransferLength);
  EXPECT_LE(transfer / 512, 65535);
  // And the disk takes a request of exactly that size in a buffer aligned to the mask.
  Buffer buffer(static_cast<std::size_t>(transfer));
  // The read is held to at most the 300 blocks the image has, so it stays in range whatever the
  // page count.
  const auto blocks = static_cast<std::uint16_t>(std::min<std::int64_t>(transfer / 512, kBlocks));
  const auto r = disk.Run(Read10Cdb(0, blocks), buffer.span());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.transferred, blocks * 512u);
}

TEST_F(EmulatedDiskTest, InquiryDataListHoldsTheOneDevice) {
  ImageDisk disk(image_);
  // Pre-filled with 0xEE so bytes the call leaves alone stand out.
  std::vector<std::uint8_t> list(2048, 0xEE);
  std::uint32_t returned = 0;
  ASSERT_EQ(disk->InquiryData(list, returned), 0);
  // At least the 12-byte bus header, the 12-byte entry header and 36 bytes of inquiry data.
  ASSERT_GE(returned, 12u + 12u + 36u);
  // The list's fields are read little-endian.
  auto le32 = [&](std::size_t at) {
    return std::uint32_t{list[at]} | std::uint32_t{list[at + 1]} << 8 |
           std::uint32_t{list[at + 2]} << 16 | std::uint32_t{list[at + 3]} << 24;
  };
  EXPECT_EQ(list[0], 1);  // one bus
  EXPECT_EQ(list[4], 1);  // one logical unit on it
  // The bus entry at offset 4 holds the offset of the first device entry.
  const std::uint32_t entry = le32(4 + 4);
  ASSERT_GE(entry, 12u);
  ASSERT_LE(entry + 12 + 36, returned);
  EXPECT_EQ(list[entry + 0], 0);  // path
  EXPECT_EQ(list[entry + 1], 0);  // target
  EXPECT_EQ(list[entry + 2], 0);  // lun
  // Each entry gives the length of its inquiry data and the offset of the next entry; 0 ends the
  // chain. The inquiry data itself starts 12 bytes into the entry.
  EXPECT_EQ(le32(entry + 4), 36u);
  EXPECT_EQ(le32(entry + 8), 0u);  // end of the chain
  EXPECT_EQ(list[entry + 12], 0x00);
  EXPECT_EQ(std::string(list.begin() + entry + 12 + 16, list.begin() + entry + 12 + 32),
            "EMULATED DISK   ");

  // One byte too small must fail with ENOSPC instead of writing a partial list.
  std::vector<std::uint8_t> small(returned - 1);
  EXPECT_EQ(disk->InquiryData(small, returned), ENOSPC);

  // Pre-filled with 9s so the zeros seen afterwards must have been written by Address.
  platform::ScsiAddress address{9, 9, 9};
  ASSERT_EQ(disk->Address(address), 0);
  EXPECT_EQ(address.pathId, 0);
  EXPECT_EQ(address.targetId, 0);
  EXPECT_EQ(address.lun, 0);
}

// ---- choosing the target ----

TEST_F(EmulatedDiskTest, OpenScsiTargetPicksTheEmulatedDiskForFilesAndRefusesOthers) {
  struct Case {
    std::string path;
    bool target;
    int error;
  };
  std::filesystem::create_directory(dir_.File("dir"));
  // A regular file becomes an EmulatedDisk with error 0. A directory is refused with EISDIR, and
  // /dev/null, a character device that is not SCSI, with ENOTTY.
  const Case cases[] = {
      {image_, true, 0},
      {dir_.File("dir"), false, EISDIR},
      {"/dev/null", false, ENOTTY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Starts at -1, so a success that leaves error untouched still fails the comparison with 0.
    int error = -1;
    auto target = platform::OpenScsiTarget(c.path, fd, error);
    ::close(fd);
    EXPECT_EQ(target != nullptr, c.target);
    EXPECT_EQ(error, c.error);
    if (target) {
      EXPECT_NE(dynamic_cast<EmulatedDisk*>(target.get()), nullptr);
      // The target keeps its own descriptors: the caller's fd is closed already.
      Buffer buffer(512);
      // The caller's descriptor is closed before this read, so the target must be reading through
      // its own. Block 1 starts with PatternByte(512) = 8.
      EXPECT_EQ(target->Execute(Read10Cdb(1, 1), buffer.span(), 1000).status, 0);
      EXPECT_EQ(buffer.data()[0], PatternByte(512));
    }
  }
}

TEST_F(EmulatedDiskTest, FileLevelPathOfAnythingButAnSgDeviceIsThePathItself) {
  for (const std::string& path : {image_, std::string("/dev/null"), dir_.File("missing.img")}) {
    int error = -1;
    // The path comes back unchanged even for a file that does not exist, so this path does not
    // depend on the file being there.
    EXPECT_EQ(platform::FileLevelPath(path, error), path);
    EXPECT_EQ(error, 0);
  }
}

// ---- a block device: a loop device with 4096-byte blocks ----

// Attaches an image read-only to a free loop device; it goes away with the
// last descriptor (autoclear). Needs root: skipped otherwise.
class LoopDevice {
 public:
  LoopDevice(const std::string& image, std::uint32_t blockSize) {
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    const int backing = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    // A free number can be taken by another process between LOOP_CTL_GET_FREE and LOOP_CONFIGURE.
    // The loop retries up to 8 times and stops as soon as one device is configured.
    for (int attempt = 0; attempt < 8 && control >= 0 && backing >= 0 && fd_ < 0; ++attempt) {
      const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
      // A negative result means no free loop device could be had, and more tries would not help.
      if (number < 0) break;
      const std::string path = "/dev/loop" + std::to_string(number);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      // A device that will not open uses up an attempt and moves on to the next free number.
      if (fd < 0) continue;
      loop_config config{};
      config.fd = static_cast<std::uint32_t>(backing);
      // The loop device reports this logical block size instead of the default 512.
      config.block_size = blockSize;
      // AUTOCLEAR detaches the device when its last descriptor closes, so the destructor's close
      // is the cleanup.
      config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
      if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
        fd_ = fd;
        path_ = path;
      } else {
        ::close(fd);  // taken by someone else meanwhile: try the next free one
      }
    }
    // The configured loop device does not need the descriptors used to set it up, so both are
    // closed whether or not setup succeeded.
    if (backing >= 0) ::close(backing);
    if (control >= 0) ::close(control);
  }
  ~LoopDevice() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  // False when no device could be attached, and the tests then skip.
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

TEST_F(EmulatedDiskTest, BlockDeviceKeepsItsOwnLogicalBlockSize) {
  if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
  const std::string image = dir_.File("4k.img");
  // 64 blocks of 4096 bytes. PatternByte still steps in 512-byte units, so the content differs
  // across every part of each block.
  WritePatternFile(image, 64 * 4096);
  LoopDevice loop(image, 4096);
  if (!loop.ok()) GTEST_SKIP() << "no loop device available";

  const int fd = ::open(loop.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int error = 0;
  auto target = platform::OpenScsiTarget(loop.path(), fd, error);
  ::close(fd);
  ASSERT_NE(target, nullptr) << "errno " << error;
  auto* disk = dynamic_cast<EmulatedDisk*>(target.get());
  ASSERT_NE(disk, nullptr);  // a loop device is no SCSI device
  // Reads from a block device are expected to be direct.
  EXPECT_TRUE(disk->DirectIo());

  Buffer buffer(8 * 4096);
  // A third argument of 0 is passed here, unlike the ImageDisk helper.
  ASSERT_EQ(target->Execute(Bytes{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, buffer.span(), 0).status, 0);
  // 64 blocks of 4096 give a last LBA of 63.
  EXPECT_EQ(GetBe32(buffer.data()), 63u);
  EXPECT_EQ(GetBe32(buffer.data() + 4), 4096u);

  const auto r = target->Execute(Read10Cdb(3, 2), buffer.span(), 0);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.transferred, 2u * 4096);
  const std::string content = testsupport::ReadFileBytes(image);
  // LBA 3 in 4096-byte blocks is byte 12,288 of the image.
  EXPECT_EQ(std::memcmp(buffer.data(), content.data() + 3 * 4096, 2 * 4096), 0);
  // Blocks 63-64 run one block past the end and are refused as out of range.
  ExpectSense(target->Execute(Read10Cdb(63, 2), buffer.span(), 0), 5, 0x21, 0);

  // No DBD this time, so the block descriptor sits at offset 4 and the format page at offset 12.
  // Its bytes-per-sector field is at page offset 12, buffer offset 24.
  ASSERT_EQ(target->Execute(Bytes{0x1A, 0, 0x03, 0, 192, 0}, buffer.span(), 0).status, 0);
  EXPECT_EQ(GetBe24(buffer.data() + 5), 64u);          // block descriptor: blocks
  EXPECT_EQ(GetBe24(buffer.data() + 9), 4096u);        // and their length
  EXPECT_EQ(GetBe16(buffer.data() + 12 + 12), 4096u);  // format page: bytes per sector

  IO_SCSI_CAPABILITIES caps{};
  ASSERT_EQ(target->Capabilities(caps), 0);
  EXPECT_GE(caps.AlignmentMask, 4095u);
  // A mask plus one shares no bits with the mask only if it is a power of two: 4095 + 1 = 4096,
  // and 4096 & 4095 = 0.
  EXPECT_EQ((caps.AlignmentMask + 1) & caps.AlignmentMask, 0u);  // a power of two less one
  // Here the request is the pages minus one 4096-byte block, so it stays a whole number of logical
  // blocks.
  const std::int64_t transfer = std::int64_t{caps.MaximumPhysicalPages} * 4096 - 4096;
  ASSERT_GT(transfer, 0);
  EXPECT_EQ(transfer % 4096, 0);
  EXPECT_LE(transfer, caps.MaximumTransferLength);

  DISK_GEOMETRY geometry{};
  ASSERT_EQ(target->Geometry(geometry), 0);
  EXPECT_EQ(geometry.BytesPerSector, 4096u);
}

// The identity of a block device comes from sysfs: here a loop device that a
// fake sysfs tree makes an NVMe namespace, then a disk sysfs knows nothing of.
TEST_F(EmulatedDiskTest, BlockDeviceTakesItsIdentityFromSysfs) {
  if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
  LoopDevice loop(image_, 512);
  if (!loop.ok()) GTEST_SKIP() << "no loop device available";
  struct stat st {};
  // st_rdev is the loop device's own number, unlike st_dev earlier, which named the filesystem
  // holding the image.
  ASSERT_EQ(::stat(loop.path().c_str(), &st), 0);
  const std::string root = dir_.File("sys");
  const std::string controller = root + "/devices/pci0000:00/0000:00:04.0/nvme/nvme0";
  const std::string ns = controller + "/nvme0n1";
  // Creates parent directories first, because the attribute files sit several levels deep.
  auto put = [](const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  };
  put(controller + "/model", "QEMU NVMe Ctrl\n");
  put(controller + "/firmware_rev", "8.0.4\n");
  put(controller + "/serial", "kv-nvme-0001\n");
  put(ns + "/nsid", "1\n");
  // The namespace's device link leads ReadDiskIdentity to the controller's model, firmware
  // revision and serial.
  std::filesystem::create_directory_symlink(controller, ns + "/device");
  std::filesystem::create_directories(root + "/dev/block");
  // Links dev/block/major:minor to the namespace directory, the route by which the disk finds its
  // sysfs entry.
  std::filesystem::create_directory_symlink(ns, root + "/dev/block/" +
                                                    std::to_string(major(st.st_rdev)) + ":" +
                                                    std::to_string(minor(st.st_rdev)));

  Buffer buffer(255);
  {
    ImageDisk disk(loop.path(), root);
    ASSERT_EQ(disk.Run({0x12, 0, 0, 0, 36, 0}, buffer.span()).transferred, 36u);
    // 28 bytes: an 8-byte vendor, the 16-byte padded model and a 4-byte revision, produced by
    // ReadDiskIdentity's NVMe rules.
    EXPECT_EQ(std::string(buffer.data() + 8, buffer.data() + 36), "NVMe    QEMU NVMe Ctrl  .0.4");
    // The serial number page is offered, and holds the translation's 20-byte field.
    ASSERT_EQ(disk.Run({0x12, 1, 0x00, 0, 255, 0}, buffer.span()).transferred, 7u);
    EXPECT_EQ(Bytes(buffer.data() + 3, buffer.data() + 7), (Bytes{3, 0x00, 0x80, 0xB0}));
    ASSERT_EQ(disk.Run({0x12, 1, 0x80, 0, 255, 0}, buffer.span()).transferred, 24u);
    EXPECT_EQ(buffer.data()[1], 0x80);
    // The serial page holds 20 bytes: the 12-character serial padded with 8 spaces. 4 + 20 = 24
    // bytes transferred.
    EXPECT_EQ(GetBe16(buffer.data() + 2), 20u);
    EXPECT_EQ(std::string(buffer.data() + 4, buffer.data() + 24), "kv-nvme-0001        ");
    // Cut to the allocation length like every reply.
    EXPECT_EQ(disk.Run({0x12, 1, 0x80, 0, 10, 0}, buffer.span()).transferred, 10u);
  }
  // Removing the devices tree leaves the dev/block link dangling, so no identity can be read.
  // INQUIRY falls back to the fixed names and page 0x80 is refused again.
  std::filesystem::remove_all(root + "/devices");
  {
    ImageDisk disk(loop.path(), root);
    ASSERT_EQ(disk.Run({0x12, 0, 0, 0, 36, 0}, buffer.span()).transferred, 36u);
    EXPECT_EQ(std::string(buffer.data() + 8, buffer.data() + 36), "LINUX   EMULATED DISK   1.0 ");
    ExpectSense(disk.Run({0x12, 1, 0x80, 0, 255, 0}, buffer.span()), 5, 0x24, 0);
  }
}

// ---- the request size rule ----

TEST(RequestSizeRule, LargestPageCountThatGivesAValidRequest) {
  for (std::uint32_t blockSize : {512u, 1024u, 2048u, 4096u, 8192u, 65536u}) {
    for (std::uint64_t maxTransfer :
         {std::uint64_t{4096}, std::uint64_t{8192}, std::uint64_t{65536}, std::uint64_t{512000},
          std::uint64_t{1} << 20, std::uint64_t{32} << 20, std::uint64_t{4} << 30}) {
      SCOPED_TRACE("block " + std::to_string(blockSize) + ", max " + std::to_string(maxTransfer));
      // Each valid page count p must give a request of p * 4096 - blockSize bytes that is
      // positive, a whole number of blocks, within maxTransfer, at most 65,535 blocks and at most
      // 0x7FFFFFFF.
      const std::uint32_t pages = platform::scsi::ChoosePhysicalPages(maxTransfer, blockSize);
      auto valid = [&](std::uint64_t p) {
        // The subtraction is done in signed arithmetic because p * 4096 can be smaller than a
        // large block size. p = 1 with 8192-byte blocks gives -4096, which must count as invalid.
        const std::int64_t transfer = static_cast<std::int64_t>(p * 4096) - blockSize;
        return transfer > 0 && transfer % blockSize == 0 &&
               static_cast<std::uint64_t>(transfer) <= maxTransfer &&
               transfer / blockSize <= 65535 && transfer <= 0x7FFFFFFF;
      };
      if (pages == 0) {
        // A result of 0 means no page count works, which is checked for 1 to 64 pages.
        for (std::uint64_t p = 1; p <= 64; ++p) EXPECT_FALSE(valid(p)) << p;
        continue;
      }
      EXPECT_TRUE(valid(pages));
      // Maximality is checked only over the next 64 page counts.
      for (std::uint64_t p = pages + 1; p <= pages + 64; ++p) EXPECT_FALSE(valid(p)) << p;
    }
  }
  // 256 * 4096 - 512 = 1,048,064 fits within 1 MiB, while 257 pages give 1,052,160, which exceeds
  // it.
  EXPECT_EQ(platform::scsi::ChoosePhysicalPages(std::uint64_t{1} << 20, 512), 256u);
  EXPECT_EQ(platform::scsi::ChoosePhysicalPages(65536, 512), 16u);
  // 17 * 4096 - 4096 = 65,536: exactly the limit, in 16 blocks.
  EXPECT_EQ(platform::scsi::ChoosePhysicalPages(65536, 4096), 17u);  // 16 blocks of 4096
  EXPECT_EQ(platform::scsi::ChoosePhysicalPages(4096, 4096), 2u);
  // One page leaves 0 bytes after a 4096-byte block, and two pages leave 4096, more than 2048, so
  // no count is valid.
  EXPECT_EQ(platform::scsi::ChoosePhysicalPages(2048, 4096), 0u);
}

TEST(EmulatedCapabilitiesRule, FollowsTheDeviceLimitWithinBounds) {
  struct Case {
    std::uint64_t deviceMax;
    std::uint32_t blockSize;
    std::uint32_t expectedMax;
  };
  // A limit of 0 (a file) gets 1 MiB. Larger limits are capped at 1 MiB and smaller ones raised to
  // 64 KiB, while 128 KiB passes through for both block sizes.
  const Case cases[] = {
      {0, 512, 1u << 20},            // a file
      {1280 * 1024, 512, 1u << 20},  // loop, virtio: capped
      {128 * 1024, 512, 128u << 10},
      {4 * 1024, 512, 64u << 10},  // a tiny limit: pread splits anyway
      {128 * 1024, 4096, 128u << 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.deviceMax) + "/" + std::to_string(c.blockSize));
    // The third argument comes back unchanged as the alignment mask.
    const auto caps = platform::EmulatedCapabilities(c.deviceMax, c.blockSize, 511);
    EXPECT_EQ(caps.MaximumTransferLength, c.expectedMax);
    EXPECT_EQ(caps.AlignmentMask, 511u);
    // The page count must leave room for one whole block within the limit, as in the request size
    // rule above.
    const std::int64_t transfer = std::int64_t{caps.MaximumPhysicalPages} * 4096 - c.blockSize;
    EXPECT_GT(transfer, 0);
    EXPECT_EQ(transfer % c.blockSize, 0);
    EXPECT_LE(transfer, c.expectedMax);
  }
}

}  // namespace
