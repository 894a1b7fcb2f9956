// The SG_IO target's parts that need no SCSI stack: the request header, the
// translation of what the kernel returns, the sysfs look-ups on a fake sysfs
// tree, and the data path (reserved buffer, direct I/O) on a scripted driver.
#include "sg_target.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_tree.h"
#include "program_runner.h"

namespace {

using faketree::Link;
using faketree::Put;

namespace fs = std::filesystem;
using namespace platform::sg;

// ---- the request header ----

TEST(SgIoHeader, DataInCommand) {
  // This is a READ(10) with a transfer length of 2 blocks in bytes 7..8, reading into a 1024-byte
  // buffer.
  const std::uint8_t cdb[10] = {0x28, 0, 0, 0, 0, 7, 0, 0, 2, 0};
  std::vector<std::uint8_t> data(1024);
  std::uint8_t sense[32];
  sg_io_hdr_t hdr;
  std::memset(&hdr, 0x5A, sizeof(hdr));  // nothing may be left from before
  BuildSgIoHeader(hdr, cdb, data, sense, sizeof(sense), 200000);
  EXPECT_EQ(hdr.interface_id, 'S');
  // A non-empty buffer gives a device-to-host transfer with no scatter list.
  EXPECT_EQ(hdr.dxfer_direction, SG_DXFER_FROM_DEV);
  EXPECT_EQ(hdr.cmd_len, 10);
  // cmdp, dxferp and sbp are compared as pointers: the header must point at the caller's own
  // arrays.
  EXPECT_EQ(hdr.cmdp, cdb);
  EXPECT_EQ(hdr.dxfer_len, 1024u);
  EXPECT_EQ(hdr.dxferp, data.data());
  EXPECT_EQ(hdr.iovec_count, 0);
  EXPECT_EQ(hdr.sbp, sense);
  EXPECT_EQ(hdr.mx_sb_len, 32);
  EXPECT_EQ(hdr.timeout, 200000u);
  EXPECT_EQ(hdr.flags, 0u);
}

TEST(SgIoHeader, NoDataCommandAndDefaultTimeout) {
  const std::uint8_t cdb[6] = {};
  std::uint8_t sense[32];
  sg_io_hdr_t hdr;
  // The data span is empty and the timeout is 0. The sense array has 32 bytes, but only 24 are
  // offered, so mx_sb_len must follow the length passed in.
  BuildSgIoHeader(hdr, cdb, {}, sense, 24, 0);
  EXPECT_EQ(hdr.dxfer_direction, SG_DXFER_NONE);
  EXPECT_EQ(hdr.dxfer_len, 0u);
  // With no data, the pointer is null as well as the length being zero.
  EXPECT_EQ(hdr.dxferp, nullptr);
  EXPECT_EQ(hdr.cmd_len, 6);
  EXPECT_EQ(hdr.mx_sb_len, 24);
  EXPECT_EQ(hdr.timeout, kDefaultTimeoutMs);  // never the driver's own default
}

// ---- what comes back ----

struct ReplyCase {
  // One table row: the ioctl's return value and errno, then the header fields the kernel fills in,
  // then the expected results.
  const char* name;
  int ioctlResult;
  int ioctlErrno;
  std::uint8_t status;
  std::uint8_t maskedStatus;
  std::uint16_t hostStatus;
  std::uint16_t driverStatus;
  // resid is signed, and a negative value must never add bytes to the transfer count.
  int resid;
  std::uint8_t sbLenWr;
  std::uint8_t mxSbLen;
  // expected
  int transportError;
  std::uint8_t resultStatus;
  std::uint32_t transferred;
  std::uint8_t senseLength;
};

TEST(SgIoTranslation, HeaderResultsToCommandResults) {
  // transferred is dxfer_len (4096) minus resid, kept within 0..4096: a resid of 512 gives 3584,
  // 5000 gives 0, and -8 gives 4096. A CHECK CONDITION row reports 0 whatever resid says. A status
  // of 0 with masked_status 1 still yields 2, the masked value shifted left by one. A driver
  // status of 0x28 acts like 0x08.
  const ReplyCase cases[] = {
      {"good, full transfer", 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 4096, 0},
      {"good, short transfer", 0, 0, 0, 0, 0, 0, 512, 0, 32, 0, 0, 3584, 0},
      {"resid above the length", 0, 0, 0, 0, 0, 0, 5000, 0, 32, 0, 0, 0, 0},
      {"negative resid", 0, 0, 0, 0, 0, 0, -8, 0, 32, 0, 0, 4096, 0},
      {"check condition with sense", 0, 0, 2, 1, 0, 0x08, 4096, 18, 32, 0, 2, 0, 18},
      // QEMU's disks report no residual, not even for a refused command.
      {"check condition, no residual reported", 0, 0, 2, 1, 0, 0x08, 0, 18, 32, 0, 2, 0, 18},
      {"check condition without sense or residual", 0, 0, 2, 1, 0, 0, 0, 0, 32, 0, 2, 0, 0},
      {"sense with a suggestion nibble", 0, 0, 2, 1, 0, 0x28, 4096, 18, 32, 0, 2, 0, 18},
      {"sense cut to the sense buffer", 0, 0, 2, 1, 0, 0x08, 4096, 32, 24, 0, 2, 0, 24},
      {"only the masked status", 0, 0, 0, 1, 0, 0x08, 4096, 18, 32, 0, 2, 0, 18},
      {"busy status", 0, 0, 0x08, 0x04, 0, 0, 4096, 0, 32, 0, 0x08, 0, 0},
      {"buffer smaller than the transfer", 0, 0, 0, 0, 0x07, 0, 0, 0, 32, EIO, 0, 4096, 0},
      {"no connection", 0, 0, 0, 0, 0x01, 0, 4096, 0, 32, ENXIO, 0, 0, 0},
      {"bus busy", 0, 0, 0, 0, 0x02, 0, 4096, 0, 32, EBUSY, 0, 0, 0},
      {"host timeout", 0, 0, 0, 0, 0x03, 0, 4096, 0, 32, ETIMEDOUT, 0, 0, 0},
      {"bad target", 0, 0, 0, 0, 0x04, 0, 4096, 0, 32, ENXIO, 0, 0, 0},
      {"reset", 0, 0, 0, 0, 0x08, 0, 4096, 0, 32, EIO, 0, 0, 0},
      {"unknown host status", 0, 0, 0, 0, 0x0B, 0, 4096, 0, 32, EIO, 0, 0, 0},
      {"driver timeout", 0, 0, 0, 0, 0, 0x06, 4096, 0, 32, ETIMEDOUT, 0, 0, 0},
      {"driver error", 0, 0, 0, 0, 0, 0x04, 4096, 0, 32, EIO, 0, 0, 0},
      {"ioctl refused", -1, EPERM, 0, 0, 0, 0, 0, 0, 32, EPERM, 0, 0, 0},
      {"transfer above the device limit", -1, EIO, 0, 0, 0, 0, 0, 0, 32, EIO, 0, 0, 0},
      {"ioctl failed without errno", -1, 0, 0, 0, 0, 0, 0, 0, 32, EIO, 0, 0, 0},
  };
  // Each row starts from a zeroed header with dxfer_len 4096 and a sense buffer of distinct bytes
  // from 0x70. The copied sense can then be matched exactly, and bytes past senseLength must come
  // back zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sg_io_hdr_t hdr{};
    std::uint8_t sense[32];
    for (int i = 0; i < 32; ++i) sense[i] = static_cast<std::uint8_t>(0x70 + i);
    hdr.dxfer_len = 4096;
    hdr.mx_sb_len = c.mxSbLen;
    hdr.status = c.status;
    hdr.masked_status = c.maskedStatus;
    hdr.host_status = c.hostStatus;
    hdr.driver_status = c.driverStatus;
    hdr.resid = c.resid;
    hdr.sb_len_wr = c.sbLenWr;
    // The ioctl's result and errno are passed apart from the header. A failed ioctl passes its
    // errno on, or EIO when errno is 0. Sense length is the smaller of sb_len_wr and mx_sb_len, so
    // 32 against 24 gives 24.
    const auto r = TranslateSgIoResult(c.ioctlResult, c.ioctlErrno, hdr, sense);
    EXPECT_EQ(r.transportError, c.transportError);
    EXPECT_EQ(r.status, c.resultStatus);
    EXPECT_EQ(r.transferred, c.transferred);
    EXPECT_EQ(r.senseLength, c.senseLength);
    for (int i = 0; i < r.senseLength; ++i) EXPECT_EQ(r.sense[i], sense[i]) << i;
    for (std::size_t i = r.senseLength; i < sizeof(r.sense); ++i) EXPECT_EQ(r.sense[i], 0) << i;
  }
}

