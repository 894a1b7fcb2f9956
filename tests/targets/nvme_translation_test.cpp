// The NVMe translation: Identify data into disk facts and the adapter
// report, completion statuses into SCSI sense, the commands the target may
// send, and which nodes are a namespace's.
#include "nvme_translation.h"

#include <gtest/gtest.h>
#include <linux/nvme_ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fake_tree.h"
#include "nvme_target.h"
#include "test_kit.h"

namespace {

namespace nvme = platform::nvme;
using Bytes = std::vector<std::uint8_t>;

void PutText(Bytes& d, std::size_t at, std::size_t width, const std::string& text) {
  std::memset(d.data() + at, ' ', width);
  std::memcpy(d.data() + at, text.data(), std::min(width, text.size()));
}

Bytes Controller(const std::string& serial, const std::string& model, const std::string& firmware,
                 std::uint8_t mdts) {
  Bytes d(4096, 0);
  PutText(d, 4, 20, serial);
  PutText(d, 24, 40, model);
  PutText(d, 64, 8, firmware);
  d[77] = mdts;
  return d;
}

struct Format {
  std::uint16_t metadata;
  std::uint8_t lbads;
};

Bytes Namespace(std::uint64_t blocks, std::uint8_t flbas, const std::vector<Format>& formats) {
  Bytes d(4096, 0);
  for (int i = 0; i < 8; ++i) d[i] = static_cast<std::uint8_t>(blocks >> (8 * i));
  d[25] = static_cast<std::uint8_t>(formats.size() - 1);
  d[26] = flbas;
  for (std::size_t i = 0; i < formats.size(); ++i) {
    d[128 + 4 * i] = static_cast<std::uint8_t>(formats[i].metadata);
    d[129 + 4 * i] = static_cast<std::uint8_t>(formats[i].metadata >> 8);
    d[130 + 4 * i] = formats[i].lbads;
  }
  return d;
}

TEST(NvmeIdentify, ControllerFieldsAndAShortReply) {
  const Bytes d = Controller("KV-NVME-0042", "QEMU NVMe Ctrl", "8.0.0", 7);
  const auto c = nvme::ParseIdentifyController(d);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->serial, "KV-NVME-0042        ");
  EXPECT_EQ(c->model, "QEMU NVMe Ctrl" + std::string(26, ' '));
  EXPECT_EQ(c->firmware, "8.0.0   ");
  EXPECT_EQ(c->mdts, 7);
  EXPECT_TRUE(nvme::ParseIdentifyController(std::span(d).first(78)));
  EXPECT_FALSE(nvme::ParseIdentifyController(std::span(d).first(77)));
  EXPECT_FALSE(nvme::ParseIdentifyController({}));
}

