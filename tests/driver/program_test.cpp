// The built kelvarin as a whole: settings failures, the banner and options
// block, the open of the drive. Each run has its own hive and directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sanitized.h"
#include "program_runner.h"

namespace {

using testsupport::DefaultSettings;
using testsupport::HiveValue;
using testsupport::ProgramResult;
using testsupport::RunProgram;
using testsupport::TempDir;
using testsupport::WriteHive;

constexpr int kTimeoutSeconds = 120;

// Sanitizer allocators keep their own pools: no block of the probe's own size
// shows in a system call trace.

const std::string kBanner =
    "\n         Kelvarin for Windows NT  Version 4.10  Release-4  Build 1540\n"
    "         Written by the Kelvarin project contributors\n"
    "         Questions and reports: the Kelvarin project's issue tracker\n";

std::string Options(const std::string& path, const std::string& threads,
                    const std::string& requests, const char* defect, const char* debug,
                    const char* same, const char* level) {
  return "\n                         Execution options\n"
         "                         ~~~~~~~~~~~~~~~~~\n"
         "           Testing drive mapped name: " +
         path +
         "\n"
         "               Number of I/O threads: " +
         threads +
         "\n"
         "  Number of I/O requests in a thread: " +
         requests +
         "\n"
         "                    Show defect list: " +
         defect +
         "\n"
         "               Extended debug output: " +
         debug +
         "\n"
         "                     Same sector I/O: " +
         same +
         "\n"
         "                           I/O Level: " +
         level + "\n";
}

class Program : public ::testing::Test {
 protected:
  std::string Hive() const { return dir_.File("registry.reg"); }

  ProgramResult Run(const std::vector<std::string>& extraArgs = {}) {
    std::vector<std::string> argv = {testsupport::KelvarinPath()};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    return RunProgram(argv, dir_.path(), {{"KELVARIN_REGISTRY", Hive()}}, kTimeoutSeconds);
  }

  ProgramResult RunWith(const std::string& drive,
                        const std::map<std::string, std::string>& overrides = {}) {
    WriteHive(Hive(), DefaultSettings(drive, overrides));
    return Run();
  }

  void WriteText(const std::string& text) {
    std::ofstream out(Hive(), std::ios::binary | std::ios::trunc);
    out << text;
  }

  TempDir dir_;
};

// The failure ends the run with 1; standard output is a pipe here, so
// standard error repeats the failure in one line: by default the last line
// of standard output.
void ExpectFailure(const ProgramResult& r, const std::string& out,
                   std::optional<std::string> err = std::nullopt) {
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, out);
  if (!err) {
    const std::string text = out.substr(0, out.size() - 1);
    err = "kelvarin: " + text.substr(text.rfind('\n') + 1) + "\n";
  }
  EXPECT_EQ(r.err, *err);
}

const std::string kOpenFailed =
    "kelvarin: error opening ./nothing.img. Error: 2 (No such file or directory)\n";

// The line that says where the settings file was looked for.
std::string CannotRead(const std::string& path, int error) {
  return "kelvarin: the settings file " + path + " cannot be read (" + std::strerror(error) +
         "); set KELVARIN_REGISTRY to the path of the settings file to use (see README.md, "
         "Settings)\n";
}

// ---- settings -------------------------------------------------------------

TEST_F(Program, MissingHiveFailsOnTheSoftwareKey) {
  ExpectFailure(
      Run(), "Unable to open SOFTWARE key with error code 2\n",
      CannotRead(Hive(), ENOENT) + "kelvarin: Unable to open SOFTWARE key with error code 2\n");
  // Without KELVARIN_REGISTRY: the default path is named.
  const ProgramResult r = RunProgram({testsupport::KelvarinPath()}, dir_.path(),
                                     {{"KELVARIN_REGISTRY", std::nullopt}}, kTimeoutSeconds);
  if (access("/etc/kelvarin/registry.reg", F_OK) == 0)
    GTEST_SKIP() << "a settings file is installed";
  ExpectFailure(r, "Unable to open SOFTWARE key with error code 2\n",
                CannotRead("/etc/kelvarin/registry.reg", ENOENT) +
                    "kelvarin: Unable to open SOFTWARE key with error code 2\n");
}

TEST_F(Program, HiveWithoutSoftwareKeyFailsOnIt) {
  WriteText("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Kelvarin]\n\"NumberOfThreads\"=dword:1\n");
  ExpectFailure(Run(), "Unable to open SOFTWARE key with error code 2\n");
}

TEST_F(Program, AbsentKelvarinKey) {
  WriteText(
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"NumberOfThreads\"=dword:00000001\n");
  ExpectFailure(Run(), "Unable to open Kelvarin key with error code 2\n");
}

