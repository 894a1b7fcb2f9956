// The arithmetic and the fixed-layout lines of the test phase, without a run.
#include <cstdio>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "run_state.h"
#include "test_kit.h"
#include "test_threads.h"

namespace {

using testsupport::CaptureOutput;

// Prints the rate with "%.1f", so each test compares the one-decimal text a report line would show
// instead of the exact double.
std::string Formatted(double rate) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", rate);
  return text;
}

// 384 x 69120 = 26542080 bytes over 4000 - 1000 = 3000 ticks gives 8847.36, which rounds to
// 8847.4.
TEST(TickRate, WorkedExampleShows8847Point4) {
  // 384 timed requests of 69120 bytes over 3000 ms.
  EXPECT_EQ(Formatted(TickRate(26542080, 1000, 4000, true)), "8847.4");
}

// The start tick 0xFFFFFFFF - 999 lies 1000 ticks before the wrap, so unsigned 2000 - start is
// again 3000 and the rate matches the worked example.
TEST(TickRate, IntervalAcrossTheWrapOfTheTickCount) {
  EXPECT_EQ(Formatted(TickRate(26542080, 0xFFFFFFFFu - 999u, 2000, true)), "8847.4");
}

// Equal ticks give 0 instead of a division by zero. With the last argument false the byte count is
// ignored, even a negative one.
TEST(TickRate, NoMeasurementGivesZero) {
  EXPECT_EQ(TickRate(26542080, 5000, 5000, true), 0.0);  // the clock did not advance
  EXPECT_EQ(TickRate(-8847360, 0, 1234, false), 0.0);    // N <= 128: nothing was timed
}

// Blocks = 69120 / 512 = 135 and Blocks16MiB = 16777216 / 512 = 32768. Q = 512 x 69120 / 512 =
// 69120. EndBlock = 4194303 - 32768 - 135 = 4161400.
TEST(ReadPlan, WorkedExampleFigures) {
  ReadPlan plan{69120, 512, 4194303, 512, false};
  EXPECT_EQ(plan.Blocks(), 135u);
  EXPECT_EQ(plan.Blocks16MiB(), 32768u);
  EXPECT_EQ(plan.Q(), 69120u);
  EXPECT_EQ(plan.EndBlock(), 4161400u);
}

// A transfer size that the sector size does not divide: one product, then one
// division, so the steps are not all equal.
TEST(ReadPlan, ProductBeforeDivision) {
  // Were each step the truncated 1000 / 512 = 1 block, requests 1 and 2 would land on blocks 1 and
  // 2.
  ReadPlan plan{1000, 512, 100000, 4, false};
  EXPECT_EQ(ReadLba(plan, 1, 1), 1u);
  EXPECT_EQ(ReadLba(plan, 1, 2), 3u);       // 2000 / 512, not 2 * (1000 / 512)
  EXPECT_EQ(ReadLba(plan, 3, 3), 7u - 5u);  // Q = 4000 / 512 = 7, P(3) = 5
}

// Without a capacity the end-of-drive addresses fall below 0 and are sent as
// their low 32 bits.
TEST(ReadPlan, MissingCapacityWrapsLikeTheSignedFormula) {
  ReadPlan plan{69376, 256, 0, 130, false};
  // k is 16 MiB in 256-byte blocks (65536) and b is 271 blocks per request (271 x 256 = 69376).
  const std::int32_t b = 69376 / 256, k = 16777216 / 256;
  EXPECT_EQ(plan.EndBlock(), static_cast<std::uint32_t>(0 - k - b));
  // Request 1 of pass 4 is 1 x 69376 / 256 = 271 blocks further back, so here it falls on the same
  // wrapped address as EndBlock.
  EXPECT_EQ(ReadLba(plan, 4, 1), static_cast<std::uint32_t>(0 - k - 271));
}

// The figures test rounding: 100.04 prints 100.0, 12345.67 prints 12345.7, and 99999.96 carries
// into a sixth digit as 100000.0. Failure slots 0 and 3 appear as 1(1) and 14(4). 69120 bytes are
// 67.5 KBytes.
HardwareReport WorkedExampleReport() {
  HardwareReport r;
  r.number = 3;
  r.threadIndex = 7;
  r.failures[0] = 1;
  r.failures[3] = 14;
  r.transferSize = 69120;
  r.rates[0] = 8847.36;
  r.rates[1] = 100.04;
  r.rates[2] = 0;
  r.rates[3] = 12345.67;
  r.rates[4] = 99999.96;
  r.endBlock = 4161400;
  r.execTime = 12001;
  return r;
}

// Rates 0 and 1 fill the hit-mode rows and rates 2 and 3 the miss-mode rows, each pair at block 0
// and at endBlock. Rate 4 is printed only because showCacheSpeed is set.
TEST(HardwareReport, EveryRowByteForByte) {
  HardwareReport r = WorkedExampleReport();
  r.showCacheSpeed = true;
  const std::string out = CaptureOutput([&] { PrintHardwareReport(r); });
  EXPECT_EQ(out,
            "\n                        thread index: 3 7 1(1) 0(2) 0(3) 14(4) 0(5)\n"
            "    Single transfer size (in KBytes): 67.5\n"
            "                           Test mode: Sequental I/O\n"
            "\n                  Cache hit mode (Read-ahead Enabled)\n"
            "    Surface-to-Cache (in KBytes/sec): 8847.4 (at logical block 0)\n"
            "    Surface-to-Cache (in KBytes/sec): 100.0 (at logical block 4161400)\n"
            "\n                 Cache miss mode (Read-ahead Disabled)\n"
            "    Surface-to-Cache (in KBytes/sec): 0.0 (at logical block 0)\n"
            "    Surface-to-Cache (in KBytes/sec): 12345.7 (at logical block 4161400)\n"
            "\n       Cache-to-Host (in KBytes/sec): 100000.0\n\n"
            "                    thread exec time: 12001\n");
}

