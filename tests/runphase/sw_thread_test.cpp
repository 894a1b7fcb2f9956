// The software-level test thread on an image, and on a device that delivers
// exactly as many bytes as a test gives it.
#include <sys/stat.h>

#include <thread>

#include "runphase_fixture.h"

namespace runphase {
namespace {

constexpr std::uint32_t kS = 17 * 4096 - 512;  // 69120 bytes, 67.5 KBytes
constexpr std::int32_t kN = 4;

// The lines printed before any pass; every expected output starts with them.
const char kHeading[] =
    "                        thread index: 0\n"
    "    Single transfer size (in KBytes): 67.0\n"
    "                           Test mode: Sequental I/O\n";
const char kPass1[] =
    "\n                 Cache hit mode (Read-ahead Enabled)\n"
    "    Surface-to-Cache (in KBytes/sec): R at logical block 0\n";
// Passes 2 and 4 print "(?)" where a block number would stand, so the expected text carries it
// literally.
const char kPass2[] = "    Surface-to-Cache (in KBytes/sec): R at logical block (?)\n\n";
const char kPass3[] =
    "                 Cache miss mode (Read-ahead Disabled)\n"
    "    Surface-to-Cache (in KBytes/sec): R at logical block 0\n";
const char kPass4[] = "    Surface-to-Cache (in KBytes/sec): R at logical block (?)\n\n";

// Every test here starts from the worked example with N = 4 requests per pass.
class SoftwareThreadTest : public RunPhaseTest {
 protected:
  void SetUp() override {
    RunPhaseTest::SetUp();
    UseWorkedExample(kN);
  }