TEST_F(Program, MalformedHiveNamesFileAndLineThenFailsWithEinval) {
  WriteText(
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin]\n"
      "\"NumberOfThreads\"=dword:00000001\n"
      "this is not a value line\n");
  ProgramResult r = Run();
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1);
  const std::string last = "Unable to open SOFTWARE key with error code 22\n";
  ASSERT_GT(r.out.size(), last.size());
  EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
  std::string extra = r.out.substr(0, r.out.size() - last.size());
  EXPECT_EQ(std::count(extra.begin(), extra.end(), '\n'), 1) << extra;
  EXPECT_NE(extra.find(Hive()), std::string::npos) << extra;
  EXPECT_NE(extra.find('5'), std::string::npos) << extra;  // the line number
}

TEST_F(Program, UnreadableHive) {
  WriteHive(Hive(), DefaultSettings("./nothing.img"));
  ASSERT_EQ(chmod(Hive().c_str(), 0), 0);
  const std::string err =
      CannotRead(Hive(), EACCES) + "kelvarin: Unable to open SOFTWARE key with error code 13\n";
  if (geteuid() != 0) {
    ExpectFailure(Run(), "Unable to open SOFTWARE key with error code 13\n", err);
    return;
  }
  // File permissions do not stop root: run as nobody instead.
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  ProgramResult r = RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                "--clear-groups", testsupport::KelvarinPath()},
                               dir_.path(), {{"KELVARIN_REGISTRY", Hive()}}, kTimeoutSeconds);
  if (r.exitCode == 126 || r.exitCode == 127)
    GTEST_SKIP() << "kelvarin is not executable by nobody";
  ExpectFailure(r, "Unable to open SOFTWARE key with error code 13\n", err);
}

TEST_F(Program, HivePathNamingADirectory) {
  ASSERT_EQ(mkdir(Hive().c_str(), 0755), 0);
  ExpectFailure(
      Run(), "Unable to open SOFTWARE key with error code 21\n",
      CannotRead(Hive(), EISDIR) + "kelvarin: Unable to open SOFTWARE key with error code 21\n");
}

TEST_F(Program, EachMissingValueEndsTheRunWithItsOwnMessage) {
  const char* names[] = {"NumberOfThreads",    "ShowDefectList", "DebugOutput",
                         "SameSectorIo",       "DriveToTest",    "ShowCacheSpeed",
                         "NumberOfIoRequests", "SoftwareIo",     "SingleStepInKBytes"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    ExpectFailure(RunWith("./nothing.img", {{name, ""}}),
                  std::string("Unable to read ") + name + " value with error code 2\n");
  }
}

TEST_F(Program, ValuesReadInOrderFirstFailureWins) {
  // Two values missing: the earlier one is reported.
  ExpectFailure(RunWith("./nothing.img", {{"SoftwareIo", ""}, {"DebugOutput", ""}}),
                "Unable to read DebugOutput value with error code 2\n");
}

TEST_F(Program, ValuesThatDoNotFitTheirStorage) {
  struct Case {
    const char* name;
    const char* data;
  };
  const Case cases[] = {
      {"DriveToTest", "\"abcdefghijklmnop\""},  // 16 characters and the NUL: 17 bytes
      {"NumberOfThreads", "hex(b):04,00,00,00,00,00,00,00"},
      {"SingleStepInKBytes", "hex:00,04,00,00,00"},
      {"ShowDefectList", "hex(0):79,65,73,5c,00"},  // five bytes of no type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFailure(RunWith("./nothing.img", {{c.name, c.data}}),
                  std::string("Unable to read ") + c.name + " value with error code 75\n");
  }
}

// A number written as a string is refused whatever its size ("4" would read
// as 52), after the line that names the hive, the value's line and what to
// write instead. The values stand on lines 4 to 12 in the order they are read.
TEST_F(Program, NumbersGivenAsStringsAreRefused) {
  struct Case {
    const char* name;
    const char* data;
    const char* fault;
  };
  const Case cases[] = {
      {"ShowDefectList", "\"yes\\\\\"",
       "line 5: \"ShowDefectList\" is a number setting but holds a string; write it as "
       "dword:<8 hex digits>"},
      {"NumberOfIoRequests", "\"abc\"",
       "line 10: \"NumberOfIoRequests\" is a number setting but holds a string; write it as "
       "dword:<8 hex digits>"},
      {"SingleStepInKBytes", "\"1024\"",
       "line 12: \"SingleStepInKBytes\" is a number setting but holds a string; write it as "
       "dword:00000400"},
      {"SoftwareIo", "hex(2):31,00",
       "line 11: \"SoftwareIo\" is a number setting but holds a string; write it as "
       "dword:00000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFailure(RunWith("./nothing.img", {{c.name, c.data}}),
                  "registry file " + Hive() + ", " + c.fault + "\nUnable to read " + c.name +
                      " value with error code 22\n");
  }
}

