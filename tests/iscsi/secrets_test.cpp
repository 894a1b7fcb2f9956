// Secrets of the Drives key never leave the process: not on standard output
// or standard error, not in the run record, not in a core file. The values
// are those a careless user writes: a secret with '?', '#', '/' or '%' in it,
// a mistyped scheme, a value too long to show.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "private_target.h"
#include "program_runner.h"
#include "run_support.h"
#include "test_kit.h"

namespace {

using iscsitest::ReportValue;
using iscsitest::Text;
using testsupport::Dword;
using testsupport::KelvarinPath;
using testsupport::TempDir;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr int kRunSeconds = 120;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file of `dir` that holds `secret`, but the settings hive.
std::vector<std::string> FilesHolding(const std::string& dir, const std::string& secret) {
  std::vector<std::string> found;
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return found;
  while (const dirent* entry = readdir(d.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "settings.reg") continue;
    struct stat st {};
    const std::string path = dir + "/" + name;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (ReadAll(path).find(secret) != std::string::npos) found.push_back(name);
  }
  return found;
}

struct Value {
  const char* name;
  std::string text;
  std::string shown;  // the "Testing drive mapped name" line
  int error;          // of the open
};

void PrintTo(const Value& v, std::ostream* os) { *os << v.name; }

const std::string kWhere = "127.0.0.1:3272/iqn.2024-01.test.local:chap/1";

// Nothing listens at port 3272 of the URLs that parse: every run ends at the open.
const Value kValues[] = {
    {"QuestionMarkInTheSecret", "iscsi://alice%S3cret?Passw0rdXY@" + kWhere,
     "iscsi://***@" + kWhere, EINVAL},
    {"LeadingBlank", " iscsi://alice%S3cretPassw0rdXY@" + kWhere, " iscsi://***@" + kWhere, EINVAL},
    {"OneSlash", "iscsi:/alice%S3cretPassw0rdXY@" + kWhere, "iscsi:/***@" + kWhere, EINVAL},
    {"NoSlash", "iscsi:alice%S3cretPassw0rdXY@" + kWhere, "iscsi:***@" + kWhere, EINVAL},
    {"NoScheme", "alice%S3cretPassw0rdXY@" + kWhere, "***@" + kWhere, EINVAL},
    {"SlashHashPercentInTheSecret", "iscsi://alice%S3c/r#e%tPassw0rdXY@" + kWhere,
     "iscsi://" + kWhere, ECONNREFUSED},
    {"TooLongToShow", "iscsi://alice%S3cretPassw0rdXY@" + kWhere + "?" + std::string(4100, 'x'),
     "(a value of 4176 bytes, longer than the 4095 a name may stand for)", ENAMETOOLONG},
};

class SecretValues : public testing::TestWithParam<Value> {};

// Each value is refused or fails to connect; none shows its secret, and a
// hive that others may read is warned of.
TEST_P(SecretValues, NeverReachAnyOutput) {
  const Value& v = GetParam();
  TempDir dir;
  const std::string hive = iscsitest::WriteDrivesHive(
      dir.File("settings.reg"), "lun1", {{"NumberOfThreads", Dword(1)}}, {{"lun1", Text(v.text)}});
  ASSERT_EQ(chmod(hive.c_str(), 0644), 0);
  const auto run = testsupport::RunProgram(
      {KelvarinPath()}, dir.path(), {{"KELVARIN_REGISTRY", hive}, {"KELVARIN_JSON", "run.json"}},
      kRunSeconds);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_EQ(ReportValue(run.out, "Testing drive mapped name"), v.shown);
  const std::string failure = "error opening lun1. Error: " + std::to_string(v.error) + "\n";
  EXPECT_NE(run.out.find(failure), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("warning: " + hive + " holds an iSCSI secret"), std::string::npos)
      << run.err;
  const std::string record = ReadAll(dir.File("run.json"));
  EXPECT_NE(record.find("\"device\""), std::string::npos) << "no record";
  for (const char* secret : {"S3c", "Passw0rdXY"}) {
    EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
    EXPECT_EQ(record.find(secret), std::string::npos) << record;
  }
}

INSTANTIATE_TEST_SUITE_P(Values, SecretValues, testing::ValuesIn(kValues),
                         [](const testing::TestParamInfo<Value>& info) {
                           return std::string(info.param.name);
                         });

// Core files: the limit raised for the run, restored afterwards.
class CoreLimitRaised {
 public:
  CoreLimitRaised() {
    getrlimit(RLIMIT_CORE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur = saved_.rlim_max;
    setrlimit(RLIMIT_CORE, &raised);
  }
  ~CoreLimitRaised() { setrlimit(RLIMIT_CORE, &saved_); }
  bool Raised() const {
    rlimit now{};
    getrlimit(RLIMIT_CORE, &now);
    return now.rlim_cur == RLIM_INFINITY || now.rlim_cur >= 64 * kMiB;
  }

 private:
  rlimit saved_{};
};

// A run logged in with CHAP, ended by SIGQUIT in the middle of its test
// threads: the kernel writes no core, and no file the run leaves holds the
// secret; neither does anything it printed.
TEST(SecretInMemory, ACoreDumpAttemptLeavesNoCore) {
  CoreLimitRaised limit;
  if (!limit.Raised()) GTEST_SKIP() << "core files are limited below 64 MiB";
  TempDir dir;
  const std::string image = dir.File("disk.img");
  testsupport::MakeImage(image, 64 * kMiB);
  iscsitest::TargetOptions options;
  options.chapUser = "bench-user";
  options.chapSecret = "Sec-5ecret-Zq9";
  iscsitest::PrivateTarget target(image, dir.File("tgt"), options);
  const std::string value =
      "iscsi://bench-user%Sec-5ecret-Zq9@" + target.Portal() + "/" + iscsitest::kTargetName + "/1";
  const std::string hive = iscsitest::WriteDrivesHive(
      dir.File("settings.reg"), "lun1",
      {{"NumberOfThreads", Dword(2)}, {"NumberOfIoRequests", Dword(40)}, {"SoftwareIo", Dword(1)}},
      {{"lun1", Text(value)}});
  ASSERT_EQ(chmod(hive.c_str(), 0600), 0);
  // The core goes to the run's directory when the system's pattern is a plain name.
  const std::string run_dir = dir.File("run");
  ASSERT_EQ(mkdir(run_dir.c_str(), 0755), 0);
  bool sent = false;
  const auto run = testsupport::RunProgram(
      {KelvarinPath()}, run_dir, {{"KELVARIN_REGISTRY", hive}, {"KELVARIN_JSON", "run.json"}},
      kRunSeconds, [&](pid_t pid, const std::string& out) {
        if (!sent && out.find("thread index") != std::string::npos) {
          kill(pid, SIGQUIT);
          sent = true;
        }
      });
  ASSERT_FALSE(run.timedOut);
  ASSERT_TRUE(sent) << run.out << run.err;
  EXPECT_EQ(run.exitCode, 128 + SIGQUIT) << run.out << run.err;
  EXPECT_FALSE(run.coreDumped);
  EXPECT_EQ(FilesHolding(run_dir, "Sec-5ecret-Zq9"), std::vector<std::string>{});
  for (const std::string& stream : {run.out, run.err}) {
    EXPECT_EQ(stream.find("Sec-5ecret-Zq9"), std::string::npos) << stream;
  }
}

}  // namespace

namespace {

// The settings, the Drives key included, are read once at the start: a
// hive renamed over the settings file while the test threads run changes
// nothing, and the scan tests the drive that the reports describe.
TEST(SettingsReadOnce, AHiveRenamedOverTheFileDuringTheRunChangesNothing) {
  TempDir dir;
  const std::string first = dir.File("first.img");
  const std::string second = dir.File("second.img");
  testsupport::MakeImage(first, 48 * kMiB);
  testsupport::MakeImage(second, 32 * kMiB);
  const std::map<std::string, std::string> settings = {{"NumberOfThreads", Dword(2)},
                                                       {"NumberOfIoRequests", Dword(8)},
                                                       {"SingleStepInKBytes", Dword(1024)}};
  const std::string hive = iscsitest::WriteDrivesHive(dir.File("settings.reg"), "disk", settings,
                                                      {{"disk", Text(first)}});
  const std::string other =
      iscsitest::WriteDrivesHive(dir.File("other.reg"), "disk", settings, {{"disk", Text(second)}});
  bool renamed = false;
  const auto run = testsupport::RunProgram(
      {KelvarinPath()}, dir.path(), {{"KELVARIN_REGISTRY", hive}, {"KELVARIN_JSON", "run.json"}},
      kRunSeconds, [&](pid_t, const std::string& out) {
        if (!renamed && out.find("Executing non-destructive tests") != std::string::npos) {
          renamed = std::rename(other.c_str(), hive.c_str()) == 0;
        }
      });
  ASSERT_FALSE(run.timedOut);
  ASSERT_TRUE(renamed);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(ReportValue(run.out, "Testing drive mapped name"), first);
  // 48 steps of 1 MiB: the first image, not the second one's 32.
  const auto results = iscsitest::ReadResults(dir.File("kelvarin.rst"));
  EXPECT_EQ(results.length, 4u * 48);
  EXPECT_NE(ReadAll(dir.File("run.json")).find("\"steps\":48"), std::string::npos);
}

// However many threads open the drive, the settings file is opened once (it
// was opened at every open of the drive, by the test threads too).
TEST(SettingsReadOnce, TheFileIsOpenedOnce) {
  const auto probe = testsupport::RunProgram(
      {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=none", "true"}, "/", {}, 30);
  if (probe.exitCode != 0) GTEST_SKIP() << "strace cannot trace here: " << probe.err;
  TempDir dir;
  const std::string image = dir.File("disk.img");
  testsupport::MakeImage(image, 32 * kMiB);
  const std::string hive = iscsitest::WriteDrivesHive(
      dir.File("settings.reg"), "disk",
      {{"NumberOfThreads", Dword(4)}, {"NumberOfIoRequests", Dword(8)}}, {{"disk", Text(image)}});
  const std::string log = dir.File("strace.log");
  // LeakSanitizer cannot work under ptrace.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const auto run = testsupport::RunProgram(
      {"strace", "-f", "-qq", "-o", log, "-e", "trace=open,openat,openat2", "-P", hive,
       KelvarinPath()},
      dir.path(),
      {{"KELVARIN_REGISTRY", hive},
       {"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0"}},
      kRunSeconds);
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(testsupport::Count(ReadAll(log), hive), 1u) << ReadAll(log);
}

}  // namespace
