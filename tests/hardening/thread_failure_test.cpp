// The failure paths of both kinds of test thread, each provoked in a whole
// run of the program and each ending with its message and exit code, never
// hanging: the thread's own open of the device fails; a read fails for good;
// a read comes back short. The faults are real: the process runs out of
// descriptors, or strace makes the image's reads fail or return nothing.
// (A unit that is not ready and the hardware level's retries on a scripted
// drive are covered in-process by the test-phase tests.)
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <ostream>
#include <string>
#include <vector>

#include "hardening_support.h"
#include "program_runner.h"

namespace {

using hardening::Count;
using hardening::Dword;
using testsupport::DefaultSettings;
using testsupport::KelvarinPath;
using testsupport::ProgramResult;
using testsupport::TempDir;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr int kTimeoutSeconds = 180;

const std::string kUtilization =
    "\n        CPU Utilization \\(in percent\\): -?[0-9.]+\n"
    "                           void time: [0-9]+\n"
    "                            I/O time: [0-9]+\n$";

struct Level {
  const char* name;
  std::uint32_t softwareIo;
};

void PrintTo(const Level& c, std::ostream* os) { *os << c.name; }

std::string LevelName(const testing::TestParamInfo<Level>& info) { return info.param.name; }

class ThreadFailureThreads : public testing::TestWithParam<Level> {
 protected:
  void SetUp() override {
    char* real = realpath(dir_.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    image_ = std::string(real) + "/disk.img";
    std::free(real);
    testsupport::MakeImage(image_, 32 * kMiB);
  }

  // A short complete run: few requests, the cache pass on, 1 MiB scan steps.
  std::string Hive(std::uint32_t threads) {
    return testsupport::WriteHive(
        dir_.File("settings.reg"),
        DefaultSettings("./disk.img", {{"NumberOfThreads", Dword(threads)},
                                       {"NumberOfIoRequests", Dword(8)},
                                       {"SoftwareIo", Dword(GetParam().softwareIo)},
                                       {"ShowCacheSpeed", Dword(1)},
                                       {"ShowDefectList", Dword(0)},
                                       {"SingleStepInKBytes", Dword(1024)}}));
  }

  ProgramResult Run(std::vector<std::string> prefix, std::uint32_t threads) {
    const bool traced = !prefix.empty() && prefix.front() == "/usr/bin/strace";
    prefix.push_back(KelvarinPath());
    std::map<std::string, std::optional<std::string>> env = {{"KELVARIN_REGISTRY", Hive(threads)}};
    if (traced) env.insert(hardening::NoLeakCheckUnderPtrace());
    return testsupport::RunProgram(prefix, dir_.path(), env, kTimeoutSeconds);
  }

  // The run with strace turning the image's `call` into `fault` (an
  // inject= specification) for every thread of the process.
  ProgramResult RunInjected(const std::string& call, const std::string& fault,
                            std::uint32_t threads) {
    return Run({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", image_, "-e",
                "trace=" + call, "-e", "inject=" + call + ":" + fault},
               threads);
  }

  static std::string TestPhase(const ProgramResult& run) {
    const auto at = run.out.find("                 Executing non-destructive tests\n");
    return at == std::string::npos ? std::string() : run.out.substr(at);
  }

  TempDir dir_;
  std::string image_;
};

// The limit on open descriptors is lowered until the reports still run but
// the thread's own open of the drive is the first open that does not fit.
TEST_P(ThreadFailureThreads, OwnOpenOfTheDeviceFails) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  for (int limit = 4; limit <= 32; ++limit) {
    const auto run = Run({"/usr/bin/prlimit", "--nofile=" + std::to_string(limit)}, 1);
    ASSERT_FALSE(run.timedOut) << run.out;
    const std::string phase = TestPhase(run);
    if (phase.empty()) continue;  // too few for the reports
    if (phase.find("error opening ScsiPort.") == std::string::npos) {
      // The reports needed more descriptors at some moment than they keep:
      // the thread's open fits under the same limit.
      if (hardening::Sanitized()) {
        GTEST_SKIP() << "the sanitizer runtime's own descriptors during the reports leave room "
                        "for the thread's open at every limit";
      }
      FAIL() << "at the lowest limit that lets the reports run (" << limit
             << ") the thread's open succeeds\n"
             << run.out;
    }
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_EQ(phase,
              "                 Executing non-destructive tests\n"
              "                 ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\n"
              "error opening ScsiPort. error: 24\nToo many open files\n")
        << "descriptor limit " << limit;
    return;
  }
  FAIL() << "no descriptor limit let the reports run";
}

// Every read of the image fails with EIO. The hardware level retries each
// pass up to sixteen times and then ends the program; the software level
// reports the failed read, counts the thread and the run goes on to its end:
// the scan reports each of its 32 steps as failed, maps them, writes the
// results file, and the exit code tells that test threads failed (4) and that
// the scan met unreadable blocks (16).
TEST_P(ThreadFailureThreads, ReadFailsForGood) {
  std::string why;
  if (!hardening::StraceUsable(&why)) GTEST_SKIP() << why;
  const bool software = GetParam().softwareIo != 0;
  // The hardware level reads through the emulated disk (pread), the software
  // level and the scan through the file (read).
  // One hardware thread, so that its sixteen attempts are not interleaved
  // with another thread's.
  const auto run = RunInjected(software ? "read" : "pread64", "error=EIO", software ? 2 : 1);
  ASSERT_FALSE(run.timedOut) << "the run hung\n" << run.out;
  const std::string phase = TestPhase(run);
  ASSERT_FALSE(phase.empty()) << run.out;
  if (software) {
    EXPECT_EQ(Count(phase, "Error 5 reading ./disk.img\n"), 2u) << phase;
    EXPECT_EQ(Count(phase, "thread exec time"), 0u) << phase;
    EXPECT_EQ(Count(phase, "error 5 reading ./disk.img\n"), 32u) << phase;
    EXPECT_TRUE(std::regex_search(phase, std::regex(kUtilization))) << phase;
    EXPECT_EQ(run.exitCode, 4 + 16) << phase;
    EXPECT_EQ(access(dir_.File("kelvarin.rst").c_str(), F_OK), 0);
    EXPECT_EQ(access(dir_.File("kelvarin.map").c_str(), F_OK), 0);
  } else {
    std::string attempts;
    for (int i = 0; i <= 14; ++i) attempts += "pass " + std::to_string(i) + " failed\n";
    EXPECT_NE(phase.find(attempts + "number of read retries exceeded maximum allowed\n"),
              std::string::npos)
        << phase;
    EXPECT_EQ(Count(phase, "thread exec time"), 0u) << phase;
    EXPECT_EQ(phase.find("CPU Utilization"), std::string::npos) << phase;
    EXPECT_EQ(run.exitCode, 1) << phase;
    EXPECT_EQ(access(dir_.File("kelvarin.rst").c_str(), F_OK), -1);
  }
}

// Every file-level read of the image returns no bytes: the software level's
// reads, and at the hardware level the cache-to-host pass (its SCSI reads go
// on working). Each thread reports the short read once and is counted; every
// step of the scan comes back short and is mapped as unreadable; the run goes
// on to its end, with the exit code of failed threads and of unreadable blocks.
TEST_P(ThreadFailureThreads, ReadComesBackShort) {
  std::string why;
  if (!hardening::StraceUsable(&why)) GTEST_SKIP() << why;
  const bool software = GetParam().softwareIo != 0;
  const auto run = RunInjected("read", "retval=0", 2);
  ASSERT_FALSE(run.timedOut) << "the run hung\n" << run.out;
  const std::string phase = TestPhase(run);
  ASSERT_FALSE(phase.empty()) << run.out;
  const std::regex shortRead(software ? "Bytes readen 0 != RaidIoRequestSize [0-9]+\n"
                                      : "Bytes readen 0 != TransferSize [0-9]+\n");
  const auto shorts = std::distance(std::sregex_iterator(phase.begin(), phase.end(), shortRead),
                                    std::sregex_iterator());
  EXPECT_EQ(shorts, 2) << phase;
  EXPECT_EQ(Count(phase, "thread exec time"), 0u) << phase;
  if (!software) {
    EXPECT_EQ(Count(phase, "failed"), 0u) << phase;
  }
  EXPECT_EQ(Count(phase, "\nbytes readen 0 != IoRequestSize 1048576\n"), 32u) << phase;
  EXPECT_TRUE(std::regex_search(phase, std::regex(kUtilization))) << phase;
  EXPECT_EQ(run.exitCode, 4 + 16) << phase;
  EXPECT_EQ(access(dir_.File("kelvarin.rst").c_str(), F_OK), 0);
  EXPECT_EQ(access(dir_.File("kelvarin.map").c_str(), F_OK), 0);
}

// A thread that sends no request still frees its buffer and closes its
// device handle: LeakSanitizer (the AddressSanitizer build) finds nothing at
// the end of the run, with no suppression of the threads' memory.
TEST_P(ThreadFailureThreads, AThreadWithoutRequestsLeavesNothingBehind) {
  if (!hardening::Sanitized()) GTEST_SKIP() << "leaks are found by the sanitizer build";
  for (const char* requests : {"dword:00000000", "dword:ffffffff"}) {
    SCOPED_TRACE(requests);
    testsupport::WriteHive(
        dir_.File("settings.reg"),
        DefaultSettings("./disk.img", {{"NumberOfThreads", Dword(1)},
                                       {"NumberOfIoRequests", requests},
                                       {"SoftwareIo", Dword(GetParam().softwareIo)},
                                       {"SingleStepInKBytes", Dword(1024)}}));
    std::remove(dir_.File("kelvarin.rst").c_str());
    const ProgramResult run = testsupport::RunProgram(
        {KelvarinPath()}, dir_.path(), {{"KELVARIN_REGISTRY", dir_.File("settings.reg")}},
        kTimeoutSeconds);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err.find("LeakSanitizer"), std::string::npos) << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, ThreadFailureThreads,
                         testing::Values(Level{"Hardware", 0}, Level{"Software", 1}), LevelName);

}  // namespace
