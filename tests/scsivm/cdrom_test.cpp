// One guest: two QEMU CD-ROM drives with a medium (no sr driver, so nothing
// but the tests sends them a command) and a disk, on an adapter that moves at
// most 4 KiB per request (max_sectors=8).
//  - The first command a CD-ROM gets after power-on meets a UNIT ATTENTION:
//    sg_raw shows it on the first drive, kelvarin meets it on the second.
//  - A CD-ROM sends its mode pages without a block descriptor.
//  - READ DEFECT DATA must fit the adapter's transfer limit to reach the disk.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "guest_session.h"
#include "reference.h"
#include "run_checks.h"

namespace scsivm {
namespace {

constexpr std::uint64_t kCdBlocks = 2000;  // of 2048 bytes: 3.9 MiB
constexpr std::uint64_t kDiskBytes = 64ull << 20;
constexpr int kPages[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
const char* const kTestUnitReady = "00 00 00 00 00 00";

class CdRom : public GuestSuite {
 protected:
  static void SetUpTestSuite() {
    auto s = std::make_unique<GuestSession>("CdRom");
    const std::string medium = s->dir() + "/medium.iso";
    const std::string disk = s->dir() + "/disk.img";
    SparseImage(medium, kCdBlocks * 2048);
    SparseImage(disk, kDiskBytes);
    std::string args;
    for (int id : {1, 2}) {
      const std::string drive = "cd" + std::to_string(id);
      args += "-drive if=none,id=" + drive + ",file=" + medium +
              ",format=raw,media=cdrom,readonly=on -device scsi-cd,bus=scsi0.0,drive=" + drive +
              ",scsi-id=" + std::to_string(id) + " ";
    }
    args += "-drive if=none,id=d3,file=" + disk +
            ",format=raw,snapshot=on -device scsi-hd,bus=scsi0.0,drive=d3,scsi-id=3";
    s->RunnerArgs({"--ndisks", "0", "--qemu-hba-opts", "max_sectors=8", "--qemu-args", args});
    for (const char* node : {"sg0", "sg1", "sg2", "sda"}) s->Wait(node);
    s->Devices();
    // The first command each CD-ROM gets: sg_raw on the first, kelvarin on the second.
    s->RefCommand("tur_first", "sg0", kTestUnitReady, 512);
    s->Run("ua_first", "sg1", ReportOnly(false));
    s->RefCommand("tur_after", "sg1", kTestUnitReady, 512);
    s->RefDisk("sg1");
    s->Run("cd_debug", "sg1", ReportOnly(true));
    // The disk behind the 4 KiB limit.
    s->RefDisk("sg2");
    s->RefCommand("defect_4k", "sg2", "37 00 0d 00 00 00 00 10 00 00", 4096);
    s->RefCommand("defect_64k", "sg2", "37 00 0d 00 00 00 00 ff ff 00", 65535);
    s->Run("defects_sg2", "sg2", ReportOnly(true));
    s->Run("defects_sda", "sda", ReportOnly(true));
    if ((medium + disk).find_first_of(" \t,") != std::string::npos) {
      Refuse("the temporary directory's path cannot be given to qemu: " + s->dir());
      return;
    }
    BootOnce(std::move(s), 300);
  }
  static void TearDownTestSuite() { Release(); }
};

TEST_F(CdRom, GuestHasTwoCdRomsAndADisk) {
  const std::string devices = S().Ref("devices");
  EXPECT_NE(devices.find("sg0 0:0:1:0 5"), std::string::npos) << devices;
  EXPECT_NE(devices.find("sg1 0:0:2:0 5"), std::string::npos) << devices;
  EXPECT_NE(devices.find("sg2 0:0:3:0 0 sda"), std::string::npos) << devices;
  EXPECT_EQ(KeyValues(S().Ref("sg2/queue"))["max_hw_sectors_kb"], "4");
}

TEST_F(CdRom, TheFirstCommandAfterPowerOnMeetsAUnitAttention) {
  const Bytes first = RawSense(S().Ref("tur_first.out"));
  ASSERT_GE(first.size(), 14u) << S().Ref("tur_first.out");
  EXPECT_EQ(first[2] & 0x0F, 0x06) << S().Ref("tur_first.out");  // UNIT ATTENTION
  // Once met, it is gone: the medium is there and the unit ready.
  EXPECT_EQ(S().Ref("tur_after.rc"), "0\n") << S().Ref("tur_after.out");
}

TEST_F(CdRom, AUnitAttentionIsNotAUnitThatIsNotReady) {
  const auto r = S().Case("ua_first");
  ASSERT_TRUE(r.present);
  EXPECT_EQ(CountOf(r.out, "Unit not ready"), 0) << r.out;
  const Bytes inquiry = ToBytes(S().Ref("sg1/inquiry.bin"));
  ASSERT_GE(inquiry.size(), 36u);
  const std::string device = ExpectedDeviceReport(inquiry, 0, 2, 0);
  EXPECT_NE(device.find("Device Type: CD-ROM\n"), std::string::npos);
  EXPECT_EQ(CountOf(r.out, device), 1) << r.out;
  EXPECT_EQ(CountOf(r.out, ExpectedCapacity(ToBytes(S().Ref("sg1/readcap.bin")))), 1) << r.out;
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST_F(CdRom, CapacityCountsEveryBlockOfTheMedium) {
  const Bytes cap = ToBytes(S().Ref("sg1/readcap.bin"));
  ASSERT_EQ(cap.size(), 8u);
  EXPECT_EQ(Be32(cap, 0) + 1u, kCdBlocks);
  EXPECT_EQ(Be32(cap, 4), 2048u);
  const auto r = S().Case("cd_debug");
  ASSERT_TRUE(r.present);
  EXPECT_EQ(ValueOf(r.out, "Capacity (in MBytes)").value_or(""), "3.9") << r.out;
  EXPECT_EQ(ValueOf(r.out, "Maximum logical block").value_or(""), "1999") << r.out;
}

TEST_F(CdRom, ModePagesWithoutBlockDescriptorAreReadWhereTheHeaderPutsThem) {
  const auto r = S().Case("cd_debug");
  ASSERT_TRUE(r.present);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  int answered = 0;
  for (int page : kPages) {
    char name[16];
    std::snprintf(name, sizeof name, "sg1/mode_%02x", page);
    SCOPED_TRACE(name);
    if (S().Ref(std::string(name) + ".rc") != "0\n") {
      EXPECT_EQ(CountOf(r.out, ModePageTitle(page)), 0) << r.out;
      continue;
    }
    ++answered;
    const Bytes reply = ToBytes(S().Ref(std::string(name) + ".bin"));
    ASSERT_GE(reply.size(), 6u);
    EXPECT_EQ(reply[3], 0) << "a CD-ROM sends no block descriptor";
    const auto expected = ExpectedModePage(page, reply);
    if (expected) {
      ASSERT_NE(*expected, ModePageTitle(page));
      EXPECT_EQ(CountOf(r.out, *expected), 1) << "expected:\n" << *expected << "\nin:\n" << r.out;
    } else {
      EXPECT_EQ(CountOf(r.out, ModePageTitle(page)), 1) << r.out;
    }
  }
  // QEMU's CD-ROM answers the error recovery and caching pages.
  EXPECT_GE(answered, 2);
  EXPECT_EQ(CountOf(r.out, "left out"), 0) << r.out;
}

TEST_F(CdRom, AnSgDeviceWithoutBlockDeviceHasTheAdaptersTransferLimit) {
  // No sr driver: the CD-ROM has no queue in sysfs, the sg driver tells its limit.
  EXPECT_EQ(KeyValues(S().Ref("sg1/queue"))["block"], "");
  const auto r = S().Case("cd_debug");
  ASSERT_TRUE(r.present);
  EXPECT_EQ(ValueOf(r.out, "Maximum transfer size (in Bytes)").value_or(""), "0x00001000") << r.out;
}

TEST_F(CdRom, DefectListsAskForNoMoreThanTheAdapterMoves) {
  // Asked for 64 KiB the host refuses the request; asked for 4 KiB the disk
  // answers it (QEMU's disk does not know READ DEFECT DATA).
  EXPECT_NE(S().Ref("defect_64k.rc"), "0\n");
  EXPECT_TRUE(RawSense(S().Ref("defect_64k.out")).empty()) << S().Ref("defect_64k.out");
  const Bytes sense = RawSense(S().Ref("defect_4k.out"));
  ASSERT_GE(sense.size(), 14u) << S().Ref("defect_4k.out");
  EXPECT_EQ(sense[2] & 0x0F, 0x05);  // ILLEGAL REQUEST
  const std::string expected =
      ExpectedSenseDump(sense) +
      "      00  01  02  03  04  05  06  07   08  09  0A  0B  0C  0D  0E  0F\n"
      "      ---------------------------------------------------------------\n"
      "\n\n";
  for (const char* name : {"defects_sg2", "defects_sda"}) {
    SCOPED_TRACE(name);
    const auto r = S().Case(name);
    ASSERT_TRUE(r.present);
    EXPECT_EQ(ValueOf(r.out, "Maximum transfer size (in Bytes)").value_or(""), "0x00001000")
        << r.out;
    // Both lists reach the disk and come back with its sense, not a failed call.
    EXPECT_EQ(CountOf(r.out, expected), 2) << r.out;
    EXPECT_EQ(CountOf(r.out, "\nerror: "), 0) << r.out;
    EXPECT_EQ(r.exitCode, 0) << r.out;
  }
}

}  // namespace
}  // namespace scsivm
