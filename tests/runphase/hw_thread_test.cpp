// The hardware-level test thread against a scripted drive: the addresses it
// sends, its retries, its fifth pass and its report.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <regex>
#include <set>

#include "runphase_fixture.h"
#include "test_threads.h"

namespace runphase {
namespace {

using testsupport::Good;
using testsupport::MediumError;
using testsupport::Read10Blocks;
using testsupport::Read10Lba;

// Fixture with nothing of its own beyond RunPhaseTest; the parameterized fixtures below derive
// from it.
class HardwareThreadTest : public RunPhaseTest {};

// Expected address of request i of read k, from the figures of the worked
// example (B = 135, K = 32768, M = 4194303, N = 512), not from the formulas.
std::uint32_t WorkedExampleLba(int read, std::uint32_t i) {
  // Trace for N = 512: read 2 begins at 4092415 and its last request, i = 511, lands on 4092415 +
  // 68985 = 4161400. Read 3 walks down from 69120 to 135, and read 4 walks down from 4161535 to
  // 4092550.
  switch (read) {
    case 1: return 135 * i;
    case 2: return 4092415 + 135 * i;
    case 3: return 69120 - 135 * i;
    default: return 4161535 - 135 * i;
  }
}

TEST_F(HardwareThreadTest, SequentialReadsAddressTheWorkedExampleBlocks) {
  // The 4 * 512 requests asserted below show that the argument is the number of requests each read
  // sends.
  UseWorkedExample(512);
  UseDrive("./dev", "");
  // A full transfer, as a drive reports it; the request is reused as it comes back.
  script_->On(scsi::kRead10, testsupport::GoodTransferred(69120));
  const std::string out = CaptureOutput([&] { EXPECT_EQ(RunAsOnlyThread(ThreadCode), 0u); });

  const auto reads = Reads();
  // The index (k - 1) * 512 + i below depends on Reads() keeping the order in which requests were
  // sent.
  ASSERT_EQ(reads.size(), 4u * 512u);
  for (int k = 1; k <= 4; ++k) {
    for (std::uint32_t i = 0; i < 512; ++i) {
      const auto& cdb = reads[(k - 1) * 512 + i];
      ASSERT_EQ(cdb.size(), 10u);
      ASSERT_EQ(Read10Lba(cdb), WorkedExampleLba(k, i)) << "read " << k << " request " << i;
      // 135 blocks of 512 bytes make 69120 bytes, the 67.5 KBytes the report prints as the
      // transfer size.
      ASSERT_EQ(Read10Blocks(cdb), 135);
      // READ(10) bytes 1, 6 and 9 hold the option bits, the group number and the control byte, and
      // the thread must leave all three clear.
      ASSERT_EQ(cdb[1], 0);
      ASSERT_EQ(cdb[6], 0);
      ASSERT_EQ(cdb[9], 0);
    }
  }
  // The ends the worked example names.
  EXPECT_EQ(Read10Lba(reads[511]), 68985u);
  EXPECT_EQ(Read10Lba(reads[1023]), 4161400u);
  EXPECT_EQ(Read10Lba(reads[1535]), 135u);
  // Index 1537 is the second request of read 4, 4161535 - 135. Index 1536, read 4's first request,
  // sits at 4161535 itself.
  EXPECT_EQ(Read10Lba(reads[1536 + 1]), 4161400u);
  EXPECT_EQ(Read10Lba(reads[2047]), 4092550u);
  // Every request offers the whole transfer.
  for (const auto& command : script_->Log()) {
    if (command.cdb[0] == scsi::kRead10) {
      // The buffer size must stay 69120 on every request, even though each reply is reused as the
      // next request.
      ASSERT_EQ(command.bufferSize, 69120u);
    }
  }

  // The output must match exactly, apart from the rates and the exec time that Normalized turns
  // into R and E. The counts after the thread index are all 0 because no pass failed. Block
  // 4161400 is the start of read 2's last request.
  EXPECT_EQ(Normalized(out),
            "\n                        thread index: 1 0 0(1) 0(2) 0(3) 0(4) 0(5)\n"
            "    Single transfer size (in KBytes): 67.5\n"
            "                           Test mode: Sequental I/O\n"
            "\n                  Cache hit mode (Read-ahead Enabled)\n"
            "    Surface-to-Cache (in KBytes/sec): R (at logical block 0)\n"
            "    Surface-to-Cache (in KBytes/sec): R (at logical block 4161400)\n"
            "\n                 Cache miss mode (Read-ahead Disabled)\n"
            "    Surface-to-Cache (in KBytes/sec): R (at logical block 0)\n"
            "    Surface-to-Cache (in KBytes/sec): R (at logical block 4161400)\n"
            "                    thread exec time: E\n");
  // ShowCacheSpeed is left unset here, so no cache-to-host pass is reported; the cache-to-host
  // test below sets it and does find the line.
  EXPECT_EQ(out.find("Cache-to-Host"), std::string::npos);
  // The thread publishes the transfer size and its completion through these shared atomics, which
  // other code reads after it ends.
  EXPECT_EQ(TransferSize.load(), 69120);
  EXPECT_EQ(Complete.load(), 1);
}

TEST_F(HardwareThreadTest, SameSectorReadsRepeatOneAddressPerRead) {
  UseWorkedExample(130);
  SameSectorIo = 1;
  UseDrive("./dev", "");
  const std::string out = CaptureOutput([&] { EXPECT_EQ(RunAsOnlyThread(ThreadCode), 0u); });

  const auto reads = Reads();
  ASSERT_EQ(reads.size(), 4u * 130u);
  // One address per read: 0, M - K = 4161535, N * B = 17550, and M - K again. For example, request
  // r = 260 falls in read 3 (260 / 130 = 2) and must be 17550.
  const std::uint32_t expected[4] = {0, 4161535, 130 * 135, 4161535};
  for (std::size_t r = 0; r < reads.size(); ++r) {
    ASSERT_EQ(Read10Lba(reads[r]), expected[r / 130]) << "request " << r;
    ASSERT_EQ(Read10Blocks(reads[r]), 135);
  }
  EXPECT_NE(out.find("                           Test mode: Same Sector I/O\n"), std::string::npos);
}

// A drive between 1 and 2 TiB: the end-of-drive reads and the printed block
// lie above 2^31 and must come out as their true unsigned values.
TEST_F(HardwareThreadTest, EndOfDriveAboveTwoToThe31) {
  UseWorkedExample(130);
  // This value is above 2^31 = 2147483648, so any signed 32-bit handling would show up as a wrong
  // address or a wrong printed block.
  MaxLogicalBlock = 3221225471u;  // 1.5 TiB of 512-byte blocks
  UseDrive("./dev", "");
  const std::string out = CaptureOutput([&] { EXPECT_EQ(RunAsOnlyThread(ThreadCode), 0u); });

  const auto reads = Reads();
  ASSERT_EQ(reads.size(), 4u * 130u);
  EXPECT_EQ(Read10Lba(reads[130]), 3221225471u - 32768u - 130u * 135u);  // read 2, first
  EXPECT_EQ(Read10Lba(reads[259]), 3221225471u - 32768u - 135u);         // read 2, last
  EXPECT_EQ(Read10Lba(reads[390]), 3221225471u - 32768u);                // read 4, first
  // 3221225471 - 32768 - 135 = 3221192568, the start of read 2's last request, printed in full as
  // an unsigned value.
  EXPECT_NE(out.find("(at logical block 3221192568)\n"), std::string::npos) << out;
}

// One retry scenario: which READ(10) calls fail, and what the thread must report as a result.
struct RetryCase {
  const char* name;
  // READ(10) calls (counted over the whole thread, from 0) that fail.
  std::set<std::uint64_t> failingCalls;
  // Failed passes expected for each of reads 1 to 4; they appear in the report row as n(1) to
  // n(4).
  std::uint32_t failures[4];
  const char* passLines;  // the "pass %d failed" lines, in order
};

class HardwareRetryTest : public HardwareThreadTest,
                          public testing::WithParamInterface<RetryCase> {};

// The counter is shared through a shared_ptr so that every copy of the lambda numbers the same
// calls. Retried passes keep counting from where the failed pass stopped.
TEST_P(HardwareRetryTest, OnlyTheLastRequestOfAPassJudgesIt) {
  const RetryCase& c = GetParam();
  UseWorkedExample(130);
  UseDrive("./dev", "");
  auto calls = std::make_shared<std::atomic<std::uint64_t>>(0);
  const std::set<std::uint64_t> failing = c.failingCalls;
  script_->OnCall(testsupport::CdbMatch{scsi::kRead10, {}, {}},
                  [calls, failing](const testsupport::ScsiCall&) {
                    // fetch_add returns the call's own 0-based number before it increments the
                    // counter, so each call is checked against the failing set exactly once.
                    return failing.count(calls->fetch_add(1)) ? MediumError(0) : Good();
                  });
  const std::string out = CaptureOutput([&] { EXPECT_EQ(RunAsOnlyThread(ThreadCode), 0u); });

  char row[128];
  std::snprintf(row, sizeof row,
                "\n                        thread index: 1 0 %u(1) %u(2) %u(3) %u(4) 0(5)\n",
                c.failures[0], c.failures[1], c.failures[2], c.failures[3]);
  // rfind(x, 0) == 0 is a starts-with test: the pass-failure lines must come first, and the report
  // row must follow them directly.
  ASSERT_EQ(out.rfind(c.passLines, 0), 0u) << out;
  EXPECT_EQ(out.substr(std::strlen(c.passLines), std::strlen(row)), row) << out;
  // Each read makes one successful pass plus one extra pass per failure, and every pass sends 130
  // requests. In the third case that gives (4 + 2 + 0 + 0 + 1) * 130 = 910.
  std::uint64_t attempts = 4;
  for (auto f : c.failures) attempts += f;
  EXPECT_EQ(Reads().size(), attempts * 130u);
}

// Half-open range [from, to). Range(0, 129) fails calls 0 to 128, which is every request of read 1
// except its last, call 129.
std::set<std::uint64_t> Range(std::uint64_t from, std::uint64_t to) {
  std::set<std::uint64_t> out;
  for (auto i = from; i < to; ++i) out.insert(i);
  return out;
}

// Call tracing with 130 requests per pass: read 1 is calls 0-129 and read 2 is 130-259. In the
// third case, 129 and then 259 end read 1's first two passes, so read 1 fails twice and succeeds
// on 260-389. Reads 2 to 4 follow at 390-779, and 779, the last of read 4, fails once. Pass
// numbers restart at 0 for each read.
INSTANTIATE_TEST_SUITE_P(
    Cases, HardwareRetryTest,
    testing::Values(RetryCase{"EarlierRequestsFailLastSucceeds", Range(0, 129), {0, 0, 0, 0}, ""},
                    RetryCase{
                        "LastRequestOfRead2FailsOnce", {259}, {0, 1, 0, 0}, "pass 0 failed\n"},
                    RetryCase{"Read1TwiceRead4Once",
                              {129, 259, 779},
                              {2, 0, 0, 1},
                              "pass 0 failed\npass 1 failed\npass 0 failed\n"}),
    [](const testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

// A failed request moves no data and a good one delivers no sense: neither
// may shrink what the requests after it ask for.
TEST_F(HardwareThreadTest, AFailedReadDoesNotShrinkTheRequestsAfterIt) {
  UseWorkedExample(130);
  // DebugOutput is set so that the drive's sense bytes are printed, which the last check looks
  // for.
  DebugOutput = 1;
  UseDrive("./dev", "");
  auto calls = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Call 5 fails in the middle of read 1; call 259, the last of read 2's
  // first attempt, fails after 129 good requests.
  script_->OnCall(testsupport::CdbMatch{scsi::kRead10, {}, {}},
                  [calls](const testsupport::ScsiCall&) {
                    const auto n = calls->fetch_add(1);
                    return n == 5 || n == 259 ? MediumError(0) : Good();
                  });
  const std::string out = CaptureOutput([&] { EXPECT_EQ(RunAsOnlyThread(ThreadCode), 0u); });

  // Every READ(10) in the log is counted, including the ones that failed, so a buffer size that
  // shrank after a failure would be caught.
  std::size_t reads = 0;
  for (const auto& command : script_->Log()) {
    if (command.cdb.empty() || command.cdb[0] != scsi::kRead10) continue;
    ++reads;
    ASSERT_EQ(command.bufferSize, 69120u) << "read " << reads;
  }
  // Four passes plus one retry of read 2. Call 5 does not fail read 1, because only the last
  // request of a pass decides whether the pass failed.
  EXPECT_EQ(reads, 5u * 130u);
  // The failure of read 2 still shows the drive's sense bytes.
  const auto inRead = out.find("in read 2\npass 0 failed\n");
  ASSERT_NE(inRead, std::string::npos) << out;
  // Only the text before the "in read 2" line is searched, so the sense bytes must come before the
  // failure line.
  EXPECT_NE(out.substr(0, inRead).find("SCSI Sense Info:\n"), std::string::npos) << out;
}

TEST_F(HardwareThreadTest, SixteenthFailedPassEndsTheProgram) {
  // Two requests per pass keep the sixteen failing passes short.
  UseWorkedExample(2);
  UseDrive("./dev", "");
  CountReads(MediumError(0));
  // Adding 10 to the return value means a thread that returns gives an exit code of 10 or more, so
  // an exit code of 1 can only come from the program ending itself.
  const ChildResult child =
      RunInChild([this] { return static_cast<int>(RunAsOnlyThread(ThreadCode)) + 10; });
  EXPECT_EQ(child.exitCode, 1);
  std::string expected;
  // Fifteen failure lines, pass 0 to pass 14. The sixteenth failure prints only the retry-limit
  // message, and 16 passes of 2 requests make 32 reads.
  for (int i = 0; i <= 14; ++i) expected += "pass " + std::to_string(i) + " failed\n";
  expected += "number of read retries exceeded maximum allowed\n";
  EXPECT_EQ(child.out, expected);
  EXPECT_EQ(ReadsCounted(), 16u * 2u);
}

TEST_F(HardwareThreadTest, FailedPassWithDebugOutputNamesTheRead) {
  UseWorkedExample(2);
  DebugOutput = 1;
  UseDrive("./dev", "");
  // With N = 2, calls 0-1 are read 1 and calls 2-3 are read 2. Call 3, the last of read 2, fails,
  // and everything after the sequence succeeds.
  script_->OnSequence(testsupport::CdbMatch{scsi::kRead10, {}, {}},
                      {Good(), Good(), Good(), MediumError(7)}, Good());
  const std::string out = CaptureOutput([&] { EXPECT_EQ(RunAsOnlyThread(ThreadCode), 0u); });
  const auto inRead = out.find("in read 2\npass 0 failed\n");
  ASSERT_NE(inRead, std::string::npos) << out;
  // The diagnostics of the failed request come first, the sense in words among them.
  EXPECT_NE(out.substr(0, inRead).find("Strange reaction: SCSI Status: 02h"), std::string::npos)
      << out;
  // The medium-error sense is spelled out and followed by a blank line just before the failure
  // lines.
  EXPECT_NE(out.find("\nMEDIUM ERROR: Unrecovered read error\n\nin read 2\npass 0 failed\n"),
            std::string::npos)
      << out;
}

TEST_F(HardwareThreadTest, UnitNotReadyEndsTheProgram) {
  UseWorkedExample(2);
  UseDrive("./dev", "");
  // Sense key NOT READY with ASC 04h, "logical unit not ready" under SCSI; no read may be sent
  // after it.
  script_->On(scsi::kTestUnitReady, testsupport::CheckCondition(scsi::kNotReady, 0x04, 0x00));
  CountReads(Good());
  const ChildResult child =
      RunInChild([this] { return static_cast<int>(RunAsOnlyThread(ThreadCode)) + 10; });
  EXPECT_EQ(child.exitCode, 1);
  EXPECT_EQ(child.out, "\nError: Unit not ready!");
  EXPECT_EQ(ReadsCounted(), 0u);
}

// Sense key UNIT ATTENTION with ASC 29h, the SCSI code for a power-on or reset occurrence.
testsupport::ScsiReply UnitAttention() {
  return testsupport::CheckCondition(scsi::kUnitAttention, 0x29, 0x00);
}

TEST_F(HardwareThreadTest, UnitAttentionIsAskedAgainBeforeTheUnitIsJudged) {
  UseWorkedExample(2);
  UseDrive("./dev", "");
  script_->OnSequence(testsupport::CdbMatch{scsi::kTestUnitReady, {}, {}},
                      {UnitAttention(), UnitAttention(), UnitAttention()}, Good());
  testing::internal::CaptureStdout();
  EXPECT_EQ(RunAsOnlyThread(ThreadCode), 0u);
  // Buffered standard output has to be flushed before the capture is collected, or part of the
  // report could be lost.
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Unit not ready"), std::string::npos) << out;
  // Three attentions followed by one good reply mean exactly four TEST UNIT READY requests before
  // the reads begin.
  EXPECT_EQ(script_->CountOf(scsi::kTestUnitReady), 4u);
  EXPECT_EQ(Reads().size(), 4u * 2u);
}

TEST_F(HardwareThreadTest, UnitAttentionThatDoesNotClearEndsTheProgram) {
  UseWorkedExample(2);
  UseDrive("./dev", "");
  // A fifth request would find the unit ready.
  script_->OnSequence(testsupport::CdbMatch{scsi::kTestUnitReady, {}, {}},
                      {UnitAttention(), UnitAttention(), UnitAttention(), UnitAttention()}, Good());
  CountReads(Good());
  const ChildResult child =
      RunInChild([this] { return static_cast<int>(RunAsOnlyThread(ThreadCode)) + 10; });
  EXPECT_EQ(child.exitCode, 1);
  EXPECT_EQ(child.out, "\nError: Unit not ready!");
  EXPECT_EQ(ReadsCounted(), 0u);
}

TEST_F(HardwareThreadTest, FailedUnitReadyCallEndsTheProgram) {
  UseWorkedExample(2);
  UseDrive("./dev", "");
  // EIO is 5, and the message adds the system's text for that error.
  script_->On(scsi::kTestUnitReady, testsupport::TransportFailure(EIO));
  CountReads(Good());
  const ChildResult child =
      RunInChild([this] { return static_cast<int>(RunAsOnlyThread(ThreadCode)) + 10; });
  EXPECT_EQ(child.exitCode, 1);
  EXPECT_EQ(child.out, "\nError: Unit not ready, error was 5\nInput/output error\n");
  EXPECT_EQ(ReadsCounted(), 0u);
}

TEST_F(HardwareThreadTest, DeviceThatCannotBeOpenedEndsTheProgram) {
  UseWorkedExample(2);
  // No drive is scripted under this path, so opening the SCSI port fails with 2 (ENOENT).
  std::strcpy(ScsiPortName, "./missing");
  const ChildResult child =
      RunInChild([this] { return static_cast<int>(RunAsOnlyThread(ThreadCode)) + 10; });
  EXPECT_EQ(child.exitCode, 1);
  EXPECT_EQ(child.out.rfind("error opening ScsiPort. error: 2\n", 0), 0u) << child.out;
}

TEST_F(HardwareThreadTest, CacheToHostPassRereadsOneRangeThroughTheFile) {
  UseWorkedExample(130);
  ShowCacheSpeed = 1;
  // The image holds four transfers of 69120 bytes for the cache-to-host pass to read through the
  // file.
  testsupport::MakeImage(File("disk.img"), 4 * 69120);
  UseDrive("./dev", "./disk.img");
  const std::string out = CaptureOutput([&] { EXPECT_EQ(RunAsOnlyThread(ThreadCode), 0u); });
  // The cache-to-host line must follow read 4's line directly and precede the exec time that ends
  // the output.
  const std::regex cacheRow(
      "\\(at logical block 4161400\\)\n\n       Cache-to-Host \\(in KBytes/sec\\): [0-9]+\\.[0-9]\n\n"
      "                    thread exec time: [0-9]+\n$");
  EXPECT_TRUE(std::regex_search(out, cacheRow)) << out;
}

struct CachePassFailure {
  const char* name;
  std::uint64_t imageBytes;  // 0: no file-level access at all
  const char* message;
};

class CachePassFailureTest : public HardwareThreadTest,
                             public testing::WithParamInterface<CachePassFailure> {};

// A failed cache pass makes the thread return 1 without ending the program. It must still mark
// itself complete and give up the printing flag.
TEST_P(CachePassFailureTest, EndsOnlyThisThreadAndCountsIt) {
  const CachePassFailure& c = GetParam();
  UseWorkedExample(130);
  ShowCacheSpeed = 1;
  if (c.imageBytes != 0) testsupport::MakeImage(File("disk.img"), c.imageBytes);
  UseDrive("./dev", c.imageBytes != 0 ? "./disk.img" : "");
  const std::string out = CaptureOutput([&] { EXPECT_EQ(RunAsOnlyThread(ThreadCode), 1u); });
  EXPECT_EQ(out, c.message);
  EXPECT_EQ(Complete.load(), 1);
  EXPECT_EQ(ThreadPrinting.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CachePassFailureTest,
    testing::Values(CachePassFailure{"ShortRead", 69120 + 1000,
                                     "Bytes readen 1000 != TransferSize 69120\n"},
                    CachePassFailure{"ReadFails", 0, "Error 6 reading ./dev\n"}),
    [](const testing::TestParamInfo<CachePassFailure>& info) {
      return std::string(info.param.name);
    });

// How many requests a pass sends. None (N <= 0) is no failure: the thread
// reports and counts itself like any other. The first 128 requests are not
// timed, so up to N = 128 the four rates, and up to N = 1 the cache-to-host
// rate, measure nothing and show 0.0.
struct RequestCountCase {
  const char* name;
  std::int32_t requests;
};

std::string RequestCountName(const testing::TestParamInfo<RequestCountCase>& info) {
  return info.param.name;
}

// Cases on both sides of 0, 1 and the 128 untimed requests.
const RequestCountCase kRequestCounts[] = {
    {"MinusOne", -1},
    {"Zero", 0},
    {"One", 1},
    {"OneHundredTwentyEight", 128},
    {"OneHundredTwentyNine", 129},
};

class HardwareRequestCountTest : public HardwareThreadTest,
                                 public testing::WithParamInterface<RequestCountCase> {};

TEST_P(HardwareRequestCountTest, EveryPassSucceedsAndUntimedRatesShowZero) {
  const std::int32_t n = GetParam().requests;
  // N may be negative; the read count below clamps it to 0 with max.
  UseWorkedExample(n);
  ShowCacheSpeed = 1;
  testsupport::MakeImage(File("disk.img"), 2 * 69120);
  UseDrive("./dev", "./disk.img");
  CountReads(testsupport::GoodTransferred(69120));
  // A child, since the failures that N once caused end the program.
  const ChildResult child =
      RunInChild([this] { return static_cast<int>(RunAsOnlyThread(ThreadCode)) + 10; });
  // 10 means the thread returned 0; the +10 keeps this apart from the program ending itself with
  // 1.
  EXPECT_EQ(child.exitCode, 10) << child.out;
  EXPECT_EQ(ReadsCounted(), 4u * static_cast<std::uint64_t>(std::max(n, 0)));
  EXPECT_EQ(child.out.find("failed"), std::string::npos) << child.out;
  EXPECT_EQ(
      child.out.rfind("\n                        thread index: 1 0 0(1) 0(2) 0(3) 0(4) 0(5)\n", 0),
      0u)
      << child.out;
  const std::regex rate("\\(in KBytes/sec\\): ([0-9]+\\.[0-9])");
  std::vector<std::string> rates;
  for (auto it = std::sregex_iterator(child.out.begin(), child.out.end(), rate);
       it != std::sregex_iterator(); ++it) {
    rates.push_back((*it)[1]);
  }
  // Four read rates followed by the cache-to-host rate.
  ASSERT_EQ(rates.size(), 5u) << child.out;
  // Only when n <= 128 are all four rates untimed; at 129 they are left unchecked.
  for (int k = 0; k < 4 && n <= 128; ++k) EXPECT_EQ(rates[k], "0.0") << "read " << k + 1;
  if (n <= 1) {
    EXPECT_EQ(rates[4], "0.0");
  }
  EXPECT_NE(child.out.find("                    thread exec time: "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Counts, HardwareRequestCountTest, testing::ValuesIn(kRequestCounts),
                         RequestCountName);

struct BadSize {
  const char* name;
  std::uint32_t pages;
  std::int32_t sectorSize;
};

class UnusableRequestSizeTest : public HardwareThreadTest,
                                public testing::WithParamInterface<BadSize> {};

TEST_P(UnusableRequestSizeTest, EndsWithAMessageBeforeAnyRead) {
  UseWorkedExample(2);
  // The request size comes from these two values; each case makes it zero, negative, or larger
  // than READ(10)'s 16-bit block count allows.
  IoScsiData.MaximumPhysicalPages = GetParam().pages;
  SectorSize = GetParam().sectorSize;
  UseDrive("./dev", "");
  CountReads(Good());
  const ChildResult child =
      RunInChild([this] { return static_cast<int>(RunAsOnlyThread(ThreadCode)) + 10; });
  EXPECT_EQ(child.exitCode, 1);
  EXPECT_EQ(child.out.rfind("no usable request size: ", 0), 0u) << child.out;
  // The message must fit on a single line, so it contains exactly one newline.
  EXPECT_EQ(std::count(child.out.begin(), child.out.end(), '\n'), 1) << child.out;
  EXPECT_EQ(ReadsCounted(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableRequestSizeTest,
    testing::Values(BadSize{"ZeroBlockLength", 17, 0}, BadSize{"NoPhysicalPages", 0, 512},
                    BadSize{"RequestOfNoBytes", 1, 4096}, BadSize{"MoreThan65535Blocks", 32768, 1},
                    BadSize{"NegativeBlockLength", 17, -512}),
    [](const testing::TestParamInfo<BadSize>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace runphase
