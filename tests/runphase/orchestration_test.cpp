// The launcher: the handshake, the waits, the scan and the utilisation lines,
// with test threads on a scripted drive.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runphase_fixture.h"

namespace runphase {
namespace {

const char kHeading[] =
    "\n\n                 Executing non-destructive tests\n"
    "                 ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\n";

// Holds the commands that reach it until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    open_.wait(lock, [this] { return isOpen_; });
  }
  void Open() {
    {
      std::lock_guard lock(mutex_);
      isOpen_ = true;
    }
    open_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable open_;
  bool isOpen_ = false;
};

template <class Condition>
bool WaitUntil(Condition condition, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class OrchestrationTest : public RunPhaseTest {
 protected:
  void SetUp() override {
    RunPhaseTest::SetUp();
    UseWorkedExample(130);
    VoidTime = 1000;
    testsupport::MakeImage(File("disk.img"), 4 * 65536);
    UseDrive("./disk.img", "./disk.img");
  }

  // The third test thread to check its unit waits at the gate.
  std::shared_ptr<Gate> HoldThirdThread() {
    auto gate = std::make_shared<Gate>();
    script_->OnCall(testsupport::CdbMatch{scsi::kTestUnitReady, {}, {}},
                    [gate](const testsupport::ScsiCall& call) {
                      if (call.ruleCall == 2) gate->Wait();
                      return testsupport::Good();
                    });
    return gate;
  }
};

TEST_F(OrchestrationTest, NoThreadsNoScan) {
  RealNumberOfThreads = 0;
  const std::string out = CaptureOutput([&] { EXPECT_EQ(RunTests(64), 0); });
  EXPECT_EQ(out, std::string(kHeading) +
                     "\n"
                     "\n        CPU Utilization (in percent): 0.00\n"
                     "                           void time: 1000\n"
                     "                            I/O time: 0\n");
  EXPECT_EQ(IoTime, 0u);
  EXPECT_EQ(script_->TargetsCreated(), 0u);
  EXPECT_EQ(access("kelvarin.rst", F_OK), -1);
}

TEST_F(OrchestrationTest, NegativeCountStartsNothingButScans) {
  RealNumberOfThreads = -3;
  const std::string out = CaptureOutput([&] { EXPECT_EQ(RunTests(64), 0); });
  const std::string scanLines =
      std::regex_replace(out, std::regex("(\\(in KBytes/sec\\): )[0-9]{8}"), "$1R");
  EXPECT_EQ(scanLines, std::string(kHeading) +
                           "\n"
                           "                        Logical drive geometry\n"
                           "                        ~~~~~~~~~~~~~~~~~~~~~~\n"
                           "                           Cylinders: 1024\n"
                           "                               Heads: 255\n"
                           "                             Sectors: 63\n"
                           "                    Bytes per sector: 512\n"
                           "         Logical capacity (in Bytes): 0x0000000000040000 (262144)\n\n"
                           "            00000000 (in KBytes/sec): R\n"
                           "            00000001 (in KBytes/sec): R\n"
                           "            00000002 (in KBytes/sec): R\n"
                           "            00000003 (in KBytes/sec): R\n"
                           "\n        CPU Utilization (in percent): 0.00\n"
                           "                           void time: 1000\n"
                           "                            I/O time: 0\n");
  EXPECT_EQ(testsupport::ReadFileBytes(File("kelvarin.rst")).size(), 4u + 16u);
  EXPECT_EQ(script_->CountOf(scsi::kRead10), 0u);
}

// Every thread waits for all others before it returns: while one thread is
// held, the two that finished keep running (polling Complete).
TEST_F(OrchestrationTest, ThreeThreadsWaitForEachOther) {
  RealNumberOfThreads = 3;
  auto gate = HoldThirdThread();
  int result = -1;
  const std::string out = CaptureOutput([&] {
    std::thread launcher([&] { result = RunTests(64); });

    ASSERT_TRUE(WaitUntil([] { return Complete.load() == 2; }));
    const int running = baselineThreads_ + 1 + 3;  // the launcher and the three test threads
    EXPECT_EQ(LiveThreads(), running);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(LiveThreads(), running) << "a finished thread returned before the last one completed";
    EXPECT_EQ(Complete.load(), 2);
    gate->Open();
    launcher.join();
  });

  EXPECT_EQ(result, 0);
  EXPECT_EQ(Complete.load(), 3);
  for (const char* row : {"thread index: 1 ", "thread index: 2 ", "thread index: 3 "}) {
    EXPECT_NE(out.find(row), std::string::npos) << row << "\n" << out;
  }
  for (const char* index : {" 0 0(1)", " 1 0(1)", " 2 0(1)"}) {
    EXPECT_NE(out.find(index), std::string::npos) << index << "\n" << out;
  }
  EXPECT_EQ(script_->TargetsCreated(), 3u + 1u);  // and the scan's handle
  EXPECT_EQ(script_->CountOf(scsi::kRead10), 3u * 4u * 130u);
  EXPECT_NE(out.find("CPU Utilization"), std::string::npos);
}

// A thread that fails a read of its fifth pass is counted like a finished
// one: the others end their waits, and the scan and the utilisation follow.
// The run ends with the exit code of a failed test thread.
TEST_F(OrchestrationTest, AThreadFailsWhileTheOthersFinish) {
  RealNumberOfThreads = 3;
  ShowCacheSpeed = 1;
  auto gate = HoldThirdThread();
  int result = -1;
  const std::string out = CaptureOutput([&] {
    std::thread launcher([&] { result = RunTests(64); });

    ASSERT_TRUE(WaitUntil([] { return Complete.load() == 2; }));
    // The held thread finds the drive's file shorter than its fifth pass needs.
    ASSERT_EQ(truncate(File("disk.img").c_str(), 69120 + 500), 0);
    gate->Open();
    launcher.join();
  });

  EXPECT_EQ(result, kExitThreadFailed);
  EXPECT_EQ(ThreadsFailed.load(), 1);
  EXPECT_EQ(Complete.load(), 3);
  EXPECT_EQ(ThreadPrinting.load(), 2);
  const auto failed = out.find("Bytes readen 500 != TransferSize 69120\n");
  ASSERT_NE(failed, std::string::npos) << out;
  const auto scan = out.find("            00000000 (in KBytes/sec): ");
  ASSERT_NE(scan, std::string::npos) << out;
  EXPECT_LT(failed, scan);
  EXPECT_EQ(out.find("00000001 (in KBytes/sec)"), std::string::npos);
  EXPECT_NE(out.find("\n        CPU Utilization (in percent): "), std::string::npos);
  EXPECT_EQ(testsupport::ReadFileBytes(File("kelvarin.rst")).size(), 4u + 4u);
}

TEST_F(OrchestrationTest, UnusableRequestSizeStartsNoThread) {
  RealNumberOfThreads = 2;
  SectorSize = 0;
  const std::string out = CaptureOutput([&] { EXPECT_EQ(RunTests(64), 1); });
  EXPECT_EQ(out, std::string(kHeading) +
                     "no usable request size: 17 physical pages and a block length of 0 bytes give "
                     "69632 bytes\n");
  EXPECT_EQ(script_->TargetsCreated(), 0u);
  EXPECT_EQ(LiveThreads(), baselineThreads_);
}

TEST_F(OrchestrationTest, MoreThreadsThanTheTableHoldsStartsNone) {
  RealNumberOfThreads = 65;
  const std::string out = CaptureOutput([&] { EXPECT_EQ(RunTests(64), 1); });
  EXPECT_EQ(out, std::string(kHeading) + "number of I/O threads 65 exceeds the maximum of 64\n");
  EXPECT_EQ(LiveThreads(), baselineThreads_);
}

TEST_F(OrchestrationTest, SoftwareLevelThreadsOnTheImage) {
  RealNumberOfThreads = 2;
  SoftwareIo = 1;
  NUMBER_OF_PASSES = 2;  // 2 x 2 requests of 69120 bytes fit the 262144-byte image
  const std::string out = CaptureOutput([&] { EXPECT_EQ(RunTests(64), 0); });
  EXPECT_EQ(Complete.load(), 2);
  for (const char* index : {"thread index: 0\n", "thread index: 1\n"}) {
    EXPECT_NE(out.find(index), std::string::npos) << out;
  }
  EXPECT_NE(out.find("00000003 (in KBytes/sec)"), std::string::npos) << out;
  EXPECT_EQ(script_->CountOf(scsi::kRead10), 0u);
}

// Settings whose passes the drive cannot hold are refused before any thread
// starts, with one line naming the bytes the passes need and the bytes the
// drive holds; settings that fit, even exactly, run with every read on the
// drive. The hardware level's figures: S = 69120, B = 135, K = 32768 blocks
// of 512 bytes; with N = 130 read 3 starts at Q = 17550 and read 2 at M - K - Q.
struct HoldCase {
  const char* name;
  std::uint32_t softwareIo;
  std::int32_t requests;
  std::uint32_t maxBlock;  // hardware level; the software level reads the 262144-byte image
  std::uint32_t sameSector;
  const char* refusal;  // nullptr: the run goes on
};

class DriveHoldsPassesTest : public OrchestrationTest,
                             public testing::WithParamInterface<HoldCase> {};

TEST_P(DriveHoldsPassesTest, RefusedBeforeAnyThreadOrReadOnTheDrive) {
  const HoldCase& c = GetParam();
  RealNumberOfThreads = 1;
  SoftwareIo = c.softwareIo;
  NUMBER_OF_PASSES = c.requests;
  MaxLogicalBlock = MaxLogicalBlock64 = c.maxBlock;
  SameSectorIo = c.sameSector;
  testing::internal::CaptureStdout();
  const int result = RunTests(64);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  if (c.refusal != nullptr) {
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out, std::string(kHeading) + c.refusal);
    EXPECT_EQ(script_->TargetsCreated(), 0u);
    EXPECT_EQ(LiveThreads(), baselineThreads_);
    return;
  }
  EXPECT_EQ(result, 0) << out;
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("readen"), std::string::npos) << out;
  EXPECT_NE(out.find("thread exec time"), std::string::npos) << out;
  for (const auto& cdb : Reads()) {
    ASSERT_LE(std::uint64_t{testsupport::Read10Lba(cdb)} + testsupport::Read10Blocks(cdb),
              std::uint64_t{c.maxBlock} + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DriveHoldsPassesTest,
    testing::Values(
        HoldCase{"HardwareExactFit", 0, 130, 50318, 0, nullptr},
        HoldCase{"HardwareOneBlockShort", 0, 130, 50317, 0,
                 "drive too small for the settings: the read passes need 25763328 bytes, the "
                 "drive holds 25762816 bytes\n"},
        HoldCase{"HardwareSameSectorExactFit", 0, 130, 32768, 1, nullptr},
        HoldCase{"HardwareSameSectorOneBlockShort", 0, 130, 32767, 1,
                 "drive too small for the settings: the read passes need 16777728 bytes, the "
                 "drive holds 16777216 bytes\n"},
        HoldCase{"HardwareCapacityUnknown", 0, 130, 0, 0,
                 "drive too small for the settings: the read passes need 25763328 bytes, the "
                 "drive's capacity is not known\n"},
        HoldCase{"HardwareAddressesWrap", 0, 62138, 4194303, 0,
                 "settings out of range: 62138 requests of 69120 bytes span 4294978560 bytes, "
                 "more than the 4294967295 bytes that the passes' 32-bit addresses reach\n"},
        HoldCase{"HardwareNoRequests", 0, 0, 0, 0, nullptr},
        HoldCase{"SoftwareFits", 1, 2, 0, 0, nullptr},
        HoldCase{"SoftwareTooSmall", 1, 3, 0, 0,
                 "drive too small for the settings: the read passes need 345600 bytes, the "
                 "drive holds 262144 bytes\n"},
        HoldCase{"SoftwareAddressesWrap", 1, 62138, 0, 0,
                 "settings out of range: 62138 requests of 69120 bytes span 4294978560 bytes, "
                 "more than the 4294967295 bytes that the passes' 32-bit addresses reach\n"},
        HoldCase{"SoftwareNoRequests", 1, -1, 0, 0, nullptr}),
    [](const testing::TestParamInfo<HoldCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace runphase
