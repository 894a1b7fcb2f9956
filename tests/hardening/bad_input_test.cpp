// Bad inputs given to the whole program, each with the message it must print
// and the exit code it must end with: settings files that are missing,
// unreadable, malformed or hold values of the wrong size; devices that are
// missing, directories, or vanish while the test threads read them; results
// files that cannot be created.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <cstring>
#include <regex>
#include <ostream>
#include <sstream>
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

// Standard output is a pipe here: the failure that ended the run stands on
// standard error too, as its last line, with the system's text (the report's
// next line) in parentheses where one follows it. Before it only the line
// that says where the settings file was looked for may stand.
void ExpectEndingOnStandardError(const std::string& out, const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream printed(out);
  for (std::string line; std::getline(printed, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  ASSERT_FALSE(lines.empty());
  const std::string& last = lines.back();
  const std::string before = lines.size() > 1 ? lines[lines.size() - 2] : std::string();
  ASSERT_FALSE(err.empty());
  const std::string body = err.substr(0, err.size() - 1);
  const auto cut = body.rfind('\n');
  const std::string ending = cut == std::string::npos ? body : body.substr(cut + 1);
  const std::string rest = cut == std::string::npos ? std::string() : body.substr(0, cut + 1);
  EXPECT_TRUE(ending == "kelvarin: " + last || ending == "kelvarin: " + before + " (" + last + ")")
      << err;
  EXPECT_TRUE(rest.empty() || (rest.starts_with("kelvarin: the settings file ") &&
                               testsupport::Count(rest, "\n") == 1))
      << err;
}

std::string WriteSettings(const TempDir& dir, const std::string& text) {
  WriteText(dir.File("settings.reg"), text);
  return dir.File("settings.reg");
}

const std::string kTestsHeading =
    "\n\n                 Executing non-destructive tests\n"
    "                 ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\n";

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
      // A number written as a string would read as its characters' bytes
      // ("4" as 52 threads); the values start on line 4.
      {"NumberOfThreadsAsString",
       [](const TempDir& dir) {
         return WriteSettings(dir, Settings("./disk.img", {{"NumberOfThreads", "\"4\""}}));
       },
       1,
       "registry file $DIR/settings.reg, line 4: \"NumberOfThreads\" is a number setting but "
       "holds a string; write it as dword:00000004\n"
       "Unable to read NumberOfThreads value with error code 22\n",
       false,
       false,
       {}},
      {"NumberOfIoRequestsAsString",
       [](const TempDir& dir) {
         return WriteSettings(dir, Settings("./disk.img", {{"NumberOfIoRequests", "\"1024\""}}));
       },
       1,
       "registry file $DIR/settings.reg, line 10: \"NumberOfIoRequests\" is a number setting but "
       "holds a string; write it as dword:00000400\n"
       "Unable to read NumberOfIoRequests value with error code 22\n",
       false,
       false,
       {}},
      // A FIFO that no one writes: refused at once, not waited on.
      {"HiveIsAFifo",
       [](const TempDir& dir) {
         mkfifo(dir.File("fifo").c_str(), 0600);
         return dir.File("fifo");
       },
       1,
       "registry file $DIR/fifo: not a regular file (a FIFO, a device or a socket)\n"
       "Unable to open SOFTWARE key with error code 22\n",
       false,
       false,
       {}},
      // The file as regedit exports it: UTF-16LE with a byte order mark and
      // CRLF lines. Read to the end, it names a drive that is not there.
      {"HiveInUtf16AsRegeditExportsIt",
       [](const TempDir& dir) {
         std::string text = "\xFF\xFE";
         for (char c : Settings("./absent.img", {})) {
           if (c == '\n') text += std::string("\r\0", 2);
           text += std::string{c, '\0'};
         }
         WriteText(dir.File("settings.reg"), text);
         return dir.File("settings.reg");
       },
       1,
       "error opening ./absent.img. Error: 2\nNo such file or directory\n",
       true,
       false,
       {}},
      // Settings the 4 MiB image cannot hold, refused before any thread reads:
      // 512 requests of 1048064 bytes (the emulated disk's transfer).
      {"DriveTooSmallHardware",
       [](const TempDir& dir) { return WriteSettings(dir, Settings("./disk.img", {})); },
       1,
       kTestsHeading + "drive too small for the settings: the read passes need 553386496 bytes, "
                       "the drive holds 4194304 bytes\n",
       true,
       false,
       {}},
      {"DriveTooSmallSoftware",
       [](const TempDir& dir) {
         return WriteSettings(dir, Settings("./disk.img", {{"SoftwareIo", Dword(1)}}));
       },
       1,
       kTestsHeading + "drive too small for the settings: the read passes need 1072169472 bytes, "
                       "the drive holds 4194304 bytes\n",
       true,
       false,
       {}},
      {"RequestsBeyond32BitAddresses",
       [](const TempDir& dir) {
         return WriteSettings(dir, Settings("./disk.img", {{"NumberOfIoRequests", Dword(4099)}}));
       },
       1,
       kTestsHeading + "settings out of range: 4099 requests of 1048064 bytes span 4296014336 "
                       "bytes, more than the 4294967295 bytes that the passes' 32-bit addresses "
                       "reach\n",
       true,
       false,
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
  ExpectEndingOnStandardError(run.out, testsupport::WithoutSlowPlaces(run.err));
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

// ---- the results file is not written -------------------------------------------

// A complete short run on a small image one directory up: one thread, the
// scan in 1 MiB steps.
std::string ShortRunSettings(const TempDir& dir, std::uint32_t stepKBytes = 1024) {
  return WriteSettings(dir, Settings("../disk.img", {{"NumberOfThreads", Dword(1)},
                                                     {"NumberOfIoRequests", Dword(8)},
                                                     {"SoftwareIo", Dword(1)},
                                                     {"ShowDefectList", Dword(0)},
                                                     {"SingleStepInKBytes", Dword(stepKBytes)}}));
}

// Runs `script` (sh, with $0 the run directory and $1 kelvarin) in a mount
// namespace of its own, where it may mount over the run directory.
std::vector<std::string> InMountNamespace(const std::string& script, const std::string& runDir) {
  return {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, runDir, KelvarinPath()};
}

// Why the run directory cannot be mounted over here, or "".
std::string NoMountHere(const std::string& runDir) {
  if (geteuid() != 0) return "mounting needs root";
  const auto probe = testsupport::RunProgram(
      InMountNamespace("mount -t tmpfs -o size=64k tmpfs \"$0\" && touch \"$0/probe\"", runDir),
      "/", {}, 30);
  return probe.exitCode == 0 ? std::string()
                             : "no mount namespace here (unshare -m and mount need "
                               "CAP_SYS_ADMIN): " +
                                   probe.err;
}

struct ResultsCase {
  const char* name;
  // Prepares the run directory; returns the command that runs kelvarin in it
  // (empty: kelvarin itself), or sets `skip`.
  std::function<std::vector<std::string>(const std::string& runDir, std::string& skip)> prepare;
  std::uint32_t stepKBytes;
  // What standard error says before the tests ("" when nothing can be told
  // before), and the scan's message on standard output.
  std::string err;
  std::string message;
  bool scanned;  // the step lines come before the message
  // The names in the run directory afterwards.
  std::vector<std::string> names;
};

void PrintTo(const ResultsCase& c, std::ostream* os) { *os << c.name; }

const std::string kWillNotBeWritten =
    "kelvarin: the results file kelvarin.rst will not be written: ";

std::vector<ResultsCase> ResultsTable() {
  return {
      {"FileExists",
       [](const std::string& runDir, std::string&) {
         WriteText(runDir + "/kelvarin.rst", std::string("\x04\0\0\0\x2a\0\0\0", 8));
         return std::vector<std::string>{};
       },
       1024,
       kWillNotBeWritten + "kelvarin.rst exists already (a file) and is never replaced\n",
       "\nfile kelvarin.rst creation failed with error code 17\n",
       true,
       {"kelvarin.rst"}},
      {"DanglingSymlinkExists",
       [](const std::string& runDir, std::string&) {
         std::filesystem::create_symlink("elsewhere.rst", runDir + "/kelvarin.rst");
         return std::vector<std::string>{};
       },
       1024,
       kWillNotBeWritten + "kelvarin.rst exists already (a symbolic link) and is never replaced\n",
       "\nfile kelvarin.rst creation failed with error code 17\n",
       true,
       {"kelvarin.rst"}},
      {"DirectoryExists",
       [](const std::string& runDir, std::string&) {
         std::filesystem::create_directory(runDir + "/kelvarin.rst");
         return std::vector<std::string>{};
       },
       1024,
       kWillNotBeWritten + "kelvarin.rst exists already (a directory) and is never replaced\n",
       "\nfile kelvarin.rst creation failed with error code 17\n",
       true,
       {"kelvarin.rst"}},
      // As root permissions do not stop the program, so the directory is made
      // read-only by a bind mount.
      {"DirectoryReadOnly",
       [](const std::string& runDir, std::string& skip) {
         if (geteuid() != 0) {
           chmod(runDir.c_str(), 0555);
           return std::vector<std::string>{};
         }
         skip = NoMountHere(runDir);
         return InMountNamespace("mount --bind -o ro \"$0\" \"$0\" && cd \"$0\" && exec \"$1\"",
                                 runDir);
       },
       1024,
       kWillNotBeWritten + "no file can be created in the current directory (" +
           std::strerror(geteuid() == 0 ? EROFS : EACCES) + ")\n",
       "\nfile kelvarin.rst creation failed with error code " +
           std::to_string(geteuid() == 0 ? EROFS : EACCES) + "\n",
       true,
       {}},
      {"StepUnusable",
       [](const std::string&, std::string&) { return std::vector<std::string>{}; },
       0,
       kWillNotBeWritten + "a scan step of 0 KBytes cannot be used\n",
       "\nstep size of 0 KBytes cannot be used for the scan\n",
       false,
       {}},
      // 32 MiB steps on a 16 MiB image: no step at all.
      {"StepLargerThanVolume",
       [](const std::string&, std::string&) { return std::vector<std::string>{}; },
       32768,
       kWillNotBeWritten +
           "a scan step of 32768 KBytes is larger than the volume (16777216 bytes): the scan "
           "has no step\n",
       "\nerror 22 allocating memory\n",
       false,
       {}},
      // A filesystem filled up before the run: the file can be created but not written.
      {"DiskFull",
       [](const std::string& runDir, std::string& skip) {
         skip = NoMountHere(runDir);
         return InMountNamespace(
             "mount -t tmpfs -o size=64k tmpfs \"$0\" && cd \"$0\" && "
             "{ dd if=/dev/zero of=fill bs=4096 2>/dev/null; \"$1\"; rc=$?; "
             "ls -A >../after.txt; exit $rc; }",
             runDir);
       },
       1024,
       "",
       "\nwrite to file kelvarin.rst failed with error code 28\n",
       true,
       {"fill"}},
  };
}

class ResultsNotWritten : public testing::TestWithParam<ResultsCase> {};

// The run goes on to its end with every report line; standard error says
// before the tests why no results file will come, an existing one is left
// as it was, no temporary file stays behind, and the exit code is 2.
TEST_P(ResultsNotWritten, SaidBeforeTheTestsAndInTheExitCode) {
  const ResultsCase& c = GetParam();
  TempDir dir;
  const std::string runDir = dir.File("run");
  std::filesystem::create_directory(runDir);
  testsupport::MakeImage(dir.File("disk.img"), 16 * kMiB);
  const std::string hive = ShortRunSettings(dir, c.stepKBytes);
  std::string skip;
  std::vector<std::string> argv = c.prepare(runDir, skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  if (argv.empty()) argv = {KelvarinPath()};
  const std::string kept = runDir + "/kelvarin.rst";
  const std::string before =
      std::filesystem::is_regular_file(kept) ? testsupport::ReadFileBytes(kept) : std::string();
  const auto run =
      testsupport::RunProgram(argv, runDir, {{"KELVARIN_REGISTRY", hive}}, kTimeoutSeconds);
  ASSERT_FALSE(run.timedOut) << run.out;
  EXPECT_EQ(run.exitCode, 2) << run.out;
  EXPECT_EQ(testsupport::WithoutProbeNote(testsupport::WithoutSlowPlaces(run.err)), c.err);
  const auto tests = run.out.find(kTestsHeading);
  const auto at = run.out.find(c.message);
  ASSERT_NE(at, std::string::npos) << run.out;
  EXPECT_LT(tests, at);
  EXPECT_EQ(run.out.rfind("            00000015 (in KBytes/sec): ", at) != std::string::npos,
            c.scanned)
      << run.out;
  EXPECT_TRUE(std::regex_match(run.out.substr(at + c.message.size()),
                               std::regex("\n        CPU Utilization \\(in percent\\): -?[0-9.]+\n"
                                          "                           void time: [0-9]+\n"
                                          "                            I/O time: [0-9]+\n")))
      << run.out;
  // A filesystem mounted for the run is listed before it goes.
  std::vector<std::string> names;
  if (std::filesystem::exists(dir.File("after.txt"))) {
    std::istringstream listed(testsupport::ReadFileBytes(dir.File("after.txt")));
    for (std::string name; std::getline(listed, name);) names.push_back(name);
  } else {
    for (const auto& entry : std::filesystem::directory_iterator(runDir)) {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, c.names);
  if (!before.empty()) {
    EXPECT_EQ(testsupport::ReadFileBytes(kept), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResultsNotWritten, testing::ValuesIn(ResultsTable()),
                         [](const testing::TestParamInfo<ResultsCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