TEST(SgIoTranslation, ARecoveredErrorWithoutResidualKeepsItsData) {
  // Fixed and descriptor format sense data with the sense key RECOVERED ERROR.
  const std::vector<std::uint8_t> fixed = {0x70, 0, 0x01, 0,    0, 0, 0, 10, 0,
                                           0,    0, 0,    0x17, 0, 0, 0, 0,  0};
  const std::vector<std::uint8_t> descriptor = {0x72, 0x01, 0x17, 0, 0, 0, 0, 0};
  // Sense key 0x05 is the contrast case: with resid 0, its data counts as not transferred.
  const std::vector<std::uint8_t> illegal = {0x70, 0, 0x05, 0,    0, 0, 0, 10, 0,
                                             0,    0, 0,    0x20, 0, 0, 0, 0,  0};
  const struct {
    const char* name;
    const std::vector<std::uint8_t>* sense;
    std::uint32_t transferred;
  } cases[] = {{"fixed, recovered", &fixed, 4096},
               {"descriptor, recovered", &descriptor, 4096},
               {"fixed, illegal request", &illegal, 0}};
  // With CHECK CONDITION and resid 0, the 4096 bytes count as transferred only for the recovered
  // key. That key sits in byte 2 of fixed format or byte 1 of descriptor format.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> sense = *c.sense;
    sg_io_hdr_t hdr{};
    hdr.dxfer_len = 4096;
    hdr.mx_sb_len = 32;
    hdr.status = 2;
    hdr.masked_status = 1;
    hdr.driver_status = 0x08;
    hdr.resid = 0;
    hdr.sb_len_wr = static_cast<unsigned char>(sense.size());
    const auto r = TranslateSgIoResult(0, 0, hdr, sense.data());
    EXPECT_EQ(r.transportError, 0);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.transferred, c.transferred);
    EXPECT_EQ(r.senseLength, sense.size());
  }
}

