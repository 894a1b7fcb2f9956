// The linear scan on a failing surface: failed steps are narrowed to their
// unreadable blocks, the scan goes on, and the map holds what it found.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "program_runner.h"
#include "runphase_fixture.h"
#include "scan_surface.h"

namespace runphase {
namespace {

constexpr std::uint32_t kStepKBytes = 256;
constexpr std::uint64_t kStep = kStepKBytes * 1024;
constexpr std::uint64_t kSteps = 8;
constexpr std::uint64_t kBlock = 512;
constexpr std::uint64_t kBlocksPerStep = kStep / kBlock;

using testsupport::MapLine;
using testsupport::ReadMap;

std::vector<std::uint32_t> PrintedSamples(const std::string& out) {
  std::vector<std::uint32_t> samples;
  const std::regex line("            ([0-9]{8}) \\(in KBytes/sec\\): ([0-9]{8})\n");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    samples.push_back(static_cast<std::uint32_t>(std::stoul((*it)[2])));
  }
  return samples;
}

// A drive whose blocks in `bad` fail every read that touches them with
// `error`, as a disk's medium error fails the whole request. Every read is
// logged.
struct FaultyDrive {
  std::set<std::uint64_t> bad;  // block numbers
  int error = EIO;
  std::uint64_t goneFrom = UINT64_MAX;  // from this byte on every read fails with ENODEV
  std::vector<std::pair<std::uint64_t, std::uint32_t>> reads;

  platform::FileReadFault Answer(std::uint64_t offset, std::uint32_t length) {
    reads.emplace_back(offset, length);
    if (offset + length > goneFrom) return {0, ENODEV};
    auto it = bad.lower_bound(offset / kBlock);
    if (it != bad.end() && *it * kBlock < offset + length) return {0, error};
    return {};
  }
};

class FailingSurfaceTest : public RunPhaseTest {
 protected:
  void SetUp() override {
    RunPhaseTest::SetUp();
    unsetenv("KELVARIN_MAP");
  }
  void TearDown() override {
    unsetenv("KELVARIN_MAP");
    RunPhaseTest::TearDown();
  }

  // Scans an image of kSteps steps (and half a step more) through `drive`.
  int Scan(const std::shared_ptr<FaultyDrive>& drive, std::string& out) {
    testsupport::MakeImage(File("disk.img"), kSteps * kStep + kStep / 2);
    UseDrive("./disk.img", "./disk.img", [drive](std::uint64_t offset, std::uint32_t length) {
      return drive->Answer(offset, length);
    });
    return ScanDrive("./disk.img", out);
  }

