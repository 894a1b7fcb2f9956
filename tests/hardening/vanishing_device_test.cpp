// The device vanishes while the test threads read it: the image is cut to
// nothing as soon as the threads run.
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <ostream>
#include <string>

#include "hardening_support.h"
#include "program_runner.h"

namespace {

using hardening::Count;
using hardening::Dword;
using testsupport::DefaultSettings;
using testsupport::KelvarinPath;
using testsupport::TempDir;

constexpr std::uint64_t kMiB = 1024 * 1024;

// The image is cut to nothing as soon as the test threads exist. Every read
// after that comes back short: each thread reports it and is counted, the
// run never hangs, and it ends as its level prescribes.
struct Vanishing {
  const char* name;
  std::uint32_t softwareIo;
  std::uint32_t requests;
  int threads;
};

void PrintTo(const Vanishing& c, std::ostream* os) { *os << c.name; }

class VanishingDeviceThreads : public testing::TestWithParam<Vanishing> {};

TEST_P(VanishingDeviceThreads, ShortReadsAreReportedAndTheRunEnds) {
  const Vanishing& c = GetParam();
  TempDir dir;
  const std::string image = dir.File("disk.img");
  testsupport::MakeImage(image, 160 * kMiB);
  const int kThreads = c.threads;
  const std::string hive = testsupport::WriteHive(
      dir.File("settings.reg"),
      DefaultSettings("./disk.img", {{"NumberOfThreads", Dword(kThreads)},
                                     {"NumberOfIoRequests", Dword(c.requests)},
                                     {"SoftwareIo", Dword(c.softwareIo)},
                                     {"ShowCacheSpeed", Dword(1)},
                                     {"ShowDefectList", Dword(0)},
                                     {"SingleStepInKBytes", Dword(1024)}}));
  bool truncated = false;
  const auto run =
      hardening::WatchedRun({KelvarinPath()}, dir.path(), {{"KELVARIN_REGISTRY", hive}}, 240,
                            [&](pid_t pid, const std::string& out) {
                              if (truncated) return;
                              // The reports are in the output and the test threads exist: the
                              // program has only a main thread until it starts them, and its
                              // output may sit in its buffer, so the threads are the signal.
                              if (hardening::ThreadsOf(pid) > 1)
                                truncated = truncate(image.c_str(), 0) == 0;
                              (void)out;
                            });
  ASSERT_TRUE(truncated) << "the threads were never seen running\n" << run.out;
  ASSERT_FALSE(run.timedOut) << "the run hung\n" << run.out;
  const std::string err = testsupport::WithoutProbeNote(testsupport::WithoutSlowPlaces(run.err));
  const auto tests = run.out.find("                 Executing non-destructive tests\n");
  ASSERT_NE(tests, std::string::npos) << run.out;
  const std::string phase = run.out.substr(tests);
  if (c.softwareIo) {
    // No retries at this level: every thread that read after the cut says
    // so once and is counted; the scan finds nothing to read; the run goes
    // on to its end, whose exit code tells that a thread failed (4) and that
    // no results file was written (2).
    const std::size_t shortReads = Count(phase, "Bytes readen ");
    const std::size_t finished = Count(phase, "thread exec time: ");
    EXPECT_GE(shortReads, 1u) << phase;
    EXPECT_EQ(shortReads + finished, static_cast<std::size_t>(kThreads)) << phase;
    EXPECT_TRUE(std::regex_search(phase, std::regex("Bytes readen 0 != RaidIoRequestSize [0-9]+")))
        << phase;
    EXPECT_EQ(run.exitCode, 4 + 2) << phase;
    EXPECT_EQ(err, "");
    EXPECT_NE(phase.find("CPU Utilization (in percent): "), std::string::npos) << phase;
  } else {
    // The drive is gone: a thread that checks the unit after the cut finds
    // it not ready, one that is already reading fails every pass until its
    // sixteenth attempt. Either ends the program.
    const bool notReady = phase.find("\nError: Unit not ready!") != std::string::npos;
    const bool retriesExceeded =
        phase.find("pass 0 failed\n") != std::string::npos &&
        phase.find("number of read retries exceeded maximum allowed\n") != std::string::npos;
    EXPECT_TRUE(notReady || retriesExceeded) << phase;
    // Standard output is a pipe: standard error repeats what ended the run.
    EXPECT_TRUE(err == "kelvarin: Error: Unit not ready!\n" ||
                err == "kelvarin: number of read retries exceeded maximum allowed\n")
        << err;
    EXPECT_EQ(phase.find("CPU Utilization"), std::string::npos) << phase;
    EXPECT_EQ(run.exitCode, 1) << phase;
  }
  EXPECT_EQ(access(dir.File("kelvarin.rst").c_str(), F_OK), -1);
}

INSTANTIATE_TEST_SUITE_P(Levels, VanishingDeviceThreads,
                         testing::Values(Vanishing{"Software", 1, 80, 3},
                                         // One thread: its last words end the output.
                                         Vanishing{"Hardware", 0, 130, 1}),
                         [](const testing::TestParamInfo<Vanishing>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