TEST(SgAddress, FromTheIdlunWord) {
  const auto a = AddressFromIdlun(0x02030105u);  // host 2, channel 3, lun 1, id 5
  // The channel byte becomes pathId and the id byte becomes targetId. The host byte is not part of
  // what is checked.
  EXPECT_EQ(a.pathId, 3);
  EXPECT_EQ(a.targetId, 5);
  EXPECT_EQ(a.lun, 1);
}

TEST(SgSysfs, ParseHctl) {
  // Only four colon-separated decimal fields parse. A missing field, a trailing non-digit, a bare
  // name or an empty string gives an empty result.
  EXPECT_EQ(ParseHctl("0:0:1:0"), (Hctl{0, 0, 1, 0}));
  EXPECT_EQ(ParseHctl("12:3:45:6"), (Hctl{12, 3, 45, 6}));
  EXPECT_FALSE(ParseHctl("0:0:1"));
  EXPECT_FALSE(ParseHctl("0:0:1:0x"));
  EXPECT_FALSE(ParseHctl("host0"));
  EXPECT_FALSE(ParseHctl(""));
}

// ---- a fake sysfs ----

std::vector<std::uint8_t> Inquiry(std::uint8_t type, const std::string& product,
                                  std::size_t size = 36) {
  // This builds a standard inquiry record of size bytes: type in byte 0, version 5 in byte 2, and
  // additional length size - 5 in byte 4 (31 for 36 bytes). A fixed 8-byte vendor goes at 8 and
  // the space-padded product at 16..31. Fields past size are dropped, so 20 bytes keep only 4
  // product bytes.
  std::vector<std::uint8_t> data(size, 0);
  data[0] = type;
  data[2] = 5;
  if (size > 4) data[4] = static_cast<std::uint8_t>(size - 5);
  for (std::size_t i = 0; i < 8 && 8 + i < size; ++i)
    data[8 + i] = static_cast<std::uint8_t>("QEMU    "[i]);
  for (std::size_t i = 0; i < 16 && 16 + i < size; ++i)
    data[16 + i] = static_cast<std::uint8_t>(i < product.size() ? product[i] : ' ');
  return data;
}

