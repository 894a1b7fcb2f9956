// Shared by the tests of the test phase: a run state set up for a scripted
// drive or an image, a working directory of its own, runs in a child process
// for the paths that end the program, and a wait for test threads to end.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kelvarin.h"
#include "program_runner.h"
#include "run_state.h"
#include "scripted_target.h"

namespace runphase {

using testsupport::CaptureOutput;

// The report with its measured figures replaced: rates by R, the exec time by E.
inline std::string Normalized(const std::string& out) {
  std::string r = std::regex_replace(out, std::regex("(KBytes/sec\\): )[0-9]+\\.[0-9]"), "$1R");
  return std::regex_replace(r, std::regex("(exec time: )[0-9]+"), "$1E");
}

// Threads of this process, as the kernel lists them.
inline int LiveThreads() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

// Polls until the process is down to `count` threads; false after `seconds`.
inline bool WaitForThreadCount(int count, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (LiveThreads() > count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A counter that a forked child and its parent both see.
class SharedCounter {
 public:
  SharedCounter() {
    void* page = mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    value_ = page == MAP_FAILED ? nullptr : new (page) std::atomic<std::uint64_t>(0);
  }
  ~SharedCounter() {
    if (value_ != nullptr) munmap(value_, sizeof *value_);
  }
  SharedCounter(const SharedCounter&) = delete;
  SharedCounter& operator=(const SharedCounter&) = delete;
  std::uint64_t Add() { return value_->fetch_add(1); }
  std::uint64_t Get() const { return value_->load(); }

 private:
  std::atomic<std::uint64_t>* value_ = nullptr;
};

struct ChildResult {
  int exitCode = -1;  // exit status, 128 + signal, or -1 when it had to be killed
  std::string out;    // what the child printed on standard output
};

// Runs `body` in a forked child whose standard output goes to a pipe; the
// child ends with what `body` returns unless the code under test exits first.
inline ChildResult RunInChild(const std::function<int()>& body, int timeoutSeconds = 60) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    const int code = body();
    std::fflush(stdout);
    _exit(code);
  }
  close(out[1]);
  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool killed = false;
  char buffer[65536];
  for (;;) {
    pollfd fd{out[0], POLLIN, 0};
    if (poll(&fd, 1, 50) > 0) {
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n > 0) {
        result.out.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || errno != EINTR) break;
    }
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (killed) {
    result.exitCode = -1;
  } else {
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return result;
}

// A fresh directory that is the working directory while the fixture lives;
// DriveToTest names files in it with short relative paths.
class RunPhaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRunState();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    // A sanitizer starts a helper thread with the first thread; let it do so now.
    static const bool warmedUp = [] {
      std::thread([] {}).join();
      return true;
    }();
    (void)warmedUp;
    baselineThreads_ = LiveThreads();
    script_ = std::make_shared<testsupport::ScsiScript>();
    script_->On(scsi::kTestUnitReady, testsupport::Good());
    script_->On(scsi::kRead10, testsupport::Good());
  }

  void TearDown() override {
    StandInRelease().store(true);
    EXPECT_TRUE(WaitForThreadCount(baselineThreads_)) << "test threads still running";
    for (const auto& path : attached_) platform::DetachTestDevice(path);
    ResetRunState();
    ASSERT_EQ(chdir(oldCwd_.c_str()), 0);
  }

  // DriveName and ScsiPortName name `drive`; its SCSI commands go to the
  // script, its file-level reads to `file` (empty: they fail), each asked of
  // `readHook` first when there is one.
  void UseDrive(const std::string& drive, const std::string& file,
                platform::FileReadHook readHook = {}) {
    std::memset(DriveName, 0, sizeof DriveName);
    std::memcpy(DriveName, drive.data(), std::min(drive.size(), sizeof DriveName));
    std::memset(ScsiPortName, 0, sizeof ScsiPortName);
    std::memcpy(ScsiPortName, drive.data(), std::min(drive.size(), sizeof ScsiPortName - 1));
    platform::AttachTestDevice(drive, script_->Factory(), file, std::move(readHook));
    attached_.push_back(drive);
  }

  // The worked example: 17 pages of 4096 bytes, 512-byte blocks, 2 GiB.
  void UseWorkedExample(std::int32_t requests) {
    IoScsiData = {};
    IoScsiData.Length = sizeof IoScsiData;
    IoScsiData.MaximumPhysicalPages = 17;
    IoScsiData.AlignmentMask = 3;
    SectorSize = 512;
    MaxLogicalBlock = 4194303;
    NUMBER_OF_PASSES = requests;
  }

  // Runs one thread procedure on this thread as thread 0 of 1. Its own
  // ThreadIds entry, which it closes, is the handle of a stand-in thread that
  // lives until the test ends.
  DWORD RunAsOnlyThread(LPTHREAD_START_ROUTINE procedure) {
    RealNumberOfThreads = 1;
    Index = 0;
    StandInRelease().store(false);
    HANDLE standIn = CreateThread(
        nullptr, 0,
        [](void* release) -> DWORD {
          while (!static_cast<std::atomic<bool>*>(release)->load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          return 0;
        },
        &StandInRelease(), 0, nullptr);
    EXPECT_NE(standIn, nullptr);
    ThreadIds[0].store(standIn);
    return procedure(&Index);
  }

  std::vector<std::vector<std::uint8_t>> Reads() const {
    std::vector<std::vector<std::uint8_t>> reads;
    for (const auto& command : script_->Log()) {
      if (!command.cdb.empty() && command.cdb[0] == scsi::kRead10) reads.push_back(command.cdb);
    }
    return reads;
  }

  std::string File(const std::string& name) const { return dir_.File(name); }

  // Counts the READ(10) commands (also those of a forked child) and answers them with `reply`.
  void CountReads(testsupport::ScsiReply reply) {
    auto counter = readCounter_;
    script_->OnCall(testsupport::CdbMatch{scsi::kRead10, {}, {}},
                    [counter, reply](const testsupport::ScsiCall&) {
                      counter->Add();
                      return reply;
                    });
  }
  std::uint64_t ReadsCounted() const { return readCounter_->Get(); }

  // Outlives every fixture: a stand-in may still look at it while a test ends.
  static std::atomic<bool>& StandInRelease() {
    static auto* release = new std::atomic<bool>(false);
    return *release;
  }
  std::shared_ptr<SharedCounter> readCounter_ = std::make_shared<SharedCounter>();

  testsupport::TempDir dir_;
  std::shared_ptr<testsupport::ScsiScript> script_;
  int baselineThreads_ = 0;

 private:
  std::string oldCwd_;
  std::vector<std::string> attached_;
};

}  // namespace runphase
