// Two guests without a usable disk where kelvarin looks:
//  - NotReadyAnd4k: an empty CD-ROM drive (NOT READY, medium not present) next
//    to a disk of 4096-byte sectors, which also gets its reports and complete runs;
//  - NoDisk: the adapter alone, no device behind it.
#include <gtest/gtest.h>

#include <string>

#include "guest_session.h"
#include "reference.h"
#include "run_checks.h"

namespace scsivm {
namespace {

// Boots two guests and checks kelvarin's output against reference data read in the same boot. Each
// SetUpTestSuite queues runs and reference reads on a GuestSession under names, and then hands the
// session to BootOnce. The tests read the results back through S() by those names, so every name a
// test asks for must be queued here first. k4kDiskBytes is both the size of the sparse image and
// the capacity that ExpectCompleteRun checks.
constexpr std::uint64_t k4kDiskBytes = 256ull << 20;
// Both the setup loop and CompleteRunsOnFourKilobyteSectors read this table, so a run added here
// is both queued and checked.
const RunShape k4kRuns[] = {
    {"hw_4k_sda", "sda", false, 2, 130, 1024},
    {"sw_4k_sg0", "sg0", true, 1, 64, 1024},
};

class NotReadyAnd4k : public GuestSuite {
 protected:
  static void SetUpTestSuite() {
    auto s = std::make_unique<GuestSession>("NotReadyAnd4k");
    const std::string image = s->dir() + "/disk4k.img";
    SparseImage(image, k4kDiskBytes);
    // The disk sits at scsi-id 1 with 4096-byte blocks. snapshot=on keeps the guest's writes out
    // of the image. The scsi-cd at scsi-id 2 has no drive behind it, so it holds no medium.
    s->RunnerArgs({"--ndisks", "0", "--qemu-args",
                   "-drive if=none,id=d4k,file=" + image +
                       ",format=raw,snapshot=on -device scsi-hd,bus=scsi0.0,drive=d4k,scsi-id=1,"
                       "logical_block_size=4096,physical_block_size=4096 "
                       "-device scsi-cd,bus=scsi0.0,scsi-id=2"});
    s->Wait("sg0");
    s->Wait("sda");
    s->Wait("sg1");
    s->Devices();
    s->RefDisk("sg0");
    // The drive's first command after power-on meets a UNIT ATTENTION, the
    // later ones NOT READY: kelvarin asks again after the first and ends on
    // the second, and the run after it meets NOT READY at once.
    s->Run("notready_first", "sg1", {});
    // The six zero bytes are a TEST UNIT READY. Its sense is the reference that
    // GuestHasTheDiskAndTheEmptyCdRom decodes.
    s->RefCommand("tur_cd", "sg1", "00 00 00 00 00 00");
    s->Run("notready_sg1", "sg1", {{"DebugOutput", Dword(1)}});
    s->Run("report_4k_sg0", "sg0", {{"NumberOfThreads", Dword(0)}});
    for (const auto& r : k4kRuns) {
      s->Run(r.name, r.drive,
             {{"NumberOfThreads", Dword(r.threads)},
              {"SoftwareIo", Dword(r.software)},
              {"NumberOfIoRequests", Dword(r.requests)},
              {"ShowCacheSpeed", Dword(1)},
              {"SingleStepInKBytes", Dword(r.stepKb)}});
    }
    // The check runs after the runs are queued but before the boot. A space, tab or comma in the
    // path would split the qemu argument or its -drive option list. Refuse and return mean no
    // guest boots.
    if (image.find_first_of(" \t,") != std::string::npos) {
      Refuse("the temporary directory's path cannot be given to qemu: " + s->dir());
      return;
    }
    BootOnce(std::move(s), 300);
  }
  static void TearDownTestSuite() { Release(); }
};

TEST_F(NotReadyAnd4k, GuestHasTheDiskAndTheEmptyCdRom) {
  const std::string devices = S().Ref("devices");
  EXPECT_NE(devices.find("sg0 0:0:1:0 0 sda"), std::string::npos) << devices;
  // The third field is the SCSI peripheral device type: 0 for the disk, 5 for the CD-ROM. The
  // CD-ROM's line names no block device.
  EXPECT_NE(devices.find("sg1 0:0:2:0 5"), std::string::npos) << devices;
  // NOT READY, MEDIUM NOT PRESENT
  const Bytes sense = RawSense(S().Ref("tur_cd.out"));
  ASSERT_GE(sense.size(), 13u) << S().Ref("tur_cd.out");
  // In fixed-format sense data, the low nibble of byte 2 is the sense key, and 0x02 is NOT READY.
  // Byte 12 is the additional sense code, and 0x3A is medium not present. The size assert above
  // keeps both indexes in range.
  EXPECT_EQ(sense[2] & 0x0F, 0x02);
  EXPECT_EQ(sense[12], 0x3A);
}

TEST_F(NotReadyAnd4k, AUnitThatIsNotReadyEndsTheRun) {
  for (const char* name : {"notready_first", "notready_sg1"}) {
    SCOPED_TRACE(name);
    const auto r = S().Case(name);
    ASSERT_TRUE(r.present);
    // The adapter is reported from an sg device without a block device, then
    // TEST UNIT READY ends the run.
    EXPECT_EQ(CountOf(r.out, "               Information about attached host adapter\n"), 1)
        << r.out;
    EXPECT_EQ(CountOf(r.out, "\nError: Unit not ready with status code 2\n"), 1) << r.out;
    EXPECT_EQ(CountOf(r.out, "Information about device"), 0) << r.out;
    // ends_with proves that nothing was printed after the error.
    EXPECT_TRUE(r.out.ends_with("\nError: Unit not ready with status code 2\n")) << r.out;
    EXPECT_EQ(r.exitCode, 1);
  }
}

TEST_F(NotReadyAnd4k, FourKilobyteSectorsAreReportedAsTheDiskSendsThem) {
  const auto r = S().Case("report_4k_sg0");
  ASSERT_TRUE(r.present);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const Bytes cap = ToBytes(S().Ref("sg0/readcap.bin"));
  ASSERT_EQ(cap.size(), 8u);
  // Bytes 4 to 7 of the READ CAPACITY(10) data hold the block length. Asserting 4096 first shows
  // the report is compared against the 4 KiB disk.
  ASSERT_EQ(Be32(cap, 4), 4096u);
  EXPECT_EQ(CountOf(r.out, ExpectedCapacity(cap)), 1) << ExpectedCapacity(cap) << "\nin:\n"
                                                      << r.out;
  const Bytes inquiry = ToBytes(S().Ref("sg0/inquiry.bin"));
  ASSERT_GE(inquiry.size(), 36u);
  EXPECT_EQ(CountOf(r.out, ExpectedDeviceReport(inquiry, 0, 1, 0)), 1) << r.out;
  // A page whose reference read did not return rc 0 is skipped, because the disk did not answer
  // it. Each page it did answer must appear exactly once in the report.
  for (int page : {0x01, 0x04, 0x05, 0x08}) {
    char name[32];
    std::snprintf(name, sizeof name, "sg0/mode_%02x", page);
    if (S().Ref(std::string(name) + ".rc") != "0\n") continue;
    const auto expected = ExpectedModePage(page, ToBytes(S().Ref(std::string(name) + ".bin")));
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(CountOf(r.out, *expected), 1) << *expected << "\nin:\n" << r.out;
  }
}

TEST_F(NotReadyAnd4k, AdapterCapabilitiesFitFourKilobyteSectors) {
  const auto r = S().Case("report_4k_sg0");
  ASSERT_TRUE(r.present);
  ExpectCapabilitiesWithinQueueLimits(r.out, S().Ref("sg0/queue"));
  EXPECT_EQ(KeyValues(S().Ref("sg0/queue"))["logical_block_size"], "4096");
}

TEST_F(NotReadyAnd4k, CompleteRunsOnFourKilobyteSectors) {
  for (const auto& shape : k4kRuns)
    ExpectCompleteRun(S().Case(shape.name), shape, k4kDiskBytes, 4096);
}

class NoDisk : public GuestSuite {
 protected:
  static void SetUpTestSuite() {
    auto s = std::make_unique<GuestSession>("NoDisk");
    // With no disks and no qemu-args, the guest has the adapter alone, so neither sg0 nor sda
    // exists to open.
    s->RunnerArgs({"--ndisks", "0"});
    s->Devices();
    s->Run("nodisk_sg0", "sg0", {});
    s->Run("nodisk_sda", "sda", {});
    BootOnce(std::move(s), 120);
  }
  static void TearDownTestSuite() { Release(); }
};

TEST_F(NoDisk, AnAdapterWithoutDevicesHasNothingToOpen) {
  EXPECT_NE(S().Ref("hosts"), "") << "no SCSI adapter in the guest";
  EXPECT_EQ(S().Ref("devices"), "");
  for (const char* drive : {"sg0", "sda"}) {
    const auto r = S().Case(std::string("nodisk_") + drive);
    ASSERT_TRUE(r.present) << drive;
    const std::string message =
        std::string("error opening ") + drive + ". Error: 2\nNo such file or directory\n";
    // Error 2 is ENOENT, the errno behind "No such file or directory".
    EXPECT_EQ(CountOf(r.out, message), 1) << r.out;
    EXPECT_TRUE(r.out.ends_with(message)) << r.out;
    EXPECT_EQ(r.exitCode, 1);
  }
}

}  // namespace
}  // namespace scsivm