TEST(NvmeIdentify, NamespaceTakesTheFormatInUse) {
  struct Case {
    const char* name;
    Bytes data;
    std::uint32_t blockSize;
    bool usable;
  };
  std::vector<Format> many(64, Format{0, 9});
  many[37] = Format{0, 12};
  const Case cases[] = {
      {"512", Namespace(524288, 0, {{0, 9}, {0, 12}}), 512, true},
      {"4096 second", Namespace(65536, 1, {{0, 9}, {0, 12}}), 4096, true},
      // FLBAS bits 6:5 carry the upper bits of an index beyond 15: 37 = 0b10'0101.
      {"format 37", Namespace(100, 0x40 | 0x05, many), 4096, true},
      {"format 21", Namespace(100, 0x20 | 0x05, many), 512, true},
      {"index past NLBAF", Namespace(100, 2, {{0, 9}, {0, 12}}), 0, false},
      {"metadata", Namespace(100, 0, {{8, 9}}), 512, false},
      {"extended metadata", Namespace(100, 0x10, {{16, 12}}), 4096, false},
      {"no blocks", Namespace(0, 0, {{0, 9}}), 512, false},
      {"256-byte blocks", Namespace(100, 0, {{0, 8}}), 0, false},
      {"2^40-byte blocks", Namespace(100, 0, {{0, 40}}), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ns = nvme::ParseIdentifyNamespace(c.data);
    ASSERT_TRUE(ns);
    EXPECT_EQ(ns->blockSize, c.blockSize);
    EXPECT_EQ(ns->unusable.empty(), c.usable) << ns->unusable;
  }
  const Bytes d = Namespace(0x123456789ull, 1, {{0, 9}, {0, 12}});
  EXPECT_EQ(nvme::ParseIdentifyNamespace(d)->blocks, 0x123456789ull);
  // The format's entry must lie in the reply; the header must too.
  EXPECT_FALSE(nvme::ParseIdentifyNamespace(std::span(d).first(26)));
  const auto cut = nvme::ParseIdentifyNamespace(std::span(d).first(135));
  ASSERT_TRUE(cut);
  EXPECT_FALSE(cut->unusable.empty());
  EXPECT_EQ(nvme::ParseIdentifyNamespace(std::span(d).first(136))->blockSize, 4096u);
}

TEST(NvmeIdentify, FactsAsTheTranslationNamesTheDisk) {
  struct Case {
    std::string serial, model, firmware;
    std::string product, revision, page80;
  };
  const Case cases[] = {
      {"KV-NVME-0042", "QEMU NVMe Ctrl", "8.0.0", "QEMU NVMe Ctrl", ".0.0", "KV-NVME-0042        "},
      {"S1234567890123456789", "Samsung SSD 980 PRO 1TB", "5B2QGXA7", "Samsung SSD 980", "GXA7",
       "S1234567890123456789"},
      {"",
       "A\x01"
       "B",
       "12345678", "A B", "5678", ""},
      {"  7\x7F", "", "1", "", "1", "  7                 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const auto controller =
        nvme::ParseIdentifyController(Controller(c.serial, c.model, c.firmware, 5));
    const auto ns = nvme::ParseIdentifyNamespace(Namespace(1000, 0, {{0, 9}}));
    const IO_SCSI_CAPABILITIES caps = nvme::Capabilities(5, {}, 512);
    const platform::DiskFacts f = nvme::Facts(*controller, *ns, caps);
    EXPECT_EQ(f.vendor, "NVMe");
    EXPECT_EQ(f.product, c.product);
    EXPECT_EQ(f.revision, c.revision);
    EXPECT_EQ(f.serial, c.page80);
    EXPECT_EQ(f.blocks, 1000u);
    EXPECT_EQ(f.blockSize, 512u);
    EXPECT_FALSE(f.modePages);
    EXPECT_FALSE(f.defectData);
    EXPECT_EQ(f.caps.MaximumTransferLength, 128u * 1024);
  }
}

TEST(NvmeCapabilities, MdtsAndTheKernelsLimits) {
  struct Case {
    const char* name;
    std::uint8_t mdts;
    nvme::QueueLimits limits;
    std::uint32_t blockSize;
    std::uint32_t maxTransfer;
    std::uint32_t pages;
  };
  const Case cases[] = {
      // QEMU's controller: MDTS 7 = 512 KiB; 127 segments leave 126 pages of an unaligned buffer.
      {"qemu", 7, {512, 127, 3}, 512, 512u << 10, 126},
      {"qemu 4k", 7, {512, 127, 3}, 4096, 512u << 10, 127},
      {"kernel smaller", 9, {256, 257, 3}, 512, 256u << 10, 64},
      {"mdts smaller", 5, {1024, 257, 3}, 512, 128u << 10, 32},
      {"no limit", 0, {std::nullopt, 257, 3}, 512, 0xFFFFFFFFu, 256},
      {"no limit, kernel's", 0, {2048, 513, 3}, 512, 2048u << 10, 256},
      {"mdts beyond 32 bits", 30, {std::nullopt, 513, 3}, 512, 0xFFFFFFFFu, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto caps = nvme::Capabilities(c.mdts, c.limits, c.blockSize);
    EXPECT_EQ(caps.MaximumTransferLength, c.maxTransfer);
    EXPECT_EQ(caps.MaximumPhysicalPages, c.pages);
    const std::uint64_t request = std::uint64_t{caps.MaximumPhysicalPages} * 4096 - c.blockSize;
    EXPECT_LE(request, c.maxTransfer);
    EXPECT_LE(request, 1u << 20);
    EXPECT_EQ(caps.AlignmentMask, 3u);
    EXPECT_EQ(caps.TaggedQueuing, 1);
  }
}

TEST(NvmeStatus, TranslatedAsTheReferenceMapsThem) {
  struct Case {
    std::uint16_t status;
    std::uint8_t scsiStatus, key, asc, ascq;
  };
  const Case cases[] = {
      {0x281, 2, 0x03, 0x11, 0x00},   // unrecovered read error
      {0x4281, 2, 0x03, 0x11, 0x00},  // the same with DNR
      {0x2281, 2, 0x03, 0x11, 0x00},  // and with More
      {0x080, 2, 0x05, 0x21, 0x00},   // LBA out of range
      {0x001, 2, 0x05, 0x20, 0x00},   // invalid opcode
      {0x002, 2, 0x05, 0x24, 0x00},   // invalid field
      {0x004, 2, 0x03, 0x00, 0x00},   // data transfer error
      {0x006, 2, 0x04, 0x44, 0x00},   // internal error
      {0x00B, 2, 0x05, 0x20, 0x09},   // invalid namespace
      {0x081, 2, 0x03, 0x00, 0x00},   // capacity exceeded
      {0x082, 2, 0x02, 0x04, 0x00},   // namespace not ready
      {0x282, 2, 0x03, 0x10, 0x01},   // guard check
      {0x284, 2, 0x03, 0x10, 0x03},   // reference tag check
      {0x285, 2, 0x0E, 0x1D, 0x00},   // compare failure
      {0x286, 2, 0x05, 0x20, 0x09},   // access denied
      {0x182, 2, 0x07, 0x27, 0x00},   // write to a read-only range
      {0x2FF, 2, 0x03, 0x00, 0x00},   // a media error not in the table
      {0x0FF, 2, 0x05, 0x00, 0x00},   // any other status
      {0x083, 0x18, 0, 0, 0},         // reservation conflict
      {0x007, 0x40, 0, 0, 0},         // abort requested
      {0x008, 0x40, 0, 0, 0},         // submission queue deleted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.status);
    const auto r = nvme::TranslateStatus(c.status);
    EXPECT_EQ(r.transportError, 0);
    EXPECT_EQ(r.status, c.scsiStatus);
    if (c.scsiStatus == 2) {
      ASSERT_EQ(r.senseLength, 18);
      EXPECT_EQ(r.sense[0], 0x70);  // fixed, current; no block is named
      EXPECT_EQ(r.sense[2], c.key);
      EXPECT_EQ(r.sense[12], c.asc);
      EXPECT_EQ(r.sense[13], c.ascq);
    } else {
      EXPECT_EQ(r.senseLength, 0);
    }
  }
  const auto good = nvme::TranslateStatus(0);
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.senseLength, 0);
  // Path-related: the host aborted it or the path failed; no answer of the controller.
  for (std::uint16_t status : {0x370, 0x371, 0x300}) {
    EXPECT_EQ(nvme::TranslateStatus(status).transportError, EIO) << status;
  }
}

TEST(NvmeCommands, OnlyIdentifyGetLogPageAndReadAreAllowed) {
  EXPECT_TRUE(nvme::CommandAllowed(true, 0x06));
  EXPECT_TRUE(nvme::CommandAllowed(true, 0x02));
  EXPECT_TRUE(nvme::CommandAllowed(false, 0x02));
  // Admin: delete I/O SQ, create CQ, abort, set features, namespace management,
  // firmware commit and download, format, security send, sanitize, vendor.
  for (int opcode : {0x00, 0x05, 0x08, 0x09, 0x0D, 0x10, 0x11, 0x80, 0x81, 0x84, 0xC0}) {
    EXPECT_FALSE(nvme::CommandAllowed(true, static_cast<std::uint8_t>(opcode))) << opcode;
  }
  // NVM: flush, write, write uncorrectable, compare, write zeroes, DSM, vendor.
  for (int opcode : {0x00, 0x01, 0x04, 0x05, 0x08, 0x09, 0x0D, 0x81}) {
    EXPECT_FALSE(nvme::CommandAllowed(false, static_cast<std::uint8_t>(opcode))) << opcode;
  }
}

// The channel refuses a command outside the list before the ioctl: on a
// descriptor that is not open, an allowed command fails there (EBADF), a
// refused one never gets that far (EPERM).
TEST(NvmeCommands, ChannelRefusesOtherCommandsBeforeTheyLeave) {
  const nvme::Channel channel(-1, 1);
  for (const auto& [admin, opcode] : std::vector<std::pair<bool, std::uint8_t>>{
           {false, 0x01}, {false, 0x08}, {true, 0x80}, {true, 0x09}, {true, 0x84}}) {
    nvme_passthru_cmd64 command{};
    command.opcode = opcode;
    EXPECT_EQ(channel.Submit(admin, command), -EPERM) << int{opcode};
  }
  Bytes block(512);
  EXPECT_EQ(nvme::ReadBlocks(channel, 0, 512, block), -EBADF);
  Bytes identify(4096);
  EXPECT_EQ(nvme::Identify(channel, nvme::kCnsController, 0, identify), -EBADF);
  // One Read is at most 65536 blocks, and at least one.
  EXPECT_EQ(nvme::ReadBlocks(channel, 0, 512, std::span(block).first(100)), -EINVAL);
}

TEST(NvmeNodes, NamesOfANamespacesTwoNodes) {
  EXPECT_EQ(nvme::GenericName("nvme0n1"), "ng0n1");
  EXPECT_EQ(nvme::GenericName("nvme12n34"), "ng12n34");
  EXPECT_EQ(nvme::BlockName("ng0n1"), "nvme0n1");
  for (const char* name : {"nvme0n1p1", "nvme0", "nvme0c0n1", "nvmen1", "nvme0n", "sda", "ng0n1"}) {
    EXPECT_EQ(nvme::GenericName(name), "") << name;
  }
  for (const char* name : {"ng0", "ng0n1p1", "nvme0n1", "sg0"})
    EXPECT_EQ(nvme::BlockName(name), "");
}

TEST(NvmeNodes, SysfsTellsANamespaceFromItsPartitionsAndOtherDevices) {
  testsupport::TempDir tree;
  const std::string root = tree.path();
  faketree::Put(root + "/devices/nvme/nvme0/nvme0n1/nsid", "1\n");
  faketree::Put(root + "/devices/nvme/nvme0/nvme0n1/nvme0n1p1/partition", "1\n");
  faketree::Put(root + "/devices/nvme/nvme0/ng0n1/dev", "240:0\n");
  faketree::Put(root + "/class/nvme-generic/.keep", "");
  faketree::Put(root + "/class/misc/.keep", "");
  faketree::Put(root + "/devices/misc/other/dev", "10:5\n");
  faketree::Put(root + "/devices/virtual/block/sda/size", "8\n");
  faketree::Link(root + "/dev/block/259:0", "../../devices/nvme/nvme0/nvme0n1");
  faketree::Link(root + "/dev/block/259:1", "../../devices/nvme/nvme0/nvme0n1/nvme0n1p1");
  faketree::Link(root + "/dev/block/8:0", "../../devices/virtual/block/sda");
  faketree::Link(root + "/dev/char/240:0", "../../devices/nvme/nvme0/ng0n1");
  faketree::Link(root + "/devices/nvme/nvme0/ng0n1/subsystem", "../../../../class/nvme-generic");
  faketree::Link(root + "/dev/char/10:5", "../../devices/misc/other");
  faketree::Link(root + "/devices/misc/other/subsystem", "../../../class/misc");

  auto node = [](mode_t type, unsigned maj, unsigned min) {
    struct stat st {};
    st.st_mode = type | 0600;
    st.st_rdev = makedev(maj, min);
    return st;
  };
  const auto block = nvme::NamespaceOf(root, node(S_IFBLK, 259, 0));
  ASSERT_TRUE(block);
  EXPECT_EQ(block->block, "/dev/nvme0n1");
  EXPECT_EQ(block->generic, "/dev/ng0n1");
  const auto generic = nvme::NamespaceOf(root, node(S_IFCHR, 240, 0));
  ASSERT_TRUE(generic);
  EXPECT_EQ(generic->block, "/dev/nvme0n1");
  EXPECT_EQ(generic->generic, "/dev/ng0n1");
  EXPECT_FALSE(nvme::NamespaceOf(root, node(S_IFBLK, 259, 1)));  // a partition
  EXPECT_FALSE(nvme::NamespaceOf(root, node(S_IFBLK, 8, 0)));
  EXPECT_FALSE(nvme::NamespaceOf(root, node(S_IFCHR, 10, 5)));
  EXPECT_FALSE(nvme::NamespaceOf(root, node(S_IFREG, 0, 0)));
  EXPECT_FALSE(nvme::NamespaceOf(root, node(S_IFCHR, 1, 3)));  // not in sysfs at all
}

}  // namespace
