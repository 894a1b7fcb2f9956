// The identity that the emulated disk takes from sysfs, on fake sysfs trees
// laid out as the kernel lays out NVMe, SCSI, virtio and loop disks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "fake_tree.h"
#include "program_runner.h"
#include "sysfs.h"

namespace {

using faketree::Link;
using faketree::Put;

namespace fs = std::filesystem;
using platform::sysfs::DiskIdentity;
using platform::sysfs::ReadDiskIdentity;
using platform::sysfs::WholeDiskDir;

class DiskIdentityTest : public ::testing::Test {
 protected:
  // An NVMe controller (or subsystem) with a namespace disk below it; the
  // kernel pads model and firmware revision in some versions and not in others.
  std::string Nvme(const std::string& parent, const std::string& model, const std::string& firmware,
                   const std::string& serial) {
    Put(parent + "/model", model + "\n");
    Put(parent + "/firmware_rev", firmware + "\n");
    Put(parent + "/serial", serial + "\n");
    const std::string disk = parent + "/nvme0n1";
    Put(disk + "/nsid", "1\n");
    Put(disk + "/nvme0n1p1/partition", "1\n");
    Link(disk + "/device", parent);
    return disk;
  }

  testsupport::TempDir dir_;
  const std::string root_ = dir_.File("sys");
};

void ExpectIdentity(const DiskIdentity& id, const std::string& vendor, const std::string& product,
                    const std::string& revision, const std::string& serial) {
  EXPECT_EQ(id.vendor, vendor);
  EXPECT_EQ(id.product, product);
  EXPECT_EQ(id.revision, revision);
  EXPECT_EQ(id.serial, serial);
}

TEST_F(DiskIdentityTest, NvmeNamespaceAsTheScsiTranslationNamesIt) {
  const std::string controller = root_ + "/devices/pci0000:00/0000:00:04.0/nvme/nvme0";
  const std::string disk = Nvme(controller, "Samsung SSD 980 PRO 1TB                 ", "5B2QGXA7",
                                "S5GXNF0R123456A     ");
  // The model cut to 16 characters; the serial field padded to its 20 bytes.
  ExpectIdentity(ReadDiskIdentity(disk), "NVMe", "Samsung SSD 980", "GXA7", "S5GXNF0R123456A     ");
  // A partition names its namespace's controller.
  ExpectIdentity(ReadDiskIdentity(WholeDiskDir(disk + "/nvme0n1p1")), "NVMe", "Samsung SSD 980",
                 "GXA7", "S5GXNF0R123456A     ");
}

TEST_F(DiskIdentityTest, MultipathNamespaceTakesItsSubsystemsIdentity) {
  const std::string subsystem = root_ + "/devices/virtual/nvme-subsystem/nvme-subsys0";
  const std::string disk = Nvme(subsystem, "QEMU NVMe Ctrl", "8.0.4", "kv-serial-1");
  ExpectIdentity(ReadDiskIdentity(disk), "NVMe", "QEMU NVMe Ctrl", ".0.4", "kv-serial-1         ");
}

TEST_F(DiskIdentityTest, NvmeRevisionIsTheLastFourOfThePaddedFirmwareRevision) {
  const struct {
    const char* firmware;
    const char* revision;
  } cases[] = {
      {"1.0", "1.0"},       // short: the first four of the padded field
      {"1.0     ", "1.0"},  // as older kernels show it
      {"ABCD", "ABCD"},
      {"2B2QEXM7", "EXM7"},
      {"10.1a", "0.1a"},
      {"ABCDEFGHIJ", "EFGH"},  // the field holds 8 bytes
      {"", ""},
  };
  const std::string controller = root_ + "/devices/nvme/nvme0";
  for (const auto& c : cases) {
    fs::remove_all(root_);
    const std::string disk = Nvme(controller, "M", c.firmware, "S");
    EXPECT_EQ(ReadDiskIdentity(disk).revision, c.revision) << '"' << c.firmware << '"';
  }
}

TEST_F(DiskIdentityTest, PartitionOfAScsiDiskTakesTheDiskInquiryAndSerialPage) {
  const std::string device = root_ + "/devices/host0/target0:0:0/0:0:0:0";
  Put(device + "/vendor", "ATA     \n");
  Put(device + "/model", "WDC WD40EFRX-68N\n");
  Put(device + "/rev", "0A82\n");
  // The unit serial number page as the disk sent it, the serial padded on the left.
  Put(device + "/vpd_pg80", std::string("\x00\x80\x00\x0C", 4) + "    WD-12345");
  const std::string disk = device + "/block/sdb";
  Put(disk + "/sdb1/partition", "1\n");
  Link(disk + "/device", device);
  ExpectIdentity(ReadDiskIdentity(WholeDiskDir(disk + "/sdb1")), "ATA", "WDC WD40EFRX-68N", "0A82",
                 "WD-12345");
}

TEST_F(DiskIdentityTest, SerialPageThatIsNoSerialPageOrRunsShortIsReadWithinItsBytes) {
  const std::string device = root_ + "/devices/host0/0:0:0:0";
  const std::string disk = device + "/block/sdc";
  Link(disk + "/device", device);
  Put(device + "/vpd_pg80", std::string("\x00\x83\x00\x04", 4) + "ABCD");  // another page
  EXPECT_EQ(ReadDiskIdentity(disk).serial, "");
  Put(device + "/vpd_pg80", std::string("\x00\x80\x00\xFF", 4) + "SHORT");  // promises 255 bytes
  EXPECT_EQ(ReadDiskIdentity(disk).serial, "SHORT");
  Put(device + "/vpd_pg80", std::string("\x00\x80", 2));
  EXPECT_EQ(ReadDiskIdentity(disk).serial, "");
}

TEST_F(DiskIdentityTest, VirtioDiskHasASerialButNoNames) {
  // virtio's vendor attribute is the bus's numeric vendor ID.
  const std::string device = root_ + "/devices/pci0000:00/0000:00:05.0/virtio2";
  Put(device + "/vendor", "0x1af4\n");
  Put(device + "/device", "0x0002\n");
  const std::string disk = device + "/block/vda";
  Link(disk + "/device", device);
  Put(disk + "/serial", "vd-serial\n");
  ExpectIdentity(ReadDiskIdentity(disk), "", "", "", "vd-serial");
}

TEST_F(DiskIdentityTest, LoopDiskHasNoIdentity) {
  const std::string disk = root_ + "/devices/virtual/block/loop0";
  Put(disk + "/queue/logical_block_size", "512\n");
  ExpectIdentity(ReadDiskIdentity(disk), "", "", "", "");
  ExpectIdentity(ReadDiskIdentity(root_ + "/no/such/disk"), "", "", "", "");
}

TEST_F(DiskIdentityTest, TextsArePrintableAndFitTheirFields) {
  const std::string device = root_ + "/devices/host0/0:0:0:0";
  Put(device + "/vendor", "VENDOR-NAME-TOO-LONG\n");
  Put(device + "/model", std::string("Disk\x01\x7F\xC3\xA9 Model Name Longer Than Sixteen"));
  Put(device + "/rev", "12345\n");
  const std::string disk = device + "/block/sdd";
  Link(disk + "/device", device);
  Put(disk + "/serial", std::string(300, 'S'));
  const DiskIdentity id = ReadDiskIdentity(disk);
  ExpectIdentity(id, "VENDOR-N", "Disk     Model N", "1234", std::string(252, 'S'));
}

}  // namespace