class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tree lives in a temporary directory. host0 holds a claimed disk with queue depth 128, a
    // claimed tape, an unclaimed CD-ROM on channel 1 with a 20-byte attribute, and a device
    // without inquiry data. host1 holds one more disk under a different host directory.
    root_ = dir_.File("sys");
    host0_ = root_ + "/devices/pci0/virtio1/host0";
    disk_ = Device("0:0:0:0", host0_, Inquiry(0x00, "QEMU HARDDISK"), 128, true);
    tape_ = Device("0:0:1:0", host0_, Inquiry(0x01, "QEMU TAPE"), 1, true);
    cdrom_ =
        Device("0:1:2:0", host0_, Inquiry(0x05, "QEMU CD-ROM", 20), 1, false);  // a short attribute
    Device("0:0:3:0", host0_, {}, 1, false);  // no inquiry attribute
    Device("1:0:0:0", root_ + "/devices/pci0/virtio2/host1", Inquiry(0x00, "OTHER HOST"), 1, true);

    // The disk's block device gets queue limits, a removable flag, partition sda1 and a device
    // link back to the SCSI device.
    const std::string sda = disk_ + "/block/sda";
    Put(sda + "/queue/max_hw_sectors_kb", "32767\n");
    Put(sda + "/queue/max_sectors_kb", "1280\n");
    Put(sda + "/queue/max_segments", "126\n");
    Put(sda + "/queue/dma_alignment", "3\n");
    Put(sda + "/queue/logical_block_size", "512\n");
    Put(sda + "/removable", "0\n");
    Put(sda + "/sda1/partition", "1\n");
    Link(sda + "/device", disk_);

    // sg0 and sg1 link to the disk and the tape and name scsi_generic as their subsystem. mem/null
    // is a character device outside SCSI, used for the negative cases.
    fs::create_directories(root_ + "/class/scsi_generic");
    fs::create_directories(root_ + "/class/mem");
    const std::string sg0 = disk_ + "/scsi_generic/sg0";
    const std::string sg1 = tape_ + "/scsi_generic/sg1";
    for (const auto& [sg, dev] : {std::pair{sg0, disk_}, std::pair{sg1, tape_}}) {
      fs::create_directories(sg);
      Link(sg + "/subsystem", root_ + "/class/scsi_generic");
      Link(sg + "/device", dev);
    }
    const std::string null = root_ + "/devices/virtual/mem/null";
    fs::create_directories(null);
    Link(null + "/subsystem", root_ + "/class/mem");

    // dev/block and dev/char map major:minor names to device directories. The look-ups under test
    // resolve a dev_t this way.
    fs::create_directories(root_ + "/dev/block");
    fs::create_directories(root_ + "/dev/char");
    Link(root_ + "/dev/block/8:0", sda);
    Link(root_ + "/dev/block/8:1", sda + "/sda1");
    Link(root_ + "/dev/char/21:0", sg0);
    Link(root_ + "/dev/char/21:1", sg1);
    Link(root_ + "/dev/char/1:3", null);
  }

  // A SCSI device directory, listed in class/scsi_device.
  std::string Device(const std::string& hctl, const std::string& host,
                     const std::vector<std::uint8_t>& inquiry, int queueDepth, bool claimed) {
    // The directory sits under a target directory named after the first three fields: "0:0:1:0"
    // goes to host0/target0:0:1/0:0:1:0.
    const std::string dir = host + "/target" + hctl.substr(0, hctl.rfind(':')) + "/" + hctl;
    fs::create_directories(dir);
    if (!inquiry.empty()) Put(dir + "/inquiry", std::string(inquiry.begin(), inquiry.end()));
    Put(dir + "/queue_depth", std::to_string(queueDepth) + "\n");
    // A claimed device links to the sd driver directory, and an unclaimed one has no driver link.
    if (claimed) {
      fs::create_directories(root_ + "/bus/scsi/drivers/sd");
      Link(dir + "/driver", root_ + "/bus/scsi/drivers/sd");
    }
    // Every device gets a class/scsi_device entry, so listing that class finds all five.
    Link(root_ + "/class/scsi_device/" + hctl + "/device", dir);
    return dir;
  }

  // The directory is removed with the test. root_ is its "sys" subdirectory.
  testsupport::TempDir dir_;
  std::string root_, host0_, disk_, tape_, cdrom_;
};

TEST_F(FakeSysfs, ScsiDeviceOfBlockPartitionAndSgDevices) {
  // Results are resolved paths, so the expected values are canonicalised through the links as
  // well.
  const std::string disk = fs::canonical(disk_).string();
  // 8:0 resolves through dev/block to sda, whose device link leads to the disk.
  EXPECT_EQ(ScsiDeviceDir(root_, true, makedev(8, 0)), disk);
  EXPECT_EQ(ScsiDeviceDir(root_, true, makedev(8, 1)), disk);  // a partition's disk
  EXPECT_EQ(ScsiDeviceDir(root_, false, makedev(21, 0)), disk);
  EXPECT_EQ(ScsiDeviceDir(root_, false, makedev(21, 1)), fs::canonical(tape_).string());
  EXPECT_EQ(ScsiDeviceDir(root_, true, makedev(8, 16)), "");  // no such device
  EXPECT_EQ(ScsiDeviceDir(root_, false, makedev(1, 3)), "");  // not SCSI
}

TEST_F(FakeSysfs, SgDevicesAndTheirBlockDevices) {
  // This is true for the sg character devices only: 1:3 belongs to mem, and 21:9 has no dev/char
  // entry at all.
  EXPECT_TRUE(IsScsiGeneric(root_, makedev(21, 0)));
  EXPECT_TRUE(IsScsiGeneric(root_, makedev(21, 1)));
  EXPECT_FALSE(IsScsiGeneric(root_, makedev(1, 3)));
  EXPECT_FALSE(IsScsiGeneric(root_, makedev(21, 9)));
  // sg0's device has a block directory naming sda; the tape's device has none.
  EXPECT_EQ(ScsiGenericBlockName(root_, makedev(21, 0)), "sda");
  EXPECT_EQ(ScsiGenericBlockName(root_, makedev(21, 1)), "");  // a tape: no block device
}

