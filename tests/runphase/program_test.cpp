// Whole runs of the built kelvarin on an image through the emulated disk.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "sanitized.h"
#include "program_runner.h"

namespace {

using testsupport::Count;
using testsupport::DefaultSettings;
using testsupport::Dword;
using testsupport::KelvarinPath;
using testsupport::RunProgram;
using testsupport::TempDir;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The emulated disk's requests are about 1 MiB; 130 requests per pass and the
// 16 MiB kept below the end of the drive fit 160 MiB.
constexpr std::uint64_t kImageBytes = 160 * kMiB;

struct RunCase {
  const char* name;
  std::uint32_t softwareIo;
  std::uint32_t threads;
  std::uint32_t requests;
};

class WholeRunTest : public testing::TestWithParam<RunCase> {};

TEST_P(WholeRunTest, CompletesWritesTheResultsAndLeavesTheImageAlone) {
  const RunCase& c = GetParam();
  TempDir dir;
  testsupport::MakeImage(dir.File("disk.img"), kImageBytes);
  const std::string before = testsupport::Sha256OfFile(dir.File("disk.img"));
  const std::string hive = testsupport::WriteHive(
      dir.File("settings.reg"),
      DefaultSettings("./disk.img", {{"NumberOfThreads", Dword(c.threads)},
                                     {"SoftwareIo", Dword(c.softwareIo)},
                                     {"NumberOfIoRequests", Dword(c.requests)},
                                     {"ShowCacheSpeed", Dword(1)},
                                     {"ShowDefectList", Dword(0)},
                                     {"SingleStepInKBytes", Dword(1024)}}));
  const auto run = RunProgram({KelvarinPath()}, dir.path(), {{"KELVARIN_REGISTRY", hive}}, 240);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(run.err, "");

  const auto tests = run.out.find("                 Executing non-destructive tests\n");
  ASSERT_NE(tests, std::string::npos) << run.out;
  const std::string phase = run.out.substr(tests);
  EXPECT_EQ(Count(phase, "                        thread index: "), c.threads) << phase;
  EXPECT_EQ(Count(phase, "       Cache-to-Host (in KBytes/sec): "), c.threads) << phase;
  EXPECT_EQ(Count(phase, "                    thread exec time: "), c.threads) << phase;
  EXPECT_EQ(Count(phase, "failed"), 0u) << phase;
  EXPECT_EQ(Count(phase, "Surface-to-Cache (in KBytes/sec): "), 4 * c.threads);
  EXPECT_NE(phase.find("         Logical capacity (in Bytes): 0x000000000A000000 (167772160)\n"),
            std::string::npos)
      << phase;
  EXPECT_TRUE(
      std::regex_search(phase, std::regex("\n        CPU Utilization \\(in percent\\): "
                                          "-?[0-9]+\\.[0-9]{2}\n"
                                          "                           void time: [0-9]+\n"
                                          "                            I/O time: [0-9]+\n$")))
      << phase;

  const std::regex step("            ([0-9]{8}) \\(in KBytes/sec\\): ([0-9]{8})\n");
  std::vector<std::uint32_t> printed;
  for (auto it = std::sregex_iterator(phase.begin(), phase.end(), step);
       it != std::sregex_iterator(); ++it) {
    printed.push_back(static_cast<std::uint32_t>(std::stoul((*it)[2])));
  }
  ASSERT_EQ(printed.size(), kImageBytes / kMiB);

  const std::string file = testsupport::ReadFileBytes(dir.File("kelvarin.rst"));
  ASSERT_EQ(file.size(), 4 + 4 * printed.size());
  std::vector<std::uint32_t> stored(printed.size() + 1);
  std::memcpy(stored.data(), file.data(), file.size());
  EXPECT_EQ(stored[0], 4 * printed.size());
  EXPECT_EQ(std::vector<std::uint32_t>(stored.begin() + 1, stored.end()), printed);

  EXPECT_EQ(testsupport::Sha256OfFile(dir.File("disk.img")), before);
}

INSTANTIATE_TEST_SUITE_P(Levels, WholeRunTest,
                         testing::Values(RunCase{"Hardware", 0, 2, 130},
                                         RunCase{"Software", 1, 2, 16}),
                         [](const testing::TestParamInfo<RunCase>& info) {
                           return std::string(info.param.name);
                         });

// With 1 GiB thread stacks and an address space of about 2.85 GB, two test
// threads fit and the third cannot be created.
TEST(ThreadCreation, FailureOfTheThirdOfFourEndsTheRunWithCode1) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  TempDir dir;
  testsupport::MakeImage(dir.File("disk.img"), kImageBytes);
  const std::string hive = testsupport::WriteHive(
      dir.File("settings.reg"), DefaultSettings("./disk.img", {{"NumberOfThreads", Dword(4)},
                                                               {"NumberOfIoRequests", Dword(130)},
                                                               {"ShowDefectList", Dword(0)}}));
  const auto run =
      RunProgram({"/usr/bin/prlimit", "--stack=1073741824", "--as=2850000000", KelvarinPath()},
                 dir.path(), {{"KELVARIN_REGISTRY", hive}}, 120);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 1);
  const std::string tail = "\nthread creation failed\n";
  ASSERT_GE(run.out.size(), tail.size()) << run.out;
  // Threads that started may have printed before the process ended, nothing after.
  EXPECT_NE(run.out.find(tail), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("CPU Utilization"), std::string::npos) << run.out;
  EXPECT_EQ(Count(run.out, "thread creation failed"), 1u);
  EXPECT_EQ(access(dir.File("kelvarin.rst").c_str(), F_OK), -1);
}

