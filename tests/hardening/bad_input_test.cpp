// Bad inputs given to the whole program, each with the message it must print
// and the exit code it must end with: settings files that are missing,
// unreadable, malformed or hold values of the wrong size; devices that are
// missing, directories, or vanish while the test threads read them; results
// files that cannot be created.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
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
using testsupport::WriteText;

constexpr int kTimeoutSeconds = 120;
constexpr std::uint64_t kMiB = 1024 * 1024;

std::string Settings(const std::string& drive,
                     const std::map<std::string, std::string>& overrides) {
  std::string text =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin]\n";
  for (const auto& value : DefaultSettings(drive, overrides)) {
    text += "\"" + value.name + "\"=" + value.data + "\n";
  }
  return text;
}

// ---- settings and device: the run ends before the tests --------------------------

struct BadInput {
  const char* name;
  // Prepares the run directory; returns the hive path to give the program.
  std::function<std::string(const TempDir&)> prepare;
  int exitCode;
  // The whole output, or (when `tail` is set) how it must end; $DIR stands
  // for the run directory. A pattern when `regex` is set.
  std::string out;
  bool tail = false;
  bool regex = false;
  // Non-empty: why the case cannot be run here (checked at run time).
  std::function<std::string()> skip;
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

std::string Expand(std::string text, const std::string& dir) {
  for (auto at = text.find("$DIR"); at != std::string::npos; at = text.find("$DIR", at)) {
    text.replace(at, 4, dir);
    at += dir.size();
  }
  return text;
}

std::string WriteSettings(const TempDir& dir, const std::string& text) {
  WriteText(dir.File("settings.reg"), text);
  return dir.File("settings.reg");
}

std::vector<BadInput> Table() {
  std::vector<BadInput> table = {
      {"HiveMissing",
       [](const TempDir& dir) { return dir.File("absent.reg"); },
       1,
       "Unable to open SOFTWARE key with error code 2\n",
       false,
       false,
       {}},
      {"HiveIsADirectory",
       [](const TempDir& dir) { return dir.path(); },
       1,
       "Unable to open SOFTWARE key with error code 21\n",
       false,
       false,
       {}},
      {"HiveUnreadable",
       [](const TempDir& dir) {
         const std::string path = WriteSettings(dir, Settings("./disk.img", {}));
         chmod(path.c_str(), 0);
         return path;
       },
       1, "Unable to open SOFTWARE key with error code 13\n", false, false,
       [] {
         return geteuid() == 0 ? std::string(
                                     "file permissions do not stop root; the directory "
                                     "case covers an unreadable hive")
                               : std::string();
       }},
      {"HiveMalformedAtLine4",
       [](const TempDir& dir) {
         return WriteSettings(dir,
                              "Windows Registry Editor Version 5.00\n\n"
                              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin]\n"
                              "\"NumberOfThreads\"=dword:0000000g\n");
       },
       1,
       "registry file $DIR/settings.reg, line 4: unexpected text after a dword value\n"
       "Unable to open SOFTWARE key with error code 22\n",
       false,
       false,
       {}},
      {"HiveKeyLineUnclosedAtLine3",
       [](const TempDir& dir) {
         return WriteSettings(dir, "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin\n");
       },
       1,
       "registry file \\$DIR/settings\\.reg, line 3: [^\n]+\n"
       "Unable to open SOFTWARE key with error code 22\n",
       false,
       true,
       {}},
      {"DeviceMissing",
       [](const TempDir& dir) { return WriteSettings(dir, Settings("./absent.img", {})); },
       1,
       "error opening ./absent.img. Error: 2\nNo such file or directory\n",
       true,
       false,
       {}},
      {"DeviceIsADirectory",
       [](const TempDir& dir) {
         std::filesystem::create_directory(dir.File("adir"));
         return WriteSettings(dir, Settings("./adir", {}));
       },
       1,
       "error opening ./adir. Error: 21\nIs a directory\n",
       true,
       false,
       {}},
      // A FIFO that no one writes: the open must not wait for a writer.
      {"DeviceIsAFifo",
       [](const TempDir& dir) {
         mkfifo(dir.File("fifo").c_str(), 0600);
         return WriteSettings(dir, Settings("./fifo", {}));
       },
       1,
       "error in I/O control number 25\nInappropriate ioctl for device\n",
       true,
       false,
       {}},
  };
  // A value of each name one byte larger than its storage (a 17-byte string
  // for the drive); the first eight values are read before it.
  const char* const names[] = {"NumberOfThreads",    "ShowDefectList", "DebugOutput",
                               "SameSectorIo",       "DriveToTest",    "ShowCacheSpeed",
                               "NumberOfIoRequests", "SoftwareIo",     "SingleStepInKBytes"};
  static std::vector<std::string> caseNames;
  caseNames.reserve(std::size(names));
  for (const char* name : names) {
    const std::string value =
        std::string(name) == "DriveToTest" ? "\"./0123456789abcd\"" : "hex:01,00,00,00,00";
    caseNames.push_back(std::string("OversizedValue") + name);
    table.push_back({caseNames.back().c_str(),
                     [name, value](const TempDir& dir) {
                       return WriteSettings(dir, Settings("./disk.img", {{name, value}}));
                     },
                     1,
                     "Unable to read " + std::string(name) + " value with error code 75\n",
                     false,
                     false,
                     {}});
  }
  return table;
}