TEST_F(Program, ThreadCountAboveSixtyFourIsRefusedBeforeTheBanner) {
  ExpectFailure(RunWith("./nothing.img", {{"NumberOfThreads", "dword:00000041"}}),
                "NumberOfThreads value 65 is out of range: at most 64 threads are supported\n");
  // A negative count is a valid setting: no thread, but the run goes on.
  ProgramResult negative = RunWith("./nothing.img", {{"NumberOfThreads", "dword:ffffffff"}});
  EXPECT_EQ(negative.exitCode, 1);
  EXPECT_NE(negative.out.find("               Number of I/O threads: -1\n"), std::string::npos);
  EXPECT_NE(negative.out.find("error opening ./nothing.img. Error: 2\n"), std::string::npos);
}

// ---- banner, options, open ------------------------------------------------

TEST_F(Program, BannerOptionsAndOpenFailureByteForByte) {
  ProgramResult r = RunWith("./nothing.img");
  ExpectFailure(r,
                kBanner + Options("./nothing.img", "2", "512", "Yes", "No", "No", "Hardware") +
                    "error opening ./nothing.img. Error: 2\n"
                    "No such file or directory\n",
                kOpenFailed);
}

TEST_F(Program, OptionsShowFlagsAndLevel) {
  struct Case {
    std::map<std::string, std::string> overrides;
    std::string options;
  };
  const Case cases[] = {
      {{{"NumberOfThreads", "dword:00000040"},
        {"ShowDefectList", "dword:00000000"},
        {"DebugOutput", "dword:00000001"},
        {"SameSectorIo", "dword:00000002"},
        {"SoftwareIo", "dword:00000001"},
        {"NumberOfIoRequests", "dword:00000001"}},
       Options("./nothing.img", "64", "1", "No", "Yes", "Yes", "Software")},
      {{{"NumberOfThreads", "dword:00000000"},
        {"ShowDefectList", "dword:00000002"},
        {"SoftwareIo", "dword:00000002"}},
       Options("./nothing.img", "0", "512", "Yes", "No", "No", "Software")},
      // Any four bytes but a string serve as a number: "abc" and a NUL.
      {{{"NumberOfIoRequests", "hex(0):61,62,63,00"}},
       Options("./nothing.img", "2", "6513249", "Yes", "No", "No", "Hardware")},
  };
  for (const auto& c : cases) {
    ProgramResult r = RunWith("./nothing.img", c.overrides);
    ExpectFailure(
        r,
        kBanner + c.options + "error opening ./nothing.img. Error: 2\nNo such file or directory\n",
        kOpenFailed);
  }
}

TEST_F(Program, DeviceNameGetsTheDevPrefixButTheErrorNamesTheSetting) {
  ProgramResult r = RunWith("kelvarin-none");
  ExpectFailure(r,
                kBanner + Options("/dev/kelvarin-none", "2", "512", "Yes", "No", "No", "Hardware") +
                    "error opening kelvarin-none. Error: 2\nNo such file or directory\n",
                "kelvarin: error opening kelvarin-none. Error: 2 (No such file or directory)\n");
}

TEST_F(Program, SixteenByteNameWithoutNul) {
  // All sixteen bytes of the storage, no NUL after them.
  ProgramResult r = RunWith("", {{"DriveToTest",
                                  "hex:2e,2f,61,62,63,64,65,66,67,68,69,6a,6b,6c,"
                                  "6d,6e"}});
  ExpectFailure(r,
                kBanner + Options("./abcdefghijklmn", "2", "512", "Yes", "No", "No", "Hardware") +
                    "error opening ./abcdefghijklmn. Error: 2\nNo such file or directory\n",
                "kelvarin: error opening ./abcdefghijklmn. Error: 2 (No such file or directory)\n");

  r = RunWith("", {{"DriveToTest", "hex:71,72,73,74,75,76,77,78,79,7a,71,72,73,74,75,76"}});
  ExpectFailure(r,
                kBanner +
                    Options("/dev/qrstuvwxyzqrstuv", "2", "512", "Yes", "No", "No", "Hardware") +
                    "error opening qrstuvwxyzqrstuv. Error: 2\nNo such file or directory\n",
                "kelvarin: error opening qrstuvwxyzqrstuv. Error: 2 (No such file or directory)\n");
}