  int ScanDrive(const char* name, std::string& out) {
    int result = -1;
    out = CaptureOutput([&] { result = ShowDeviceLinearRead(name, kStepKBytes); });
    return result;
  }
};

// The map a scan of a drive with the bad blocks `bad` must give: each bad
// block unreadable, the tail not tried, the rest read.
std::vector<MapLine> ExpectedMap(const std::vector<MapLine>& middle) {
  std::vector<MapLine> map;
  std::uint64_t at = 0;
  for (const auto& [pos, size, status] : middle) {
    if (pos > at) map.emplace_back(at, pos - at, '+');
    map.emplace_back(pos, size, status);
    at = pos + size;
  }
  if (at < kSteps * kStep) map.emplace_back(at, kSteps * kStep - at, '+');
  map.emplace_back(kSteps * kStep, kStep / 2, '?');
  return map;
}

struct NarrowingCase {
  const char* name;
  std::set<std::uint64_t> bad;
  std::vector<MapLine> map;  // between the read parts
  std::set<std::uint64_t> failedSteps;
  std::uint64_t unreadableBlocks;
};

class NarrowingTest : public FailingSurfaceTest,
                      public testing::WithParamInterface<NarrowingCase> {};

TEST_P(NarrowingTest, MapsExactlyTheUnreadableBlocksAndGoesOn) {
  const NarrowingCase& c = GetParam();
  auto drive = std::make_shared<FaultyDrive>();
  drive->bad = c.bad;
  std::string out;
  EXPECT_EQ(Scan(drive, out), 0) << out;

  // One error line for each failed step, then every step's line.
  EXPECT_EQ(testsupport::Count(out, "error 5 reading ./disk.img\n"), c.failedSteps.size()) << out;
  const auto samples = PrintedSamples(out);
  ASSERT_EQ(samples.size(), kSteps);
  for (std::uint64_t i = 0; i < kSteps; ++i) {
    if (c.failedSteps.count(i) != 0) {
      EXPECT_EQ(samples[i], 0u) << "step " << i;
    } else {
      EXPECT_GT(samples[i], 0u) << "step " << i;
    }
  }
  EXPECT_EQ(testsupport::ReadFileBytes(File("kelvarin.rst")).size(), 4 + 4 * kSteps);
  EXPECT_EQ(ReadMap(testsupport::ReadFileBytes(File("kelvarin.map"))), ExpectedMap(c.map));
  EXPECT_EQ(ScanUnreadableBlocks, c.unreadableBlocks);

  // The narrowing reads each block alone at most once, and only blocks of
  // failed steps; the steps after a failed one are read whole as before.
  std::map<std::uint64_t, int> blockReads;
  for (const auto& [offset, length] : drive->reads) {
    if (length == kBlock) {
      EXPECT_EQ(++blockReads[offset], 1) << "block at " << offset << " read twice";
      EXPECT_EQ(c.failedSteps.count(offset / kStep), 1u) << offset;
    } else {
      EXPECT_TRUE(length == kStep || length == 64 * 1024) << length;
    }
  }
  // (A step that happened to be slow is read whole once more.)
  std::set<std::uint64_t> wholeSteps;
  for (const auto& [offset, length] : drive->reads) {
    if (length == kStep) wholeSteps.insert(offset / kStep);
  }
  EXPECT_EQ(wholeSteps.size(), kSteps);
}

constexpr std::uint64_t kLastBlock = kSteps * kBlocksPerStep - 1;

INSTANTIATE_TEST_SUITE_P(
    Cases, NarrowingTest,
    testing::Values(NarrowingCase{"FirstBlock", {0}, {{0, kBlock, '-'}}, {0}, 1},
                    NarrowingCase{"LastBlockOfTheLastStep",
                                  {kLastBlock},
                                  {{kLastBlock * kBlock, kBlock, '-'}},
                                  {kSteps - 1},
                                  1},
                    NarrowingCase{
                        "SeveralInOneStep",
                        {2 * kBlocksPerStep + 5, 2 * kBlocksPerStep + 6, 2 * kBlocksPerStep + 200},
                        {{(2 * kBlocksPerStep + 5) * kBlock, 2 * kBlock, '-'},
                         {(2 * kBlocksPerStep + 200) * kBlock, kBlock, '-'}},
                        {2},
                        3},
                    NarrowingCase{"TwoSteps",
                                  {kBlocksPerStep - 1, kBlocksPerStep},
                                  {{(kBlocksPerStep - 1) * kBlock, 2 * kBlock, '-'}},
                                  {0, 1},
                                  2}),
    [](const testing::TestParamInfo<NarrowingCase>& info) { return std::string(info.param.name); });

// Every block of a step fails: after 64 failing reads (the piece, then 63
// blocks) the step's rest is not tried, and the scan goes on.
TEST_F(FailingSurfaceTest, AWholeStepStopsAfterSixtyFourFailingReads) {
  auto drive = std::make_shared<FaultyDrive>();
  for (std::uint64_t b = 3 * kBlocksPerStep; b < 4 * kBlocksPerStep; ++b) drive->bad.insert(b);
  std::string out;
  EXPECT_EQ(Scan(drive, out), 0);
  EXPECT_EQ(ReadMap(testsupport::ReadFileBytes(File("kelvarin.map"))),
            ExpectedMap({{3 * kStep, 63 * kBlock, '-'},
                         {3 * kStep + 63 * kBlock, kStep - 63 * kBlock, '?'}}));
  EXPECT_EQ(ScanUnreadableBlocks, 63u);
  std::size_t failing = 0;
  for (const auto& [offset, length] : drive->reads) {
    if (offset >= 3 * kStep && offset < 4 * kStep) ++failing;
  }
  EXPECT_EQ(failing, 1u + 64u);  // the step, then 64 failing narrowing reads
  EXPECT_EQ(PrintedSamples(out).size(), kSteps);
}

// A step that comes back short is narrowed like a failed one: the bytes it
// brought are read, the blocks past the end of what the drive holds not.
TEST_F(FailingSurfaceTest, AShortStepIsNarrowedFromWhereItStopped) {
  testsupport::MakeImage(File("big.img"), 3 * kStep);
  testsupport::MakeImage(File("small.img"), 2 * kStep + 16 * kBlock);
  UseDrive("./big.img", "./small.img");
  std::string out;
  EXPECT_EQ(ScanDrive("./big.img", out), 0);
  EXPECT_EQ(testsupport::Count(out, "\nbytes readen 8192 != IoRequestSize 262144\n"), 1u) << out;
  const auto samples = PrintedSamples(out);
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[2], 0u);
  // The piece past the end reads nothing, so do 63 blocks; then the step is left.
  EXPECT_EQ(ReadMap(testsupport::ReadFileBytes(File("kelvarin.map"))),
            (std::vector<MapLine>{{0, 2 * kStep + 16 * kBlock, '+'},
                                  {2 * kStep + 16 * kBlock, 63 * kBlock, '-'},
                                  {2 * kStep + 79 * kBlock, kStep - 79 * kBlock, '?'}}));
  EXPECT_EQ(testsupport::ReadFileBytes(File("kelvarin.rst")).size(), 16u);
}