TEST_F(FakeSysfs, CapabilitiesFromTheQueueLimits) {
  // Queue depth comes from the SCSI device. Block size and queue limits come from the block device
  // found through the dev link.
  const auto limits = ReadSgLimits(disk_, root_ + "/dev/block/8:0", false);
  EXPECT_EQ(limits.queueDepth, 128u);
  EXPECT_EQ(limits.blockSize, 512u);
  const auto caps = SgCapabilities(limits);
  // The transfer limit is max_sectors_kb (1280), not max_hw_sectors_kb (32767). dma_alignment 3
  // becomes the mask, and a depth of 128 turns on tagged queuing.
  EXPECT_EQ(caps.MaximumTransferLength, 1280u * 1024);
  EXPECT_EQ(caps.AlignmentMask, 3u);
  EXPECT_EQ(caps.TaggedQueuing, 1);
  // 126 segments: an unaligned buffer of the request spans at most 126 pages.
  const std::int64_t transfer = std::int64_t{caps.MaximumPhysicalPages} * 4096 - 512;
  // 125 × 4096 - 512 = 511488. From any start offset it spans at most 511488 + 4095 = 515583 bytes
  // of pages, which is within 126 × 4096 = 516096.
  EXPECT_EQ(caps.MaximumPhysicalPages, 125u);
  EXPECT_LE(transfer + 4095, 126 * 4096);

  // A partition reads its disk's queue.
  EXPECT_EQ(ReadSgLimits(disk_, root_ + "/dev/block/8:1", false).queue.maxSegments, 126u);

  // The tape: no block device, queue depth 1.
  const auto tape = SgCapabilities(ReadSgLimits(tape_, "", true));
  // A depth of 1 turns tagged queuing off. With no block device to read, the tape's transfer limit
  // is 512 KiB.
  EXPECT_EQ(tape.TaggedQueuing, 0);
  EXPECT_EQ(tape.MaximumTransferLength, 512u * 1024);
  EXPECT_GT(tape.MaximumPhysicalPages, 1u);
}

TEST(SgCapabilitiesRule, TheThreadsRequestIsAlwaysAccepted) {
  struct Case {
    std::uint64_t hwKb, softKb, segments;
    std::uint32_t block;
    bool throughSg;
  };
  // Each row gives the hardware and soft KiB limits, the segment count, the block size, and
  // whether commands go through sg. For {64, 64, 2, 512}, two segments allow transfer + 4095 ≤
  // 8192, so only 1 page fits, giving 4096 - 512 = 3584 bytes.
  const Case cases[] = {
      {32767, 1280, 126, 512, false},    {32767, 1280, 126, 512, true},
      {512, 512, 2048, 512, false},      {32767, 32767, 4096, 512, true},
      {120, 120, 128, 4096, false},      {64, 64, 2, 512, false},
      {32767, 32767, 65535, 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.hwKb) + "/" + std::to_string(c.softKb) + "/" +
                 std::to_string(c.segments) + "/" + std::to_string(c.block));
    SgLimits limits;
    limits.queue.maxHwSectorsKb = c.hwKb;
    limits.queue.maxSectorsKb = c.softKb;
    limits.queue.maxSegments = c.segments;
    limits.blockSize = c.block;
    limits.throughSg = c.throughSg;
    // The transfer is MaximumPhysicalPages pages minus one block, the largest request of whole
    // blocks that such a buffer can carry.
    const auto caps = SgCapabilities(limits);
    const std::int64_t transfer = std::int64_t{caps.MaximumPhysicalPages} * 4096 - c.block;
    ASSERT_GT(transfer, 0);
    EXPECT_EQ(transfer % c.block, 0);
    EXPECT_LE(transfer, std::int64_t(c.hwKb * 1024));  // SG_IO refuses more with EIO
    EXPECT_LE(transfer + 4095,
              std::int64_t(std::max<std::uint64_t>(c.segments, 2) * 4096));  // pages it spans
    // The block count must fit 16 bits (at most 65535 blocks), and through sg the transfer stays
    // below 8 MiB.
    EXPECT_LE(transfer / c.block, 65535);
    if (c.throughSg) {
      EXPECT_LT(transfer, 8 << 20);
    }
  }
}

// Reads the little-endian 32-bit field at byte offset at.
std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return scsi::GetLe32(b.data() + at);
}

// One unit as read back from a list: its address, device type, claimed flag and data length field.
struct ListedDevice {
  unsigned bus, target, lun;
  std::uint8_t type;
  bool claimed;
  std::uint32_t length;
};

// Walks an inquiry data list the way its reader does, with bounds checks.
std::vector<ListedDevice> Walk(const std::vector<std::uint8_t>& list, std::uint32_t size) {
  std::vector<ListedDevice> devices;
  const unsigned buses = list[0];
  for (unsigned bus = 0; bus < buses; ++bus) {
    // A bus's first unit is at +4 in its 8-byte record, and the records start at offset 4.
    std::uint32_t at = Le32(list, 4 + 8 * bus + 4);
    int guard = 0;
    // An offset of 0 ends a chain. The guard stops after 63 units, so a chain that loops cannot
    // hang the test.
    while (at != 0 && ++guard < 64) {
      // Each unit needs its 12-byte header and 36 inquiry bytes inside the reported size.
      EXPECT_LE(at + 12 + 36, size);
      if (at + 12 + 36 > size) break;
      devices.push_back(
          {bus, list[at + 1], list[at + 2], list[at + 12], list[at + 3] != 0, Le32(list, at + 4)});
      EXPECT_EQ(list[at], bus);
      at = Le32(list, at + 8);
    }
  }
  return devices;
}