// Standard output is line-buffered: what a run has printed reaches a pipe or
// a file at once, so a run stopped during the scan leaves every report before
// it, the thread reports included, in its log.
TEST(StandardOutput, LinesReachAPipeAsTheyArePrinted) {
  TempDir dir;
  testsupport::MakeImage(dir.File("disk.img"), kImageBytes);
  const std::string hive = testsupport::WriteHive(
      dir.File("settings.reg"), DefaultSettings("./disk.img", {{"NumberOfThreads", Dword(2)},
                                                               {"NumberOfIoRequests", Dword(130)},
                                                               {"ShowDefectList", Dword(0)},
                                                               {"SingleStepInKBytes", Dword(4)}}));
  bool stopped = false;
  const auto run =
      RunProgram({KelvarinPath()}, dir.path(), {{"KELVARIN_REGISTRY", hive}}, 240,
                 [&](pid_t pid, const std::string& out) {
                   // The geometry block comes just before the scan.
                   if (!stopped && Count(out, "thread exec time: ") == 2 &&
                       out.find("Logical capacity (in Bytes): ") != std::string::npos) {
                     stopped = kill(pid, SIGKILL) == 0;
                   }
                 });
  ASSERT_FALSE(run.timedOut);
  ASSERT_TRUE(stopped) << "the thread reports did not show while the run went on\n" << run.out;
  EXPECT_EQ(run.exitCode, 128 + SIGKILL);
  // Stopped in the scan (40960 steps of 4 KBytes), whose step lines come after it.
  EXPECT_EQ(run.out.find(" (in KBytes/sec): 0000"), std::string::npos) << run.out;
  EXPECT_EQ(Count(run.out, "    Surface-to-Cache (in KBytes/sec): "), 8u) << run.out;
}

// A run whose standard output cannot be written ends with a non-zero exit
// code and says why on standard error; the results file is still written.
TEST(StandardOutput, WriteErrorMakesTheExitCodeNonZero) {
  TempDir dir;
  testsupport::MakeImage(dir.File("disk.img"), 32 * kMiB);
  const std::string hive =
      testsupport::WriteHive(dir.File("settings.reg"),
                             DefaultSettings("./disk.img", {{"NumberOfThreads", Dword(1)},
                                                            {"NumberOfIoRequests", Dword(8)},
                                                            {"ShowDefectList", Dword(0)},
                                                            {"SingleStepInKBytes", Dword(1024)}}));
  const auto run = RunProgram({"/bin/sh", "-c", "exec \"$0\" >/dev/full", KelvarinPath()},
                              dir.path(), {{"KELVARIN_REGISTRY", hive}}, 120);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 8);
  EXPECT_EQ(run.err, "kelvarin: standard output could not be written\n");
  EXPECT_EQ(testsupport::ReadFileBytes(dir.File("kelvarin.rst")).size(), 4u + 4u * 32u);
}

}  // namespace
