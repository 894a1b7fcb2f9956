// Settings, device path, banner and options block, in-process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "kelvarin.h"
#include "program_runner.h"
#include "run_state.h"

namespace {

using testsupport::DefaultSettings;
using testsupport::TempDir;
using testsupport::WriteHive;

using testsupport::CaptureOutput;

// ---- device path ----------------------------------------------------------

struct PathCase {
  std::string name;  // the stored bytes, NUL included where there is one
  std::string path;
};

// The cases show the rules. A name containing a slash is kept as it is, and any other name gets
// "/dev/" in front. An empty name yields "/dev/" alone. A 15-character name plus its NUL just fits
// the 16 bytes.
TEST(BuildDevicePath, MapsNamesToPaths) {
  const PathCase cases[] = {
      {std::string("sdb\0", 4), "/dev/sdb"},
      {std::string("sg1\0", 4), "/dev/sg1"},
      {std::string("./disk.img\0", 11), "./disk.img"},
      {std::string("/dev/sg1\0", 9), "/dev/sg1"},
      {std::string("disk/by-id\0", 11), "disk/by-id"},
      {std::string("\0", 1), "/dev/"},
      // Text after the first NUL is not part of the name.
      {std::string("sdc\0/x\0", 7), "/dev/sdc"},
      {std::string("abcdefghijklmno\0", 16), "/dev/abcdefghijklmno"},
  };
  for (const auto& c : cases) {
    // The 16-byte storage is zero-filled, so bytes after each test name are NUL.
    char name[16] = {};
    std::memcpy(name, c.name.data(), c.name.size());
    char path[28];
    // The output is pre-filled with X, so a missing terminator shows up as trailing X's in the
    // comparison.
    std::memset(path, 'X', sizeof path);
    BuildDevicePath(name, sizeof name, path, sizeof path);
    EXPECT_STREQ(path, c.path.c_str()) << "name " << c.name.c_str();
  }
}

TEST(BuildDevicePath, FullNameWithoutNulIsReadFromItsBytesAlone) {
  // Sixteen name bytes followed by more text: only the sixteen count.
  char storage[40];
  // Every byte past the sixteen is 'q', so reading beyond the given size would add q's to the
  // path.
  std::memset(storage, 'q', sizeof storage);
  std::memcpy(storage, "abcdefghijklmnop", 16);
  char path[28];
  BuildDevicePath(storage, 16, path, sizeof path);
  EXPECT_STREQ(path, "/dev/abcdefghijklmnop");

  // Still exactly sixteen bytes with no NUL, but beginning with "./", so it is kept without the
  // "/dev/" prefix.
  std::memcpy(storage, "./abcdefghijklmn", 16);
  BuildDevicePath(storage, 16, path, sizeof path);
  EXPECT_STREQ(path, "./abcdefghijklmn");
}

TEST(BuildDevicePath, NeverWritesPastTheGivenSize) {
  char name[16];
  std::memcpy(name, "abcdefghijklmnop", 16);
  char path[12];
  std::memset(path, 'X', sizeof path);
  // With a size of 8, "/dev/" plus two name characters plus the NUL fill it exactly, and byte 8
  // must stay untouched.
  BuildDevicePath(name, sizeof name, path, 8);
  EXPECT_STREQ(path, "/dev/ab");
  EXPECT_EQ(path[8], 'X');
}

TEST(BuildScsiPortName, UsesTheSetting) {
  // Resetting before and after keeps the global drive name from leaking into other tests.
  ResetRunState();
  std::memcpy(DriveName, "abcdefghijklmnop", 16);  // all 16 bytes, no NUL
  BuildScsiPortName();
  EXPECT_STREQ(ScsiPortName, "/dev/abcdefghijklmnop");
  ResetRunState();
}

// ---- banner and options ---------------------------------------------------

TEST(PrintBanner, FirstLineAndTwoIndentedLines) {
  // The banner starts with a blank line, then a fixed first line, then exactly two more lines.
  // Each of those is indented by nine blanks, has text at position 9, and ends with a line break.
  std::string out = CaptureOutput([] { PrintBanner(); });
  const std::string first =
      "\n         Kelvarin for Windows NT  Version 4.10  Release-4  Build 1540\n";
  ASSERT_EQ(out.rfind(first, 0), 0u);
  std::string rest = out.substr(first.size());
  std::size_t nl = rest.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string second = rest.substr(0, nl);
  std::string third = rest.substr(nl + 1);
  ASSERT_FALSE(third.empty());
  EXPECT_EQ(third.back(), '\n');
  third.pop_back();
  for (const std::string& line : {second, third}) {
    EXPECT_EQ(line.rfind("         ", 0), 0u) << line;
    EXPECT_NE(line[9], ' ') << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
}

struct OptionsCase {
  std::uint32_t showDefectList, debugOutput, sameSectorIo, softwareIo;
  const char* defect;
  const char* debug;
  const char* same;
  const char* level;
};

TEST(PrintExecutionOptions, BlockByteForByte) {
  // The last case shows that any nonzero value counts as Yes, including 0x100, whose low byte is
  // 0.
  const OptionsCase cases[] = {
      {0, 0, 0, 0, "No", "No", "No", "Hardware"},
      {1, 1, 1, 1, "Yes", "Yes", "Yes", "Software"},
      {2, 2, 2, 2, "Yes", "Yes", "Yes", "Software"},
      {0xFFFFFFFFu, 0, 0x100, 0, "Yes", "No", "Yes", "Hardware"},
  };
  for (const auto& c : cases) {
    ResetRunState();
    RealNumberOfThreads = 4;
    NUMBER_OF_PASSES = 512;
    ShowDefectList = c.showDefectList;
    DebugOutput = c.debugOutput;
    SameSectorIo = c.sameSectorIo;
    SoftwareIo = c.softwareIo;
    // ShowCacheSpeed is set, yet the expected block has no line for it.
    ShowCacheSpeed = 1;
    std::strcpy(ScsiPortName, "/dev/sdb");
    std::string expected = std::string(
                               "\n                         Execution options\n"
                               "                         ~~~~~~~~~~~~~~~~~\n"
                               "           Testing drive mapped name: /dev/sdb\n"
                               "               Number of I/O threads: 4\n"
                               "  Number of I/O requests in a thread: 512\n"
                               "                    Show defect list: ") +
                           c.defect + "\n" + "               Extended debug output: " + c.debug +
                           "\n" + "                     Same sector I/O: " + c.same + "\n" +
                           "                           I/O Level: " + c.level + "\n";
    EXPECT_EQ(CaptureOutput([] { PrintExecutionOptions(); }), expected);
  }
  ResetRunState();
}

// ---- settings -------------------------------------------------------------

class Settings : public ::testing::Test {
 protected:
  // Saves KELVARIN_REGISTRY so that TearDown can restore it, or unset it when it was absent. This
  // keeps each test's hive path from reaching later tests.
  void SetUp() override {
    ResetRunState();
    const char* old = std::getenv("KELVARIN_REGISTRY");
    if (old != nullptr) saved_ = old;
    hadOld_ = old != nullptr;
  }
  void TearDown() override {
    if (hadOld_) {
      setenv("KELVARIN_REGISTRY", saved_.c_str(), 1);
    } else {
      unsetenv("KELVARIN_REGISTRY");
    }
    ResetRunState();
  }
  void UseHive(const std::map<std::string, std::string>& overrides) {
    // Writes a hive of default settings for drive sdb, with the given values replaced, into the
    // fixture's temporary directory, then points the settings reader at it.
    std::string path = WriteHive(dir_.File("registry.reg"), DefaultSettings("sdb", overrides));
    setenv("KELVARIN_REGISTRY", path.c_str(), 1);
  }
  TempDir dir_;

 private:
  std::string saved_;
  bool hadOld_ = false;
};

TEST_F(Settings, AllNineValuesLandInTheirFields) {
  // Dword values are hex: NumberOfIoRequests 0x100 becomes 256 passes, and SingleStepInKBytes
  // 0x800 becomes a step of 2048.
  UseHive({{"NumberOfThreads", "dword:00000007"},
           {"ShowDefectList", "dword:00000002"},
           {"DebugOutput", "dword:00000001"},
           {"SameSectorIo", "dword:00000003"},
           {"DriveToTest", "\"sg12\""},
           {"ShowCacheSpeed", "dword:00000005"},
           {"NumberOfIoRequests", "dword:00000100"},
           {"SoftwareIo", "dword:00000001"},
           {"SingleStepInKBytes", "dword:00000800"}});
  std::uint32_t step = 0;
  // A complete hive is read without printing anything.
  EXPECT_EQ(CaptureOutput([&] { ReadSettings(&step); }), "");
  EXPECT_EQ(RealNumberOfThreads, 7);
  EXPECT_EQ(ShowDefectList, 2u);
  EXPECT_EQ(DebugOutput, 1u);
  EXPECT_EQ(SameSectorIo, 3u);
  EXPECT_STREQ(DriveName, "sg12");
  EXPECT_EQ(ShowCacheSpeed, 5u);
  EXPECT_EQ(NUMBER_OF_PASSES, 256);
  EXPECT_EQ(SoftwareIo, 1u);
  EXPECT_EQ(step, 2048u);
}

TEST_F(Settings, ValuesOfOtherTypesAreTakenByTheirBytes) {
  // Four bytes of no type; a one-byte value fills the low byte alone.
  UseHive({{"NumberOfIoRequests", "hex(0):61,62,63,00"},
           {"SingleStepInKBytes", "hex:05"},
           {"NumberOfThreads", "hex:03,00"},
           {"DriveToTest", "hex:73,64,62"}});  // "sdb" without a NUL
  std::uint32_t step = 0xFFFFFFFFu;
  ReadSettings(&step);
  EXPECT_EQ(NUMBER_OF_PASSES, 0x00636261);
  EXPECT_EQ(step, 5u);
  EXPECT_EQ(RealNumberOfThreads, 3);
  // The three name bytes leave the other thirteen of the 16-byte storage as NUL.
  EXPECT_EQ(std::string(DriveName, 16), std::string("sdb\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
}

TEST_F(Settings, SixteenByteNameWithoutNulFillsTheStorage) {
  // Sixteen name bytes with no terminator fill the whole storage, and building the port name still
  // takes exactly those sixteen.
  UseHive({{"DriveToTest", "hex:61,62,63,64,65,66,67,68,69,6a,6b,6c,6d,6e,6f,70"}});
  std::uint32_t step = 0;
  ReadSettings(&step);
  EXPECT_EQ(std::string(DriveName, 16), "abcdefghijklmnop");
  BuildScsiPortName();
  EXPECT_STREQ(ScsiPortName, "/dev/abcdefghijklmnop");
}

TEST_F(Settings, ExampleHiveOfTheProjectHoldsAllNineValues) {
  // KELVARIN_EXAMPLE_HIVE names a hive path supplied from outside this file; the test pins the
  // values it holds.
  setenv("KELVARIN_REGISTRY", KELVARIN_EXAMPLE_HIVE, 1);
  std::uint32_t step = 0;
  EXPECT_EQ(CaptureOutput([&] { ReadSettings(&step); }), "");
  EXPECT_EQ(RealNumberOfThreads, 4);
  EXPECT_EQ(ShowDefectList, 1u);
  EXPECT_EQ(DebugOutput, 0u);
  EXPECT_EQ(SameSectorIo, 0u);
  EXPECT_STREQ(DriveName, "sdb");
  EXPECT_EQ(ShowCacheSpeed, 1u);
  EXPECT_EQ(NUMBER_OF_PASSES, 512);
  EXPECT_EQ(SoftwareIo, 0u);
  EXPECT_EQ(step, 1024u);
}

TEST_F(Settings, MissingValueEndsTheProcess) {
  // An empty override leaves the value out of the hive.
  UseHive({{"ShowCacheSpeed", ""}});
  std::uint32_t step = 0;
  // Reading a hive without ShowCacheSpeed must end the process with exit code 1. Standard output
  // is redirected to stderr because the matcher reads stderr.
  EXPECT_EXIT(
      {
        dup2(fileno(stderr), fileno(stdout));
        ReadSettings(&step);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "Unable to read ShowCacheSpeed value with error code 2\n");
}

}  // namespace