TEST_F(FakeSysfs, InquiryListHoldsTheDevicesOfTheSameHost) {
  std::vector<std::uint8_t> list(2048, 0xEE);
  std::uint32_t size = 0;
  // Asking for 0:0:0:0 lists every device on host 0 that has inquiry data, and size receives the
  // number of bytes used.
  ASSERT_EQ(BuildSgInquiryList(root_, Hctl{0, 0, 0, 0}, {}, list, size), 0);
  ASSERT_LE(size, 2048u);
  EXPECT_EQ(list[0], 2);  // channels 0 and 1
  EXPECT_EQ(list[4], 2);  // two units on channel 0
  // Bus 1's record starts at 4 + 8 = 12, and its only unit is the CD-ROM.
  EXPECT_EQ(list[12], 1);
  const auto devices = Walk(list, size);
  ASSERT_EQ(devices.size(), 3u);  // not the device without inquiry data, not host 1
  EXPECT_EQ(devices[0].target, 0u);
  EXPECT_EQ(devices[0].type, 0x00);
  EXPECT_TRUE(devices[0].claimed);
  EXPECT_EQ(devices[1].target, 1u);
  EXPECT_EQ(devices[1].type, 0x01);
  EXPECT_EQ(devices[2].bus, 1u);
  EXPECT_EQ(devices[2].target, 2u);
  EXPECT_EQ(devices[2].type, 0x05);
  EXPECT_FALSE(devices[2].claimed);
  EXPECT_EQ(devices[2].length, 36u);  // a short attribute is padded to the standard size
}

TEST_F(FakeSysfs, InquiryListFallsBackToTheDevicesOwnInquiry) {
  std::vector<std::uint8_t> list(2048);
  std::uint32_t size = 0;
  // The device without an inquiry attribute is listed with what INQUIRY returned.
  const auto own = Inquiry(0x00, "ASKED DIRECTLY");
  // With target 3 now given data, it is listed after targets 0 and 1 on bus 0, at index 2 of the 4
  // units.
  ASSERT_EQ(BuildSgInquiryList(root_, Hctl{0, 0, 3, 0}, own, list, size), 0);
  auto devices = Walk(list, size);
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[2].target, 3u);
  // Without it, there is nothing to report for the device itself.
  EXPECT_EQ(BuildSgInquiryList(root_, Hctl{0, 0, 3, 0}, {}, list, size), EIO);
  // No sysfs at all: the device alone.
  ASSERT_EQ(BuildSgInquiryList(dir_.File("none"), Hctl{2, 0, 5, 1}, own, list, size), 0);
  // With nothing under that root, the only unit is built from the Hctl given and from own.
  devices = Walk(list, size);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].target, 5u);
  EXPECT_EQ(devices[0].lun, 1u);
}

TEST_F(FakeSysfs, InquiryListThatDoesNotFitShrinksToTheDeviceItself) {
  // 100 bytes cannot hold three units. One bus record needs 4 + 8 bytes and each unit 12 + 36, so
  // only the tape that was asked for fits, in 60 bytes.
  std::vector<std::uint8_t> list(100);
  std::uint32_t size = 0;
  ASSERT_EQ(BuildSgInquiryList(root_, Hctl{0, 0, 1, 0}, {}, list, size), 0);
  const auto devices = Walk(list, size);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].target, 1u);
  EXPECT_EQ(devices[0].type, 0x01);
  // 40 bytes are fewer than those 60, so even the device on its own fails with ENOSPC.
  std::vector<std::uint8_t> tiny(40);
  EXPECT_EQ(BuildSgInquiryList(root_, Hctl{0, 0, 1, 0}, {}, tiny, size), ENOSPC);
}

// ---- the data path, against a scripted sg driver ----

// The sg driver as the data path sees it: a reserved buffer per descriptor
// (32 KiB at first), direct I/O done or copied, and failures on demand. It
// notes every call in a line such as "G S1035776 G I1035776d" (G: the
// reserved size asked, S: set to, I: SG_IO of a length, d: direct I/O asked).
class ScriptedSgDriver final : public SgIoctls {
 public:
  // The reserved buffer size the driver reports, starting at 32 KiB.
  int reserve = 32768;
  int mostGranted = 1 << 30;    // memory or max_sectors: the kernel grants at most this
  bool copiesDirectIo = false;  // allow_dio switched off in the meantime
  int mapError = 0;             // SG_IO with direct I/O fails with this
  int commandError = 0;         // every SG_IO fails with this
  int setError = 0;
  int getError = 0;
  // The calls in order, separated by spaces, compared whole with each case's expected trace.
  std::string trace;