// ESC [2J clears the screen, ESC ]0;...BEL retitles the window: the name is
// printed as device text is, each such byte as '?'.
TEST_F(Program, ControlBytesOfTheDriveNameNeverReachTheTerminal) {
  ProgramResult r = RunWith("", {{"DriveToTest", "hex:1b,5b,32,4a,1b,5d,30,3b,70,77,6e,07,00"}});
  ExpectFailure(r,
                kBanner + Options("/dev/?[2J?]0;pwn?", "2", "512", "Yes", "No", "No", "Hardware") +
                    "error opening ?[2J?]0;pwn?. Error: 2\nNo such file or directory\n",
                "kelvarin: error opening ?[2J?]0;pwn?. Error: 2 (No such file or directory)\n");
}

TEST_F(Program, OpenFailureOfADirectoryPrintsItsError) {
  ASSERT_EQ(mkdir(dir_.File("adir").c_str(), 0755), 0);
  ExpectFailure(RunWith("./adir"),
                kBanner + Options("./adir", "2", "512", "Yes", "No", "No", "Hardware") +
                    "error opening ./adir. Error: 21\nIs a directory\n",
                "kelvarin: error opening ./adir. Error: 21 (Is a directory)\n");
}

// --help and --version alone, exactly, are answered without a run; any
// other arguments are ignored (below).
TEST_F(Program, HelpAndVersion) {
  const ProgramResult help = Run({"--help"});
  ASSERT_FALSE(help.timedOut);
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("Usage: kelvarin [--help | --version]\n")) << help.out;
  for (const char* named :
       {"/etc/kelvarin/registry.reg", "KELVARIN_REGISTRY", "KELVARIN_JSON", "README.md"}) {
    EXPECT_NE(help.out.find(named), std::string::npos) << named;
  }
  // No run: not even the settings are read.
  EXPECT_EQ(help.out.find("Unable to"), std::string::npos);

  const ProgramResult version = Run({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "kelvarin 4.10\n");
  EXPECT_EQ(version.err, "");

  // Anything else is an argument like any other: the run goes on (here to
  // the missing settings file).
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"-h"},
                                                    {"--HELP"},
                                                    {"--help=all"},
                                                    {"--version", "--help"},
                                                    {"-V"}}) {
    const ProgramResult r = Run(arguments);
    EXPECT_EQ(r.exitCode, 1) << arguments[0];
    EXPECT_EQ(r.out, "Unable to open SOFTWARE key with error code 2\n") << arguments[0];
  }
}

TEST_F(Program, CommandLineArgumentsAreIgnored) {
  WriteHive(Hive(), DefaultSettings("./nothing.img"));
  ProgramResult plain = Run();
  ProgramResult withArgs = Run({"--help", "-x", "sdb"});
  EXPECT_EQ(withArgs.exitCode, plain.exitCode);
  EXPECT_EQ(withArgs.out, plain.out);
}

// The probe's array is the one large block the program maps and unmaps before
// the open, so the system call trace shows the probe ran first.
TEST_F(Program, IdleProbeRunsBeforeTheOpen) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace not installed";
  if (kSanitized) GTEST_SKIP() << "the heap of a sanitizer build does not map the probe's block";
  WriteHive(Hive(), DefaultSettings("./nothing.img"));
  const std::string trace = dir_.File("trace.txt");
  ProgramResult r = RunProgram({"/usr/bin/strace", "-f", "-o", trace, "-e",
                                "trace=mmap,munmap,openat", testsupport::KelvarinPath()},
                               dir_.path(), {{"KELVARIN_REGISTRY", Hive()}}, kTimeoutSeconds);
  ASSERT_FALSE(r.timedOut);
  if (r.exitCode != 1) GTEST_SKIP() << "strace cannot trace here: " << r.err;
  std::string text = testsupport::ReadFileBytes(trace);
  std::size_t open = text.find("\"./nothing.img\"");
  ASSERT_NE(open, std::string::npos) << text;
  // A munmap of about a megabyte (the 350 x 350 doubles) before that open.
  bool probeFreed = false;
  std::size_t pos = 0;
  while ((pos = text.find("munmap(", pos)) != std::string::npos && pos < open) {
    std::size_t comma = text.find(", ", pos);
    std::size_t close = text.find(')', pos);
    if (comma != std::string::npos && close != std::string::npos && comma < close) {
      unsigned long long length = std::stoull(text.substr(comma + 2, close - comma - 2));
      if (length >= 980000 && length < 1100000) probeFreed = true;
    }
    pos += 7;
  }
  EXPECT_TRUE(probeFreed) << text;
}

}  // namespace