// 0xFFFF7F78 must print as the unsigned 4294934392. Without showCacheSpeed the last miss-mode row
// is followed directly by the exec time line, with no Cache-to-Host line.
TEST(HardwareReport, SameSectorWithoutCacheSpeedAndABlockAbove2To31) {
  HardwareReport r = WorkedExampleReport();
  r.sameSector = true;
  r.endBlock = 0xFFFF7F78u;
  const std::string out = CaptureOutput([&] { PrintHardwareReport(r); });
  EXPECT_NE(out.find("                           Test mode: Same Sector I/O\n"), std::string::npos);
  EXPECT_NE(out.find("12345.7 (at logical block 4294934392)\n"
                     "                    thread exec time: 12001\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Cache-to-Host"), std::string::npos);
}

// percent is the expected stdout figure, threads goes into RealNumberOfThreads, and note is the
// exact expected stderr text, empty when nothing is held.
struct UtilizationCase {
  std::uint32_t voidTime, ioTime;
  const char* percent;
  std::int32_t threads;
  // Standard error: why a figure outside 0 to 100 is held at its bound.
  const char* note;
};

class UtilizationTest : public testing::TestWithParam<UtilizationCase> {
 protected:
  // The test writes the globals VoidTime, IoTime and RealNumberOfThreads, so they are reset before
  // the next case.
  void TearDown() override { ResetRunState(); }
};

// Stdout and stderr are captured separately; stdout must match exactly and stderr must equal the
// note, so a spurious warning fails an in-range case.
TEST_P(UtilizationTest, ThreeLinesWithinZeroToHundred) {
  VoidTime = GetParam().voidTime;
  IoTime = GetParam().ioTime;
  RealNumberOfThreads = GetParam().threads;
  testing::internal::CaptureStderr();
  const std::string out = CaptureOutput([&] { PrintUtilization(); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            std::string("\n        CPU Utilization (in percent): ") + GetParam().percent +
                "\n                           void time: " + std::to_string(GetParam().voidTime) +
                "\n                            I/O time: " + std::to_string(GetParam().ioTime) +
                "\n");
  EXPECT_EQ(err, GetParam().note);
}

// The figure is (ioTime - voidTime) x 100 / voidTime: 1500 gives 50.00, 900 gives -10.00 and 2500
// gives 150.00. A voidTime of 0 prints 0.00 with no note, even with an ioTime of 35.
INSTANTIATE_TEST_SUITE_P(
    Cases, UtilizationTest,
    testing::Values(
        UtilizationCase{1000, 1500, "50.00", 4, ""}, UtilizationCase{1000, 2000, "100.00", 4, ""},
        UtilizationCase{1000, 1000, "0.00", 4, ""}, UtilizationCase{0, 0, "0.00", 4, ""},
        UtilizationCase{0, 35, "0.00", 4, ""},
        // A loaded probe faster than the idle one, or more than twice as slow.
        UtilizationCase{1000, 900, "0.00", 4,
                        "kelvarin: the CPU probe was disturbed: it measured -10.00 percent, 10.00 "
                        "points below 0, printed as 0.00\n"},
        UtilizationCase{1000, 587, "0.00", 1,
                        "kelvarin: the CPU probe was disturbed: it measured -41.30 percent, 41.30 "
                        "points below 0, printed as 0.00\n"},
        UtilizationCase{1000, 2500, "100.00", 2,
                        "kelvarin: the CPU probe was disturbed: it measured 150.00 percent, 50.00 "
                        "points above 100, printed as 100.00\n"},
        // No thread, no loaded probe.
        UtilizationCase{1000, 0, "0.00", 0,
                        "kelvarin: no test thread ran, so the CPU probe did not run under load: it "
                        "measured -100.00 percent, printed as 0.00\n"}));

// The second argument counts microseconds and the result is bytes x 1000 / time. 1048576 x 1000 /
// 3000 = 349525.33 floors to 349525, and / 123 gives 8525008.
TEST(ScanSample, BytesPerMillisecondRoundedDown) {
  EXPECT_EQ(ScanSample(1048576, 1000), 1048576u);  // 1 MiB in 1 ms
  EXPECT_EQ(ScanSample(1048576, 3000), 349525u);   // rounded down
  EXPECT_EQ(ScanSample(1048576, 123), 8525008u);   // finer than a millisecond
}

// A time of 0 counts as 1, so 4096 x 1000 / 1 = 4096000. 0xFFFFFC00 x 1000 exceeds 32 bits, so the
// result is held at the maximum instead of wrapping.
TEST(ScanSample, NoDivisionByZeroAndNoWrap) {
  EXPECT_EQ(ScanSample(4096, 0), 4096000u);  // counts as 1 us
  EXPECT_EQ(ScanSample(0xFFFFFC00u, 1), std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