// A drive that stops answering ends the scan: the steps from there on are not
// tried, and what was measured before is kept.
TEST_F(FailingSurfaceTest, ADriveThatStopsAnsweringEndsTheScan) {
  auto drive = std::make_shared<FaultyDrive>();
  drive->goneFrom = 5 * kStep;
  std::string out;
  EXPECT_EQ(Scan(drive, out), 0);
  EXPECT_EQ(testsupport::Count(out, "error 19 reading ./disk.img\n"), 1u) << out;
  const auto samples = PrintedSamples(out);
  ASSERT_EQ(samples.size(), kSteps);
  for (std::uint64_t i = 0; i < kSteps; ++i) EXPECT_EQ(samples[i] == 0, i >= 5) << i;
  // Two reads after the first failure: no retry.
  EXPECT_EQ(drive->reads.size(), 5u + 2u);
  EXPECT_EQ(ReadMap(testsupport::ReadFileBytes(File("kelvarin.map"))),
            (std::vector<MapLine>{{0, 5 * kStep, '+'}, {5 * kStep, 3 * kStep + kStep / 2, '?'}}));
  EXPECT_EQ(ScanUnreadableBlocks, 0u);
  EXPECT_TRUE(ScanDriveStopped);
}

// A drive that answers no read at all (an sg device without a block
// device): the scan fails as a whole, with no step lines and no files.
TEST_F(FailingSurfaceTest, ADriveThatAnswersNothingWritesNothing) {
  auto drive = std::make_shared<FaultyDrive>();
  drive->goneFrom = 0;
  std::string out;
  EXPECT_EQ(Scan(drive, out), 1);
  EXPECT_EQ(testsupport::Count(out, "error 19 reading ./disk.img\n"), 1u) << out;
  EXPECT_TRUE(PrintedSamples(out).empty()) << out;
  EXPECT_EQ(drive->reads.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(File("kelvarin.rst")));
  EXPECT_FALSE(std::filesystem::exists(File("kelvarin.map")));
  EXPECT_FALSE(ScanDriveStopped);
}

// A healthy drive: no map unless one is asked for, and then every step is
// read; a map never replaces a file.
TEST_F(FailingSurfaceTest, MapOfAHealthyDriveOnlyWhenAskedFor) {
  auto drive = std::make_shared<FaultyDrive>();
  std::string out;
  EXPECT_EQ(Scan(drive, out), 0);
  EXPECT_FALSE(std::filesystem::exists(File("kelvarin.map")));
  // Each step whole, in order (a step that happened to be slow once more).
  ASSERT_GE(drive->reads.size(), kSteps);
  for (std::uint64_t i = 0; i < drive->reads.size(); ++i) {
    EXPECT_EQ(drive->reads[i].second, kStep);
    if (i < kSteps) {
      EXPECT_EQ(drive->reads[i].first, i * kStep);
    }
  }

  std::filesystem::remove(File("kelvarin.rst"));
  setenv("KELVARIN_MAP", "asked.map", 1);
  EXPECT_EQ(Scan(drive, out), 0);
  EXPECT_EQ(ReadMap(testsupport::ReadFileBytes(File("asked.map"))), ExpectedMap({}));

  // A second run keeps the first map.
  std::filesystem::remove(File("kelvarin.rst"));
  testsupport::WriteText(File("asked.map"), "mine\n");
  drive->bad = {7};
  EXPECT_EQ(Scan(drive, out), 0);
  EXPECT_EQ(testsupport::ReadFileBytes(File("asked.map")), "mine\n");
  EXPECT_EQ(ScanUnreadableBlocks, 1u);
}