  // The call is noted before any failure, so failed attempts appear in the trace too.
  int SgIo(sg_io_hdr_t& hdr) override {
    const bool direct = (hdr.flags & SG_FLAG_DIRECT_IO) != 0;
    Note("I" + std::to_string(hdr.dxfer_len) + (direct ? "d" : ""));
    if (commandError != 0) return commandError;
    if (direct && mapError != 0) return mapError;
    // The drive's data, whichever way it travels.
    if (hdr.dxfer_len != 0) std::memset(hdr.dxferp, 0xA5, hdr.dxfer_len);
    // Direct I/O is reported as done only when it was asked for and not turned into a copy.
    hdr.info = direct && !copiesDirectIo ? SG_INFO_DIRECT_IO : SG_INFO_INDIRECT_IO;
    return 0;
  }
  int SetReservedSize(int bytes) override {
    Note("S" + std::to_string(bytes));
    if (setError != 0) return setError;
    // The grant is capped by mostGranted, so a later GetReservedSize can report less than was
    // asked.
    reserve = std::min(bytes, mostGranted);
    return 0;
  }
  int GetReservedSize(int& bytes) override {
    Note("G");
    if (getError != 0) return getError;
    bytes = reserve;
    return 0;
  }

 private:
  void Note(const std::string& call) { trace += (trace.empty() ? "" : " ") + call; }
};

// The threads' request with QEMU's limits: 253 pages x 4096 - 512 bytes.
constexpr std::size_t kRequest = 1035776;

struct DataPathCase {
  const char* name;
  bool throughSg;
  bool directIoAllowed;
  std::uint32_t alignmentMask;
  std::size_t offset;  // of the buffer from a page boundary
  std::size_t length;
  // Optional setup run on the driver before the path is made; nullptr leaves the defaults.
  void (*script)(ScriptedSgDriver&);
  const char* trace;  // of two commands of `length` bytes
};

// With throughSg off, no reserve calls are made. Otherwise the reserve is read once (G). It is
// grown and read back (S, G) only when the transfer exceeds it and direct I/O cannot be used.
// Across both commands the reserve is set at most once.
TEST(SgDataPath, ReservedBufferOrDirectIoForTransfersBeyondTheReserve) {
  // In the "copies" row, the first direct attempt reports a copy, so the reserve grows before the
  // second command, which goes without direct I/O. In the "cannot map" row, the failed direct
  // attempt is retried at once without it, and the reserve grows afterwards.
  const DataPathCase cases[] = {
      {"block device: SG_IO maps the pages itself", false, true, 3, 0, kRequest, nullptr,
       "I1035776 I1035776"},
      {"no direct I/O: the reserve grows once", true, false, 3, 0, kRequest, nullptr,
       "G S1035776 G I1035776 I1035776"},
      {"direct I/O", true, true, 3, 16, kRequest, nullptr, "G I1035776d I1035776d"},
      {"buffer off the alignment", true, true, 511, 16, kRequest, nullptr,
       "G S1035776 G I1035776 I1035776"},
      {"length off the alignment", true, true, 3, 0, kRequest + 2, nullptr,
       "G S1035778 G I1035778 I1035778"},
      {"small transfers fit the reserve", true, true, 3, 0, 4096, nullptr, "G I4096 I4096"},
      {"the kernel copies after all", true, true, 3, 0, kRequest,
       [](ScriptedSgDriver& d) { d.copiesDirectIo = true; }, "G I1035776d S1035776 G I1035776"},
      {"the kernel cannot map the buffer", true, true, 3, 0, kRequest,
       [](ScriptedSgDriver& d) { d.mapError = EINVAL; },
       "G I1035776d I1035776 S1035776 G I1035776"},
      {"a smaller reserve granted is not asked for again", true, false, 3, 0, kRequest,
       [](ScriptedSgDriver& d) { d.mostGranted = 524288; }, "G S1035776 G I1035776 I1035776"},
      {"a reserve that cannot change is not asked for again", true, false, 3, 0, kRequest,
       [](ScriptedSgDriver& d) { d.setError = EBUSY; }, "G S1035776 I1035776 I1035776"},
      {"an unknown reserve", true, false, 3, 0, kRequest,
       [](ScriptedSgDriver& d) { d.getError = ENOTTY; }, "G S1035776 G I1035776 I1035776"},
      {"an unknown reserve is not shrunk", true, false, 3, 0, 4096,
       [](ScriptedSgDriver& d) { d.getError = ENOTTY; }, "G I4096 I4096"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSgDriver driver;
    if (c.script != nullptr) c.script(driver);
    SgDataPath path(driver, {c.throughSg, c.directIoAllowed, c.alignmentMask});
    // The 8 KiB extra lets the base be rounded up to the next 4096 boundary and still hold offset
    // plus length.
    std::vector<std::uint8_t> memory(c.length + 8192);
    auto page = (reinterpret_cast<std::uintptr_t>(memory.data()) + 4095) & ~std::uintptr_t{4095};
    std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(page) + c.offset, c.length);
    // The transfer length is 0x07E7 = 2023 blocks, and 2023 × 512 = kRequest. The 4096-byte rows
    // show that dxfer_len follows the buffer's length, not this field.
    const std::uint8_t read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0x07, 0xE7, 0};
    for (int i = 0; i < 2; ++i) {
      // Zeroing the buffer before each command makes the 0xA5 count prove that this command's data
      // arrived.
      std::fill(buffer.begin(), buffer.end(), 0);
      const platform::ScsiCommandResult r = path.Execute(read10, buffer, 30000);
      EXPECT_EQ(r.transportError, 0);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.transferred, c.length);
      EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xA5), std::ptrdiff_t(c.length));
    }
    EXPECT_EQ(driver.trace, c.trace);
  }
}

