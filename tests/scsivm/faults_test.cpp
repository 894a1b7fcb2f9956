// One guest whose disk fails reads: QEMU's blkdebug driver makes every read of
// sector 1 fail for good, and the first read of one sector near the end fail
// once. READ(10) then ends with CHECK CONDITION and the sense QEMU chooses;
// reads through the block device fail with EIO. The adapter's transfer limit
// is lowered to 64 KB so that the passes of 130 requests fit the 64 MB disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "guest_session.h"
#include "reference.h"
#include "run_checks.h"

namespace scsivm {
namespace {

constexpr std::uint64_t kDiskBytes = 64ull << 20;
constexpr std::uint32_t kLastBlock = kDiskBytes / 512 - 1;  // M
constexpr std::uint32_t kBlocks16M = 16777216 / 512;        // K
// Read 2 ends just below block M - K, whatever the transfer size: its last
// request covers this sector and no earlier request of any pass does.
constexpr std::uint32_t kOnceSector = kLastBlock - kBlocks16M - 1;
// Every request of read 1 covers it in same-sector mode; so does the first
// step of the scan, and the first request of a software-level pass.
constexpr std::uint32_t kBadSector = 1;

std::string Rules() {
  return "[inject-error]\nevent = \"read_aio\"\nerrno = \"5\"\nsector = \"" +
         std::to_string(kBadSector) +
         "\"\n\n[inject-error]\nevent = \"read_aio\"\nerrno = \"5\"\nsector = \"" +
         std::to_string(kOnceSector) + "\"\nonce = \"on\"\n";
}

std::string RetriesUntilGivingUp(const std::string& perFailure) {
  std::string s;
  for (int k = 0; k < 15; ++k) s += perFailure + "pass " + std::to_string(k) + " failed\n";
  return s + perFailure + "number of read retries exceeded maximum allowed\n";
}

class Faults : public GuestSuite {
 protected:
  static void SetUpTestSuite() {
    auto s = std::make_unique<GuestSession>("Faults");
    const std::string image = s->dir() + "/disk.img";
    const std::string rules = s->dir() + "/rules.cfg";
    SparseImage(image, kDiskBytes);
    std::ofstream(rules) << Rules();
    // --qemu-args is split on blanks; blkdebug's file name on colons.
    const bool usable = (image + rules).find_first_of(" \t,:") == std::string::npos;
    s->RunnerArgs({"--ndisks", "0", "--qemu-hba-opts", "max_sectors=128", "--qemu-args",
                   "-drive if=none,id=bd,file=blkdebug:" + rules + ":" + image +
                       ",format=raw,snapshot=on -device scsi-hd,bus=scsi0.0,drive=bd"});
    s->Wait("sg0");
    s->Wait("sda");
    s->RefDisk("sg0");  // no reads: the one-time fault stays armed
    s->RefCommand("read_bad", "sg0", "28 00 00 00 00 01 00 00 01 00");
    // The one-time fault must meet this run first.
    s->Run("once_hw_sg0", "sg0",
           {{"NumberOfThreads", Dword(1)},
            {"DebugOutput", Dword(1)},
            {"NumberOfIoRequests", Dword(130)},
            {"ShowCacheSpeed", Dword(0)}});
    s->Run("perm_hw_sda", "sda",
           {{"NumberOfThreads", Dword(1)},
            {"SameSectorIo", Dword(1)},
            {"NumberOfIoRequests", Dword(2)}});
    s->Run("perm_hw_sg0_debug", "sg0",
           {{"NumberOfThreads", Dword(1)},
            {"SameSectorIo", Dword(1)},
            {"NumberOfIoRequests", Dword(2)},
            {"DebugOutput", Dword(1)}});
    s->Run("perm_sw_sda", "sda",
           {{"NumberOfThreads", Dword(1)},
            {"SoftwareIo", Dword(1)},
            {"NumberOfIoRequests", Dword(4)}});
    // The same failures with the reads going straight into the thread's buffer.
    s->SgDirectIo(true);
    s->Run("perm_hw_sg0_debug_dio", "sg0",
           {{"NumberOfThreads", Dword(1)},
            {"SameSectorIo", Dword(1)},
            {"NumberOfIoRequests", Dword(2)},
            {"DebugOutput", Dword(1)}});
    s->SgDirectIo(false);
    // Passes the 64 MB disk cannot hold, with requests of 65024 bytes.
    s->Run("too_small_hw_sg0", "sg0", {{"NumberOfIoRequests", Dword(1200)}});
    s->Run("too_small_sw_sda", "sda",
           {{"SoftwareIo", Dword(1)}, {"NumberOfIoRequests", Dword(600)}});
    if (!usable) {
      Refuse("the temporary directory's path cannot be given to blkdebug: " + s->dir());
      return;
    }
    BootOnce(std::move(s), 300);
  }
  static void TearDownTestSuite() { Release(); }

