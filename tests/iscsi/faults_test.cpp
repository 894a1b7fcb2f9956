// The target goes away in the middle of a run: while the test threads read,
// and while the scan reads. Every request has a deadline and a failed session
// is never re-established, so the run reports the failure with the
// benchmark's own messages and ends; it never hangs.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>

#include "private_target.h"
#include "program_runner.h"
#include "run_support.h"
#include "test_kit.h"

namespace {

using testsupport::Dword;

using iscsitest::PrivateTarget;
using Clock = std::chrono::steady_clock;

// A sparse LUN: large enough for long passes, and quick to read.
constexpr std::uint64_t kImageBytes = 2ull << 30;
constexpr int kRunSeconds = 120;

enum class Phase { Threads, Scan };

struct Fault {
  const char* name;
  Phase phase;
  std::uint32_t softwareIo;
  bool kill;  // SIGKILL rather than the orderly stop
};

void PrintTo(const Fault& c, std::ostream* os) { *os << c.name; }

int ThreadsOf(pid_t pid) {
  const std::string status = testsupport::ReadFileBytes("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nThreads:\t");
  return at == std::string::npos ? 0 : std::stoi(status.substr(at + 10));
}

// An empty image of kImageBytes for the target's LUN.
void MakeSparseImage(const std::string& image) {
  std::FILE* file = std::fopen(image.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  ASSERT_EQ(truncate(image.c_str(), static_cast<off_t>(kImageBytes)), 0);
}

class TargetVanishes : public testing::TestWithParam<Fault> {};

TEST_P(TargetVanishes, TheRunReportsItAndEnds) {
  const Fault& c = GetParam();
  testsupport::TempDir dir;
  const std::string image = dir.File("disk.img");
  ASSERT_NO_FATAL_FAILURE(MakeSparseImage(image));
  PrivateTarget target(image, dir.File("tgt"));

  constexpr int kThreads = 2;
  const bool scan = c.phase == Phase::Scan;
  const std::string hive =
      iscsitest::WriteDrivesHive(dir.File("settings.reg"), "lun1",
                                 {{"NumberOfThreads", scan ? "dword:ffffffff" : Dword(kThreads)},
                                  {"NumberOfIoRequests", Dword(3000)},
                                  {"SoftwareIo", Dword(c.softwareIo)},
                                  {"ShowDefectList", Dword(0)},
                                  {"ShowCacheSpeed", Dword(0)},
                                  // The scan in steps of 1 KByte: a million requests.
                                  {"SingleStepInKBytes", Dword(scan ? 1 : 1024)}},
                                 {{"lun1", iscsitest::Text(target.Url())}});

  // The phase runs once each of its readers holds a session: the main
  // handle's and, in the test phase, one per thread (the scan: its own).
  const int sessions = scan ? 2 : 1 + kThreads;
  std::optional<Clock::time_point> seen;
  bool gone = false;
  Clock::time_point goneAt;
  const auto start = Clock::now();
  const auto run = testsupport::RunProgram(
      {testsupport::KelvarinPath()}, dir.path(), {{"KELVARIN_REGISTRY", hive}}, kRunSeconds,
      [&](pid_t pid, const std::string&) {
        if (gone) return;
        const bool reading = iscsitest::SocketsOf(pid) >= sessions &&
                             (scan ? ThreadsOf(pid) == 1 : ThreadsOf(pid) > kThreads);
        if (!reading) {
          seen.reset();
          return;
        }
        if (!seen) seen = Clock::now();
        // Well inside the phase, past the short-lived session that sizes the LUN.
        if (Clock::now() - *seen < std::chrono::milliseconds(300)) return;
        if (c.kill) {
          target.Kill();
        } else {
          target.Stop();
        }
        gone = true;
        goneAt = Clock::now();
      });
  ASSERT_TRUE(gone) << "the phase was never seen running\n" << run.out << run.err;
  ASSERT_FALSE(run.timedOut) << "the run hung\n" << run.out;
  // Once the target is gone, the run ends within seconds; the scan still
  // prints its million step lines and writes its files.
  const double seconds = std::chrono::duration<double>(Clock::now() - goneAt).count();
  EXPECT_LT(seconds, scan ? 45.0 : 20.0);
  std::printf("ran %.1f s, %.1f s of them after the target went\n",
              std::chrono::duration<double>(Clock::now() - start).count(), seconds);

  const auto tests = run.out.find("Executing non-destructive tests");
  ASSERT_NE(tests, std::string::npos) << run.out;
  const std::string phase = run.out.substr(tests);
  if (scan) {
    // The failed step is reported once; a target that is gone ends the
    // scan there (no retries of the million steps left), what was read is
    // kept, and the run goes on to its end.
    EXPECT_TRUE(std::regex_search(phase, std::regex("\nerror [0-9]+ reading /dev/lun1\n")))
        << phase.substr(0, 4096);
    EXPECT_EQ(testsupport::Count(phase, " reading /dev/lun1\n"), 1u);
    EXPECT_NE(phase.find("CPU Utilization (in percent): "), std::string::npos);
    EXPECT_NE(run.err.find("kelvarin: the drive stopped answering at step "), std::string::npos)
        << run.err;
    EXPECT_EQ(run.exitCode, 16);  // the scan did not reach the end of the drive
    EXPECT_EQ(access(dir.File("kelvarin.rst").c_str(), F_OK), 0);
    EXPECT_EQ(access(dir.File("kelvarin.map").c_str(), F_OK), 0);
  } else if (c.softwareIo) {
    // Each thread reports its failed read; the scan then finds no target.
    EXPECT_TRUE(std::regex_search(phase, std::regex("Error [0-9]+ reading /dev/lun1\n"))) << phase;
    EXPECT_NE(phase.find("unable to get valid handle to /dev/lun1"), std::string::npos) << phase;
    EXPECT_EQ(run.exitCode, 2 + 4) << phase;  // no results file, a thread failed
  } else {
    // The hardware level retries its pass and gives up.
    EXPECT_NE(phase.find("number of read retries exceeded maximum allowed"), std::string::npos)
        << phase;
    EXPECT_NE(phase.find("pass 14 failed"), std::string::npos) << phase;
    EXPECT_EQ(run.exitCode, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, TargetVanishes,
                         testing::Values(Fault{"HardwareThreadsStopped", Phase::Threads, 0, false},
                                         Fault{"HardwareThreadsKilled", Phase::Threads, 0, true},
                                         Fault{"SoftwareThreadsStopped", Phase::Threads, 1, false},
                                         Fault{"SoftwareThreadsKilled", Phase::Threads, 1, true},
                                         Fault{"ScanStopped", Phase::Scan, 0, false},
                                         Fault{"ScanKilled", Phase::Scan, 0, true}),
                         [](const testing::TestParamInfo<Fault>& info) {
                           return std::string(info.param.name);
                         });

// The target stops answering while the hardware-level threads read (tgtd
// frozen): with a command timeout of 3 seconds the run ends soon after, and
// the record lists both threads with their request size and failed attempts.
TEST(TargetHangs, TheCommandTimeoutBoundsTheWaitAndEveryThreadIsRecorded) {
  testsupport::TempDir dir;
  const std::string image = dir.File("disk.img");
  ASSERT_NO_FATAL_FAILURE(MakeSparseImage(image));
  PrivateTarget target(image, dir.File("tgt"));
  constexpr int kThreads = 2;
  const std::string hive = iscsitest::WriteDrivesHive(
      dir.File("settings.reg"), "lun1",
      {{"NumberOfThreads", Dword(kThreads)},
       {"NumberOfIoRequests", Dword(3000)},
       {"ShowDefectList", Dword(0)},
       {"ShowCacheSpeed", Dword(0)}},
      {{"lun1", iscsitest::Text(target.Url())}, {"IscsiCommandTimeout", Dword(3)}});
  std::optional<Clock::time_point> seen;
  bool frozen = false;
  Clock::time_point frozenAt;
  const auto run = testsupport::RunProgram(
      {testsupport::KelvarinPath()}, dir.path(),
      {{"KELVARIN_REGISTRY", hive}, {"KELVARIN_JSON", "run.json"}}, kRunSeconds,
      [&](pid_t pid, const std::string&) {
        if (frozen) return;
        if (iscsitest::SocketsOf(pid) < 1 + kThreads || ThreadsOf(pid) <= kThreads) {
          seen.reset();
          return;
        }
        if (!seen) seen = Clock::now();
        if (Clock::now() - *seen < std::chrono::milliseconds(300)) return;
        target.Pause();
        frozen = true;
        frozenAt = Clock::now();
      });
  const double seconds = std::chrono::duration<double>(Clock::now() - frozenAt).count();
  target.Resume();
  ASSERT_TRUE(frozen) << "the threads were never seen reading\n" << run.out << run.err;
  ASSERT_FALSE(run.timedOut) << "the run hung\n" << run.out;
  // One timeout of each session side by side, then the retries at once.
  EXPECT_LT(seconds, 15.0);
  EXPECT_NE(run.out.find("number of read retries exceeded maximum allowed"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.exitCode, 1);
  const std::string record = testsupport::ReadFileBytes(dir.File("run.json"));
  for (const char* index : {"{\"index\":0,", "{\"index\":1,"}) {
    EXPECT_NE(record.find(index), std::string::npos) << index << "\n" << record;
  }
  // tgtd's 256 KiB bursts: requests of 64 pages less a block.
  EXPECT_EQ(testsupport::Count(record, "\"transfer_kbytes\":255.5"), 2u) << record;
  EXPECT_EQ(testsupport::Count(record, "\"failures\":["), 2u) << record;
  EXPECT_NE(record.find("\"failures\":[16,0,0,0,0]"), std::string::npos) << record;
}

}  // namespace