TEST(SgDataPath, AFailureWithDirectIoIsTheFailureWithoutIt) {
  ScriptedSgDriver driver;
  driver.commandError = ENXIO;  // the device went away
  // The path goes through sg with direct I/O allowed and mask 3. kRequest fits that alignment, so
  // direct I/O is tried first.
  SgDataPath path(driver, {true, true, 3});
  std::vector<std::uint8_t> buffer(kRequest);
  const std::uint8_t read10[10] = {0x28};
  for (int i = 0; i < 2; ++i) {
    const platform::ScsiCommandResult r = path.Execute(read10, buffer, 30000);
    EXPECT_EQ(r.transportError, ENXIO);
    // Each failed direct attempt is retried once without it, and the error from that retry is the
    // one reported.
    EXPECT_EQ(r.transferred, 0u);
  }
  // Not the fault of direct I/O: it is still asked for.
  EXPECT_EQ(driver.trace, "G I1035776d I1035776 I1035776d I1035776");
}

TEST(SgDataPath, CommandsWithoutDataOrWithABadCdb) {
  ScriptedSgDriver driver;
  SgDataPath path(driver, {true, true, 3});
  const std::uint8_t unitReady[6] = {};
  // A command without data makes a single SG_IO call and no reserve look-up.
  EXPECT_EQ(path.Execute(unitReady, {}, 0).transportError, 0);
  // A 17-byte CDB and an empty CDB are refused with EINVAL before the driver is called. The trace
  // holds only the first command's I0.
  const std::uint8_t tooLong[17] = {0x28};
  std::vector<std::uint8_t> buffer(kRequest);
  EXPECT_EQ(path.Execute(tooLong, buffer, 0).transportError, EINVAL);
  EXPECT_EQ(path.Execute({}, buffer, 0).transportError, EINVAL);
  EXPECT_EQ(driver.trace, "I0");
}

TEST(SgDataPath, DirectIoFitsTheAlignment) {
  // Page-aligned storage, so each offset is an exact alignment.
  alignas(4096) static std::uint8_t page[8192];
  const struct {
    std::size_t offset, length;
    std::uint32_t mask;
    bool fits;
  } cases[] = {
      {0, 4096, 511, true}, {512, 1024, 511, true}, {4, 1024, 511, false}, {0, 1000, 511, false},
      {4, 1028, 3, true},   {2, 1028, 3, false},    {1, 3, 0, true},       {0, 0, 3, false},
  };
  // A case fits when the address and the length are multiples of mask + 1 and the length is
  // nonzero. {4, 1028, 3} passes, {2, 1028, 3} fails on the address, {0, 1000, 511} fails on the
  // length, and {0, 0, 3} fails for zero length. Mask 0 accepts {1, 3}.
  for (const auto& c : cases) {
    EXPECT_EQ(DirectIoFits(page + c.offset, c.length, c.mask), c.fits)
        << c.offset << " " << c.length << " " << c.mask;
  }
  // A null buffer is rejected even though its address of 0 and its length are both aligned.
  EXPECT_FALSE(DirectIoFits(nullptr, 4096, 3));
}

TEST(SgDataPath, AllowDioFromProcOrTheModuleParameter) {
  const struct {
    const char* name;
    const char* proc;  // nullptr: no file
    const char* module;
    bool allowed;
  } cases[] = {
      {"proc on", "1\n", "0\n", true},
      {"proc off", "0\n", "1\n", false},
      {"module parameter on", nullptr, "1\n", true},
      {"module parameter off", nullptr, "0\n", false},
      {"neither", nullptr, nullptr, false},
      {"not a number", "yes\n", nullptr, false},
  };
  // The proc file decides when it exists, even against the module parameter; otherwise the module
  // parameter decides. With neither file, or with text that is not a number, direct I/O counts as
  // off.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh temporary tree, so files from one row never reach the next.
    testsupport::TempDir dir;
    const std::string proc = dir.File("proc"), sys = dir.File("sys");
    auto put = [](const std::string& path, const char* text) {
      // nullptr means the file is not created at all.
      if (text == nullptr) return;
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path) << text;
    };
    put(proc + "/scsi/sg/allow_dio", c.proc);
    put(sys + "/module/sg/parameters/allow_dio", c.module);
    EXPECT_EQ(SgDirectIoAllowed(sys, proc), c.allowed);
  }
}

}  // namespace