  static Bytes ReadSense() { return RawSense(S().Ref("read_bad.out")); }
};

TEST_F(Faults, TheDiskAnswersAFailingReadWithCheckCondition) {
  const Bytes sense = ReadSense();
  ASSERT_GE(sense.size(), 14u) << S().Ref("read_bad.out");
  EXPECT_EQ(sense[0] & 0x7F, 0x70);  // fixed format, current
  EXPECT_NE(sense[2] & 0x0F, 0x00);
  EXPECT_NE(S().Ref("read_bad.rc"), "0\n");
}

TEST_F(Faults, AdapterCapabilitiesFollowTheLoweredTransferLimit) {
  EXPECT_EQ(KeyValues(S().Ref("sg0/queue"))["max_sectors_kb"], "64");
  for (const char* name : {"once_hw_sg0", "perm_hw_sda"}) {
    SCOPED_TRACE(name);
    const auto r = S().Case(name);
    ASSERT_TRUE(r.present);
    ExpectCapabilitiesWithinQueueLimits(r.out, S().Ref("sg0/queue"));
  }
  // 16 pages: 65024-byte requests, 127 blocks each.
  EXPECT_EQ(ReportedPhysicalPages(S().Case("perm_hw_sda").out), 16u);
}

TEST_F(Faults, AOneTimeFailureIsRetriedOnceAndTheRunGoesOn) {
  const auto r = S().Case("once_hw_sg0");
  ASSERT_TRUE(r.present);
  // Only the last request of a pass counts: read 1's first request fails on
  // sector 1 every time without a trace, read 2's last one fails once. Every
  // request goes out whole (its transfer length and sense buffer), whatever
  // the request before it returned, so the dump shows the disk's sense.
  EXPECT_EQ(CountOf(r.out, ExpectedSenseDump(ReadSense()) + "in read 2\npass 0 failed\n"), 1)
      << r.out;
  EXPECT_EQ(CountOf(r.out, "in read "), 1) << r.out;
  EXPECT_EQ(CountOf(r.out, " failed\n"), 1) << r.out;
  EXPECT_EQ(ValueOf(r.out, "thread index").value_or(""), "1 0 0(1) 1(2) 0(3) 0(4) 0(5)") << r.out;
  EXPECT_EQ(ValuesOf(r.out, "Surface-to-Cache (in KBytes/sec)").size(), 4u);
  EXPECT_EQ(ValuesOf(r.out, "thread exec time").size(), 1u);
  // The scan's first step covers sector 1: it is mapped, and the scan goes on.
  EXPECT_EQ(CountOf(r.out, "error 5 reading /dev/sg0\n"), 1) << r.out;
  EXPECT_TRUE(std::filesystem::exists(r.dir + "/kelvarin.rst"));
  EXPECT_EQ(UnreadableInMap(r.dir + "/kelvarin.map"), "1\n");
  EXPECT_TRUE(ValueOf(r.out, "CPU Utilization (in percent)").has_value()) << r.out;
  EXPECT_EQ(r.exitCode, 16);  // the scan met an unreadable block
}

TEST_F(Faults, AReadFailingForGoodEndsTheRunAfterSixteenAttempts) {
  const auto r = S().Case("perm_hw_sda");
  ASSERT_TRUE(r.present);
  EXPECT_EQ(CountOf(r.out, RetriesUntilGivingUp("")), 1) << r.out;
  EXPECT_EQ(CountOf(r.out, "Strange reaction"), 0) << r.out;
  EXPECT_EQ(CountOf(r.out, "thread index"), 0) << r.out;
  EXPECT_EQ(CountOf(r.out, "CPU Utilization"), 0) << r.out;
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(Faults, DebugOutputDumpsTheRealSenseOfEveryFailedAttempt) {
  // The second run with the sg driver's direct I/O allowed.
  EXPECT_EQ(S().Ref("allow_dio"), "1\n0\n");
  for (const char* name : {"perm_hw_sg0_debug", "perm_hw_sg0_debug_dio"}) {
    SCOPED_TRACE(name);
    const auto r = S().Case(name);
    ASSERT_TRUE(r.present);
    const std::string expected =
        RetriesUntilGivingUp(ExpectedSenseDump(ReadSense()) + "in read 1\n");
    EXPECT_EQ(CountOf(r.out, expected), 1) << "expected:\n" << expected << "\nin:\n" << r.out;
    EXPECT_EQ(r.exitCode, 1);
  }
}

TEST_F(Faults, SoftwareLevelAndScanReportTheFailedReadAndTheRunEnds) {
  const auto r = S().Case("perm_sw_sda");
  ASSERT_TRUE(r.present);
  // The thread ends after its message; the scan fails on its first step.
  EXPECT_EQ(CountOf(r.out, "Error 5 reading /dev/sda\n"), 1) << r.out;
  EXPECT_EQ(CountOf(r.out, "thread exec time"), 0) << r.out;
  EXPECT_EQ(CountOf(r.out, "error 5 reading /dev/sda\n"), 1) << r.out;
  EXPECT_TRUE(std::filesystem::exists(r.dir + "/kelvarin.rst"));
  EXPECT_EQ(UnreadableInMap(r.dir + "/kelvarin.map"), "1\n");
  EXPECT_TRUE(ValueOf(r.out, "CPU Utilization (in percent)").has_value()) << r.out;
  EXPECT_EQ(r.exitCode, 4 + 16);  // a test thread failed, the scan met an unreadable block
}

// Settings whose passes the disk cannot hold are refused before any thread
// starts, so the failing sector is never read and no pass fails.
TEST_F(Faults, SettingsTheDiskCannotHoldAreRefusedBeforeAnyRead) {
  const struct {
    const char* name;
    const char* refusal;
  } cases[] = {
      {"too_small_hw_sg0",
       "drive too small for the settings: the read passes need 94806528 bytes, the drive holds "
       "67108864 bytes\n"},
      {"too_small_sw_sda",
       "drive too small for the settings: the read passes need 77963776 bytes, the drive holds "
       "67108864 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = S().Case(c.name);
    ASSERT_TRUE(r.present);
    const std::string tail = std::string(
                                 "\n\n                 Executing non-destructive tests\n"
                                 "                 ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\n") +
                             c.refusal;
    ASSERT_GE(r.out.size(), tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    EXPECT_EQ(CountOf(r.out, "failed"), 0) << r.out;
    EXPECT_EQ(r.exitCode, 1);
  }
}

}  // namespace
}  // namespace scsivm