class BadInputTable : public testing::TestWithParam<BadInput> {};

TEST_P(BadInputTable, EndsWithItsMessageAndExitCode) {
  const BadInput& c = GetParam();
  if (c.skip) {
    const std::string why = c.skip();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  TempDir dir;
  testsupport::MakeImage(dir.File("disk.img"), 4 * kMiB);
  const std::string hive = c.prepare(dir);
  const ProgramResult run = testsupport::RunProgram({KelvarinPath()}, dir.path(),
                                                    {{"KELVARIN_REGISTRY", hive}}, kTimeoutSeconds);
  ASSERT_FALSE(run.timedOut) << run.out;
  EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
  EXPECT_EQ(run.err, "");
  const std::string expected = Expand(c.out, dir.path());
  if (c.regex) {
    EXPECT_TRUE(std::regex_match(run.out, std::regex(expected))) << run.out;
  } else if (c.tail) {
    ASSERT_GE(run.out.size(), expected.size()) << run.out;
    EXPECT_EQ(run.out.substr(run.out.size() - expected.size()), expected) << run.out;
    // The settings were good: the banner and the options came first.
    EXPECT_EQ(run.out.rfind("\n         Kelvarin for Windows NT  Version 4.10", 0), 0u) << run.out;
  } else {
    EXPECT_EQ(run.out, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInputTable, testing::ValuesIn(Table()),
                         [](const testing::TestParamInfo<BadInput>& info) {
                           return std::string(info.param.name);
                         });

// ---- the results file cannot be created -------------------------------------------

// A complete short run on a small image: one thread, the scan in 1 MiB steps.
std::string ShortRunSettings(const TempDir& dir, const std::string& drive = "./disk.img") {
  return WriteSettings(dir, Settings(drive, {{"NumberOfThreads", Dword(1)},
                                             {"NumberOfIoRequests", Dword(8)},
                                             {"SoftwareIo", Dword(1)},
                                             {"ShowDefectList", Dword(0)},
                                             {"SingleStepInKBytes", Dword(1024)}}));
}

// The scan's step lines, then the creation failure, then the utilisation
// lines: the run still ends with exit code 0 (the scan's result is not examined).
void ExpectCreationFailure(const ProgramResult& run, int code) {
  ASSERT_FALSE(run.timedOut) << run.out;
  EXPECT_EQ(run.exitCode, 0) << run.out;
  const std::string message =
      "\nfile kelvarin.rst creation failed with error code " + std::to_string(code) + "\n";
  const auto at = run.out.find(message);
  ASSERT_NE(at, std::string::npos) << run.out;
  EXPECT_NE(run.out.rfind("            00000015 (in KBytes/sec): ", at), std::string::npos)
      << run.out;
  EXPECT_TRUE(std::regex_match(run.out.substr(at + message.size()),
                               std::regex("\n        CPU Utilization \\(in percent\\): -?[0-9.]+\n"
                                          "                           void time: [0-9]+\n"
                                          "                            I/O time: [0-9]+\n")))
      << run.out;
}

TEST(ResultsFile, AlreadyThereIsKeptAndReported) {
  TempDir dir;
  testsupport::MakeImage(dir.File("disk.img"), 16 * kMiB);
  WriteText(dir.File("kelvarin.rst"), std::string("\x04\0\0\0\x2a\0\0\0", 8));
  const auto run =
      testsupport::RunProgram({KelvarinPath()}, dir.path(),
                              {{"KELVARIN_REGISTRY", ShortRunSettings(dir)}}, kTimeoutSeconds);
  ExpectCreationFailure(run, EEXIST);
  EXPECT_EQ(testsupport::ReadFileBytes(dir.File("kelvarin.rst")),
            std::string("\x04\0\0\0\x2a\0\0\0", 8));
}

// A directory where the program cannot create files. As root permissions do
// not stop it, so the directory is made read-only by a bind mount in a mount
// namespace of the run's own.
TEST(ResultsFile, DirectoryNotWritable) {
  TempDir dir;
  const std::string runDir = dir.File("run");
  std::filesystem::create_directory(runDir);
  testsupport::MakeImage(runDir + "/disk.img", 16 * kMiB);
  const std::string hive = ShortRunSettings(dir);
  std::vector<std::string> argv;
  int code = 0;
  if (geteuid() == 0) {
    const auto probe = testsupport::RunProgram(
        {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
         "mount --bind -o ro \"$0\" \"$0\" && ! touch \"$0/probe\" 2>/dev/null", runDir},
        "/", {}, 30);
    if (probe.exitCode != 0) {
      GTEST_SKIP() << "no read-only bind mount here (unshare -m and mount need CAP_SYS_ADMIN): "
                   << probe.err;
    }
    argv = {"/usr/bin/unshare",
            "-m",
            "/bin/sh",
            "-c",
            "mount --bind -o ro \"$0\" \"$0\" && cd \"$0\" && exec \"$1\"",
            runDir,
            KelvarinPath()};
    code = EROFS;
  } else {
    chmod(runDir.c_str(), 0555);
    argv = {KelvarinPath()};
    code = EACCES;
  }
  const auto run =
      testsupport::RunProgram(argv, runDir, {{"KELVARIN_REGISTRY", hive}}, kTimeoutSeconds);
  ExpectCreationFailure(run, code);
  EXPECT_EQ(access((runDir + "/kelvarin.rst").c_str(), F_OK), -1);
}

}  // namespace