  // Runs RaidThreadCode on the calling thread, checks its return value and returns only what it
  // printed to stdout.
  std::string RunThread(DWORD expectedResult) {
    return CaptureOutput([&] { EXPECT_EQ(RunAsOnlyThread(RaidThreadCode), expectedResult); });
  }
};

// An image of 2N x S bytes covers the deepest reach, (2N - 1) x S below the end in pass 4. Drive
// name and read file are the same image.
TEST_F(SoftwareThreadTest, HeadingsFiveRatesAndExecTime) {
  testsupport::MakeImage(File("disk.img"), 2 * kN * kS);
  UseDrive("./disk.img", "./disk.img");
  const std::string out = RunThread(0);
  EXPECT_EQ(Normalized(out), std::string(kHeading) + kPass1 + kPass2 + kPass3 + kPass4 +
                                 "       Cache-to-Host (in KBytes/sec): R\n\n"
                                 "                    thread exec time: E\n");
  EXPECT_EQ(RaidIoRequestSize.load(), kS);
  EXPECT_EQ(Complete.load(), 1);
  // The software level sends no SCSI command.
  EXPECT_EQ(script_->Log().size(), 0u);
}

// Reads come from a pipe that carries `delivered` bytes: request after request
// gets its S bytes until the bytes run out, then a short count.
struct ShortCase {
  // The test name suffix.
  const char* name;
  // Bytes the writer puts into the pipe before closing it.
  std::uint64_t delivered;
  // The whole normalized stdout, ending with the short-read message.
  std::string expected;
};

class SoftwareShortReadTest : public SoftwareThreadTest,
                              public testing::WithParamInterface<ShortCase> {};

TEST_P(SoftwareShortReadTest, PrintsTheMessageCountsItselfAndReturns1) {
  const ShortCase& c = GetParam();
  ASSERT_EQ(mkfifo(File("pipe").c_str(), 0600), 0);
  // The volume size comes from the drive name, the reads from the pipe.
  {
    FILE* image = std::fopen(File("big.img").c_str(), "w");
    ASSERT_NE(image, nullptr);
    std::fclose(image);
    ASSERT_EQ(truncate(File("big.img").c_str(), 2 * kN * kS), 0);
  }
  // UseDrive sets both names to ./dev. Only DriveName is then replaced, so the port name, and with
  // it the file-level reads, stay on ./dev.
  UseDrive("./dev", "./pipe");
  std::memset(DriveName, 0, sizeof DriveName);
  std::strcpy(DriveName, "./big.img");

  // Opening the FIFO for writing blocks until the thread under test opens it to read. The writer
  // sends exactly `bytes` in 64 KiB chunks, stops at the first failed write, and closes so later
  // reads come back short or empty.
  std::thread writer([path = File("pipe"), bytes = c.delivered] {
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    std::vector<char> block(65536, 'x');
    std::uint64_t left = bytes;
    while (left > 0) {
      const ssize_t n = write(fd, block.data(), std::min<std::uint64_t>(left, block.size()));
      if (n <= 0) break;
      left -= static_cast<std::uint64_t>(n);
    }
    close(fd);
  });
  // The writer is joined only after the thread returns.
  const std::string out = RunThread(1);
  writer.join();
  EXPECT_EQ(Normalized(out), c.expected);
  EXPECT_EQ(Complete.load(), 1);
}

// Each count is the full requests before the short one times S, plus the short count.
// Pass2Request2 is the 4 requests of pass 1 and 2 of pass 2, then 100 bytes. Pass5 delivers four
// full passes, so the next read gets 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SoftwareShortReadTest,
    testing::Values(ShortCase{"Pass1", kS + 7,
                              std::string(kHeading) +
                                  "Bytes readen 7 != RaidIoRequestSize 69120\n"},
                    ShortCase{"Pass2Request2", (kN + 2) * kS + 100,
                              std::string(kHeading) + kPass1 +
                                  "Bytes readen 100 != RaidIoRequestSize 69120 in pass 2\n"},
                    ShortCase{"Pass4Request3", (3 * kN + 3) * kS + 5,
                              std::string(kHeading) + kPass1 + kPass2 + kPass3 +
                                  "Bytes readen 5 != RaidIoRequestSize 69120 in pass 3\n"},
                    ShortCase{"Pass5", 4 * kN* kS,
                              std::string(kHeading) + kPass1 + kPass2 + kPass3 + kPass4 +
                                  "Bytes readen 0 != RaidIoRequestSize 69120\n"}),
    [](const testing::TestParamInfo<ShortCase>& info) { return std::string(info.param.name); });

// The image lets the volume size query succeed, so the heading prints before the first read fails.
// The message names the port name ./dev, not DriveName.
TEST_F(SoftwareThreadTest, FailedReadPrintsTheErrorAndTheDevice) {
  testsupport::MakeImage(File("disk.img"), 2 * kN * kS);
  UseDrive("./dev", "");  // no file-level access: ENXIO
  std::memset(DriveName, 0, sizeof DriveName);
  std::strcpy(DriveName, "./disk.img");
  EXPECT_EQ(Normalized(RunThread(1)), std::string(kHeading) + "Error 6 reading ./dev\n");
  EXPECT_EQ(Complete.load(), 1);
}

// A missing image makes the size query fail and the program exit, so it runs in a child. The + 10
// keeps a normal return (10 or 11) apart from the program's own exit code 1.
TEST_F(SoftwareThreadTest, VolumeSizeFailureEndsTheProgram) {
  UseDrive("./dev", "");
  std::memset(DriveName, 0, sizeof DriveName);
  std::strcpy(DriveName, "./absent.img");
  const ChildResult child =
      RunInChild([this] { return static_cast<int>(RunAsOnlyThread(RaidThreadCode)) + 10; });
  EXPECT_EQ(child.exitCode, 1);
  EXPECT_EQ(child.out, "\nError 2 to get ./dev drive free space.\n");
}

// How many requests a pass sends, as at the hardware level: with N <= 0 no
// request is sent and the thread completes; request 0 is not timed, so up to
// N = 1 every rate shows 0.0.
struct RequestCountCase {
  const char* name;
  std::int32_t requests;
};

class SoftwareRequestCountTest : public SoftwareThreadTest,
                                 public testing::WithParamInterface<RequestCountCase> {};

TEST_P(SoftwareRequestCountTest, EveryPassCompletesAndUntimedRatesShowZero) {
  const std::int32_t n = GetParam().requests;
  NUMBER_OF_PASSES = n;
  // Pass 4 reaches (2N - 1) x S below the end; passes 1, 3 and 5 reach (N + 1) x S.
  testsupport::MakeImage(File("disk.img"), static_cast<std::uint64_t>(std::max(2 * n, 3)) * kS);
  UseDrive("./disk.img", "./disk.img");
  const ChildResult child =
      RunInChild([this] { return static_cast<int>(RunAsOnlyThread(RaidThreadCode)) + 10; });
  EXPECT_EQ(child.exitCode, 10) << child.out;
  EXPECT_EQ(Normalized(child.out), std::string(kHeading) + kPass1 + kPass2 + kPass3 + kPass4 +
                                       "       Cache-to-Host (in KBytes/sec): R\n\n"
                                       "                    thread exec time: E\n");
  // The zero rates are counted on the raw output, since Normalized would turn them into R.
  if (n <= 1) {
    const std::regex zero("\\(in KBytes/sec\\): 0\\.0");
    EXPECT_EQ(std::distance(std::sregex_iterator(child.out.begin(), child.out.end(), zero),
                            std::sregex_iterator()),
              5)
        << child.out;
  }
}

// -1 and 0 send no request, and 1 sends only the untimed request 0.
INSTANTIATE_TEST_SUITE_P(Counts, SoftwareRequestCountTest,
                         testing::Values(RequestCountCase{"MinusOne", -1},
                                         RequestCountCase{"Zero", 0}, RequestCountCase{"One", 1},
                                         RequestCountCase{"OneHundredTwentyEight", 128},
                                         RequestCountCase{"OneHundredTwentyNine", 129}),
                         [](const testing::TestParamInfo<RequestCountCase>& info) {
                           // The case name becomes the test-name suffix, so it holds only letters.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace runphase