// Steps slower than 4 times the median are read once more: slow again is a
// slow place, fast the second time was a disturbed read. The samples here
// stand for a scan's: 10000 KBytes/sec is 26 ms a step, so that the
// re-reads of a real image stay well under 4 times that.
TEST_F(FailingSurfaceTest, SlowStepsAreReadAgainAndClassed) {
  testsupport::MakeImage(File("disk.img"), kSteps * kStep);
  std::set<std::uint64_t> reread;
  UseDrive("./disk.img", "./disk.img", [&reread](std::uint64_t offset, std::uint32_t) {
    reread.insert(offset / kStep);
    // Step 6 stays slow: 150 ms, over 4 times the median.
    if (offset == 6 * kStep) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return platform::FileReadFault{};
  });
  HANDLE volume = CreateFileA("./disk.img", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_NO_BUFFERING, nullptr);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  auto* buffer =
      static_cast<std::uint8_t*>(VirtualAlloc(nullptr, kStep, MEM_COMMIT, PAGE_READWRITE));
  ASSERT_NE(buffer, nullptr);
  // Steps 2 (5x: class 4), 5 (20x: class 16) and 6 (100x: class 64) were slow
  // in the scan; step 3 was not read.
  const std::uint32_t samples[kSteps] = {10000, 10000, 2000, 0, 10000, 500, 100, 10000};
  SurfaceFindings findings;
  findings.volumeBytes = kSteps * kStep;
  findings.stepBytes = kStep;
  ReadSlowStepsAgain(volume, buffer, samples, kSteps, findings);
  EXPECT_EQ(findings.medianStepUs, kStep * 1000 / 10000);
  EXPECT_EQ(reread, (std::set<std::uint64_t>{2, 5, 6}));
  ASSERT_EQ(findings.slowSteps.size(), 3u);
  const std::uint32_t factors[] = {4, 16, 64};
  const bool again[] = {false, false, true};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(findings.slowSteps[k].factor, factors[k]) << k;
    EXPECT_EQ(findings.slowSteps[k].slowAgain, again[k]) << k;
  }
  EXPECT_GE(findings.slowSteps[2].secondUs, 150000u);
  EXPECT_EQ(SlowStepsSummary(findings),
            "kelvarin: 1 slow steps slower than 64x the median step at 75.0%\n"
            "kelvarin: 2 more steps were slow only once\n");
  // Steps slow only once name no slow place.
  findings.slowSteps.pop_back();
  EXPECT_EQ(SlowStepsSummary(findings), "");
  VirtualFree(buffer, 0, MEM_RELEASE);
  CloseHandle(volume);
}

// ddrescue's own reader takes the map as it is and lists the bad blocks.
TEST_F(FailingSurfaceTest, DdrescuelogListsTheUnreadableBlocks) {
  if (std::system("command -v ddrescuelog >/dev/null") != 0) {
    GTEST_SKIP() << "ddrescuelog (Debian gddrescue) is not installed";
  }
  auto drive = std::make_shared<FaultyDrive>();
  drive->bad = {0, 1, 700, kLastBlock};
  std::string out;
  EXPECT_EQ(Scan(drive, out), 0);
  const auto listed =
      testsupport::RunProgram({"ddrescuelog", "-l-", "-b512", "kelvarin.map"}, dir_.path());
  EXPECT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out, "0\n1\n700\n" + std::to_string(kLastBlock) + "\n");
  // Not tried: the tail.
  const auto untried =
      testsupport::RunProgram({"ddrescuelog", "-l?", "-b512", "kelvarin.map"}, dir_.path());
  EXPECT_EQ(untried.exitCode, 0) << untried.err;
  EXPECT_EQ(testsupport::Count(untried.out, "\n"), kBlocksPerStep / 2);
}

}  // namespace
}  // namespace runphase
