// The settings hive: parsing of the regedit export format and the registry
// calls on top of it (error codes, sizes, the one-line report of a bad file).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/hive.h"
#include "platform/nt.h"
#include "test_kit.h"

namespace {

using platform::hive::Key;
using platform::hive::Parse;
using platform::hive::ParseError;
using testsupport::CaptureOutput;
using Bytes = std::vector<std::uint8_t>;

// Returns the characters of `s` followed by one NUL byte, which is how a parsed REG_SZ value keeps
// its data, so Text("") is the single byte 0.
Bytes Text(const std::string& s) {
  Bytes bytes(s.begin(), s.end());
  bytes.push_back(0);
  return bytes;
}

// `ascii` as UTF-16 with a byte order mark, as regedit exports it.
std::string Utf16(const std::string& ascii, bool littleEndian = true) {
  // Puts the two-byte order mark first, then widens each character to two bytes with a zero high
  // byte; for example "A" becomes FF FE 41 00 little-endian or FE FF 00 41 big-endian, so only
  // ASCII input comes out as proper UTF-16.
  std::string out = littleEndian ? "\xFF\xFE" : "\xFE\xFF";
  for (char c : ascii) {
    out += littleEndian ? std::string{c, '\0'} : std::string{'\0', c};
  }
  return out;
}

// One input that must parse, with the key and value it must produce and the exact type and bytes
// that value must hold.
struct GoodCase {
  const char* name;
  std::string text;
  const char* keyPath;  // below the root, e.g. HKEY_LOCAL_MACHINE\SOFTWARE\Kelvarin
  const char* valueName;
  DWORD type;
  Bytes data;
};

const std::string kKey = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin]\n";
const char* const kPath = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin";

// The cases cover the data forms the parser accepts: dword with up to eight hex digits in either
// case, stored little-endian; quoted strings with backslash escapes; hex bytes with line
// continuations; hex(N) with its type number kept. They also cover headers, byte order marks,
// comments, and the merging of repeated keys and values regardless of case.
std::vector<GoodCase> GoodCases() {
  return {
      {"dword",
       "Windows Registry Editor Version 5.00\n\n" + kKey + "\"N\"=dword:0000000a\n",
       kPath,
       "N",
       REG_DWORD,
       {0x0a, 0, 0, 0}},
      {"dword is little-endian",
       kKey + "\"N\"=dword:12345678\n",
       kPath,
       "N",
       REG_DWORD,
       {0x78, 0x56, 0x34, 0x12}},
      {"short dword, upper-case digits",
       kKey + "\"N\"=DWORD:A\n",
       kPath,
       "N",
       REG_DWORD,
       {0x0a, 0, 0, 0}},
      {"string with its NUL", kKey + "\"D\"=\"sdb\"\n", kPath, "D", REG_SZ, Text("sdb")},
      {"string escapes", kKey + R"("D"="C:\\dir \"x\"")" + "\n", kPath, "D", REG_SZ,
       Text("C:\\dir \"x\"")},
      {"semicolon inside a string is text", kKey + "\"D\"=\"a;b\" ; comment\n", kPath, "D", REG_SZ,
       Text("a;b")},
      {"empty string", kKey + "\"D\"=\"\"\n", kPath, "D", REG_SZ, Text("")},
      {"hex bytes", kKey + "\"H\"=hex:0a,00,ff,7\n", kPath, "H", REG_BINARY, {0x0a, 0, 0xff, 7}},
      {"hex continued over lines",
       kKey + "\"H\"=hex:01,02,\\\n  03,04,\\\n  05\n\"After\"=dword:1\n",
       kPath,
       "H",
       REG_BINARY,
       {1, 2, 3, 4, 5}},
      {"continuation with comments and blanks",
       kKey + "\"H\"=hex:01, 02 ,\\ ; first\n\t03 \\\n ,04 ; end\n",
       kPath,
       "H",
       REG_BINARY,
       {1, 2, 3, 4}},
      {"empty hex", kKey + "\"H\"=hex:\n", kPath, "H", REG_BINARY, {}},
      {"qword",
       kKey + "\"Q\"=hex(b):01,02,03,04,05,06,07,08\n",
       kPath,
       "Q",
       REG_QWORD,
       {1, 2, 3, 4, 5, 6, 7, 8}},
      {"hex(N) of another type as raw bytes",
       kKey + "\"E\"=hex(2):41,00\n",
       kPath,
       "E",
       2,
       {0x41, 0}},
      {"comments, blank lines and CRLF",
       "; exported\r\n\r\nREGEDIT4\r\n" +
           std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin] ; k\r\n") +
           "  ; indented comment\r\n\"N\"=dword:00000004 ; four\r\n",
       kPath,
       "N",
       REG_DWORD,
       {4, 0, 0, 0}},
      {"REGEDIT4 header",
       "REGEDIT4\n\n" + kKey + "\"N\"=dword:2\n",
       kPath,
       "N",
       REG_DWORD,
       {2, 0, 0, 0}},
      {"UTF-8 byte order mark",
       "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n" + kKey + "\"N\"=dword:3\n",
       kPath,
       "N",
       REG_DWORD,
       {3, 0, 0, 0}},
      {"UTF-16LE with byte order mark and CRLF, as regedit exports",
       Utf16("Windows Registry Editor Version 5.00\r\n\r\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin]\r\n"
             "\"DriveToTest\"=\"sdb\"\r\n"),
       kPath, "DriveToTest", REG_SZ, Text("sdb")},
      {"UTF-16LE text beyond ASCII",
       Utf16("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin]\n\"D\"=\"") +
           std::string("\xE9\0\x3D\xD8\x00\xDE\"\0\n\0", 10),
       kPath, "D", REG_SZ, Text("\xC3\xA9\xF0\x9F\x98\x80")},
      {"UTF-16BE with byte order mark",
       Utf16(kKey + "\"N\"=dword:7\n", false),
       kPath,
       "N",
       REG_DWORD,
       {7, 0, 0, 0}},
      {"names without case",
       "[hkey_local_machine\\software\\KELVARIN]\n\"NUMBEROFTHREADS\"=dword:8\n",
       "HKEY_LOCAL_MACHINE\\Software\\Kelvarin",
       "NumberOfThreads",
       REG_DWORD,
       {8, 0, 0, 0}},
      {"later line wins, sections merge",
       kKey + "\"N\"=dword:1\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n" + kKey + "\"n\"=dword:9\n",
       kPath,
       "N",
       REG_DWORD,
       {9, 0, 0, 0}},
      {"default value", kKey + "@=\"x\"\n", kPath, "", REG_SZ, Text("x")},
      {"blanks around '='", kKey + "\"N\" = dword:5\n", kPath, "N", REG_DWORD, {5, 0, 0, 0}},
      {"no newline at the end", kKey + "\"N\"=dword:6", kPath, "N", REG_DWORD, {6, 0, 0, 0}},
  };
}

// Each case parses into a fresh root, so nothing carries over between cases; on failure the
// parser's line and message are printed under the case name given to SCOPED_TRACE.
TEST(HiveParse, WellFormedValues) {
  for (const GoodCase& c : GoodCases()) {
    SCOPED_TRACE(c.name);
    Key root;
    ParseError error;
    ASSERT_TRUE(Parse(c.text, root, error)) << "line " << error.line << ": " << error.message;
    // Lookups ignore case, which the "names without case" case relies on when it asks for Software
    // and NumberOfThreads.
    const Key* key = root.FindPath(c.keyPath);
    ASSERT_NE(key, nullptr);
    const platform::hive::Value* value = key->FindValue(c.valueName);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->type, c.type);
    EXPECT_EQ(value->data, c.data);
  }
}

// Each value knows its line, for the messages about it.
TEST(HiveParse, ValuesKeepTheirLine) {
  Key root;
  ParseError error;
  ASSERT_TRUE(
      Parse("REGEDIT4\n\n" + kKey + "\"H\"=hex:01,\\\n 02\n; note\n\"N\"=\"4\"\n", root, error));
  const Key* key = root.FindPath(kPath);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->FindValue("H")->line, 4u);
  EXPECT_EQ(key->FindValue("N")->line, 7u);
}

// The hex value's continuation stops at " 02" because that line has no trailing backslash; "After"
// must come out as its own dword, not as more bytes of "H".
TEST(HiveParse, ContinuedValueDoesNotSwallowTheNextLine) {
  Key root;
  ParseError error;
  ASSERT_TRUE(Parse(kKey + "\"H\"=hex:01,\\\n 02\n\"After\"=dword:7\n", root, error));
  const platform::hive::Value* after = root.FindPath(kPath)->FindValue("After");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->data, (Bytes{7, 0, 0, 0}));
}

// Naming only a deep key creates each key above it, with no values of their own, while a sibling
// never named stays absent.
TEST(HiveParse, ParentKeysExistWithTheirChild) {
  Key root;
  ParseError error;
  ASSERT_TRUE(
      Parse("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin\\Deep\\Er]\n\"V\"=dword:1\n", root, error));
  EXPECT_NE(root.FindPath("HKEY_LOCAL_MACHINE"), nullptr);
  EXPECT_NE(root.FindPath("HKEY_LOCAL_MACHINE\\SOFTWARE"), nullptr);
  ASSERT_NE(root.FindPath(kPath), nullptr);
  EXPECT_TRUE(root.FindPath(kPath)->values.empty());
  EXPECT_NE(root.FindPath("HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin\\Deep\\Er"), nullptr);
  EXPECT_EQ(root.FindPath("HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing"), nullptr);
}

// One input that must fail, and the line number its error must give.
struct BadCase {
  const char* name;
  std::string text;
  std::size_t line;
};

std::vector<BadCase> BadCases() {
  const std::string header = "Windows Registry Editor Version 5.00\n\n" + kKey;  // key on line 3
  return {
      {"value line without '='", header + "\"N\"=dword:1\n\"M\" dword:1\n", 5},
      {"value before any key", "REGEDIT4\n\"N\"=dword:1\n", 2},
      {"unknown escape", header + "\"D\"=\"a\\nb\"\n", 4},
      {"string without closing quote", header + "\"D\"=\"abc\n", 4},
      {"name without closing quote", header + "\"D=dword:1\n", 4},
      {"text after a string", header + "\"D\"=\"abc\" x\n", 4},
      {"dword with nine digits", header + "\"N\"=dword:000000001\n", 4},
      {"dword without digits", header + "\"N\"=dword:\n", 4},
      {"dword with junk", header + "\"N\"=dword:12xy\n", 4},
      {"hex with a bad digit", header + "\"H\"=hex:0g\n", 4},
      {"hex byte of three digits", header + "\"H\"=hex:123\n", 4},
      {"hex without comma", header + "\"H\"=hex:01 02\n", 4},
      {"hex with an empty byte", header + "\"H\"=hex:01,,02\n", 4},
      {"hex ending with a comma", header + "\"H\"=hex:01,02,\n", 4},
      {"fault on a continued line", header + "\"H\"=hex:01,\\\n 02,\\\n 0x\n", 6},
      {"continuation on the last line", header + "\"H\"=hex:01,\\\n", 4},
      {"qword of four bytes", header + "\"Q\"=hex(b):01,02,03,04\n", 4},
      {"hex(N) without digits", header + "\"Q\"=hex():01\n", 4},
      {"hex without colon", header + "\"Q\"=hex 01\n", 4},
      {"unknown value type", header + "\"X\"=sz:abc\n", 4},
      {"value deletion", header + "\"X\"=-\n", 4},
      {"missing data", header + "\"X\"=\n", 4},
      {"key without ']'", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\n", 2},
      {"text after ']'", "REGEDIT4\n[HKEY_LOCAL_MACHINE] x\n", 2},
      {"empty key component", "[HKEY_LOCAL_MACHINE\\\\SOFTWARE]\n", 1},
      {"empty key", "[]\n", 1},
      {"key deletion", "[-HKEY_LOCAL_MACHINE\\SOFTWARE]\n", 1},
      {"unrecognised line", header + "\"N\"=dword:1\n\n\nNumberOfThreads=4\n", 7},
      {"header after content", kKey + "REGEDIT4\n", 2},
      {"UTF-16 key line without ']'", std::string("\xFF\xFE[\0H\0", 6), 1},
      {"UTF-16 with an odd number of bytes", Utf16(kKey) + "x", 2},
      {"UTF-16 unpaired surrogate on line 3",
       Utf16(kKey + "\"N\"=dword:1\n\"D\"=\"") + std::string("\x00\xD8\"\0\n\0", 6), 3},
      {"UTF-16 ends inside a surrogate pair", Utf16(kKey + "\"D\"=\"") + std::string("\x3D\xD8", 2),
       2},
      {"key path nested too deeply",
       [] {
         std::string deep = "[HKEY_LOCAL_MACHINE";
         for (int i = 0; i < 600; ++i) deep += "\\k";
         return deep + "]\n";
       }(),
       1},
      // Each line a new path of 500 keys: 132 lines make more than 65536.
      {"more keys than a settings file holds",
       [] {
         // Each line starts with a distinct k<line>, so none of its 500 keys is shared with an
         // earlier line; 131 lines hold 65500 keys and still fit, and the 132nd line passes 65536.
         std::string many;
         for (int line = 0; line < 140; ++line) {
           many += "[k" + std::to_string(line);
           for (int i = 0; i < 499; ++i) many += "\\k";
           many += "]\n";
         }
         return many;
       }(),
       132},
      {"more values than a settings file holds",
       [] {
         std::string many = kKey;
         for (int i = 0; i < 65537; ++i) many += "\"v" + std::to_string(i) + "\"=dword:1\n";
         return many;
       }(),
       65538},
  };
}

// The same name again is the same key, or the same value: no bound is reached.
TEST(HiveParse, RepeatedNamesCountOnce) {
  // Seventy thousand copies of one key and value would pass 65536 if each counted; since repeats
  // merge, the hive holds one key path with one value and parses.
  std::string text;
  for (int i = 0; i < 70000; ++i) text += kKey + "\"N\"=dword:1\n";
  Key root;
  ParseError error;
  EXPECT_TRUE(Parse(text, root, error)) << error.message;
}

// Besides the right line, each error message must be non-empty and contain no newline, because the
// registry calls print it as one line.
TEST(HiveParse, MalformedHivesNameTheirLine) {
  for (const BadCase& c : BadCases()) {
    SCOPED_TRACE(c.name);
    Key root;
    ParseError error;
    EXPECT_FALSE(Parse(c.text, root, error));
    EXPECT_EQ(error.line, c.line);
    EXPECT_FALSE(error.message.empty());
    EXPECT_EQ(error.message.find('\n'), std::string::npos);
  }
}

// Registry calls against a hive file named by KELVARIN_REGISTRY.
class Registry : public testing::Test {
 protected:
  // The hive path is set before any test writes the file, so a test that writes nothing sees a
  // missing file; an earlier value of KELVARIN_REGISTRY is kept in saved_ for TearDown.
  void SetUp() override {
    if (const char* old = getenv("KELVARIN_REGISTRY")) saved_ = old;
    hivePath_ = dir_.File("registry.reg");
    setenv("KELVARIN_REGISTRY", hivePath_.c_str(), 1);
  }
  void TearDown() override {
    // Each key that Open opened is closed, then the variable is put back or removed, so one test's
    // hive never reaches the next.
    for (HKEY key : open_) RegCloseKey(key);
    if (saved_) {
      setenv("KELVARIN_REGISTRY", saved_->c_str(), 1);
    } else {
      unsetenv("KELVARIN_REGISTRY");
    }
  }

  void WriteHive(const std::string& text) { testsupport::WriteText(hivePath_, text); }

  // The out key is cleared first so a failed open can be checked for nullptr; only successful
  // opens are recorded, because only they need closing.
  LONG Open(HKEY parent, const char* name, HKEY& key) {
    key = nullptr;
    const LONG result = RegOpenKeyExA(parent, name, 0, KEY_READ, &key);
    if (result == ERROR_SUCCESS) open_.push_back(key);
    return result;
  }

  // Opens SOFTWARE on a hive that cannot be read: EINVAL, no key, and what
  // the open printed.
  std::string OpenSoftwareFails() {
    HKEY key = nullptr;
    LONG result = 0;
    // Output is captured around the open alone, so the returned text is exactly what the failed
    // open printed.
    const std::string out =
        CaptureOutput([&] { result = Open(HKEY_LOCAL_MACHINE, "SOFTWARE", key); });
    EXPECT_EQ(result, EINVAL);
    EXPECT_EQ(key, nullptr);
    return out;
  }

  // Opens SOFTWARE and Kelvarin as the program does.
  HKEY OpenKelvarin() {
    HKEY software = nullptr;
    HKEY kelvarin = nullptr;
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE", software), 0);
    // A failed first open leaves no parent to open Kelvarin under; returning nullptr lets callers
    // stop with ASSERT_NE.
    if (software == nullptr) return nullptr;
    EXPECT_EQ(Open(software, "Kelvarin", kelvarin), 0);
    return kelvarin;
  }

  // Temporary directory holding the hive and any other file a test makes.
  testsupport::TempDir dir_;
  std::string hivePath_;
  // Empty when the variable was unset before the test, which makes TearDown unset it again.
  std::optional<std::string> saved_;
  std::vector<HKEY> open_;
};

// No file was written, so the path names nothing and opening SOFTWARE reports ENOENT.
TEST_F(Registry, MissingFileFailsSoftwareWithEnoent) {
  HKEY key;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE", key), ENOENT);
  EXPECT_EQ(key, nullptr);
}

TEST_F(Registry, UnreadableFileFailsSoftwareWithEacces) {
  // Mode 0 denies reading only to a user other than root, hence the skip.
  if (geteuid() == 0) GTEST_SKIP() << "running as root: file permissions do not deny reading";
  WriteHive(kKey + "\"N\"=dword:1\n");
  ASSERT_EQ(chmod(hivePath_.c_str(), 0), 0);
  HKEY key;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE", key), EACCES);
}

TEST_F(Registry, DirectoryInPlaceOfTheFileFails) {
  // Creating a directory at the hive path puts a directory where the file should be, and the open
  // must report EISDIR.
  ASSERT_EQ(mkdir(hivePath_.c_str(), 0755), 0);
  HKEY key;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE", key), EISDIR);
}

// Only a regular file is read: a FIFO with no writer must not be waited on,
// and a device is no settings file. Each is refused with one line.
TEST_F(Registry, WhatIsNotARegularFileIsRefusedWithOneLine) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
  };
  const Case cases[] = {
      {"FIFO without a writer",
       [this] {
         // A FIFO with no writer would block an open for reading, so it has to be refused without
         // waiting.
         const std::string fifo = dir_.File("fifo");
         EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
         return fifo;
       }},
      {"character device", [] { return std::string("/dev/null"); }},
      // A socket cannot even be opened (ENXIO): it still gets the line.
      {"socket",
       [this] {
         // bind creates the socket file in the directory; the descriptor is closed at once, but
         // the file stays for the open to find.
         const std::string socketPath = dir_.File("socket");
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // snprintf bounds the copy to sun_path and always ends it with a NUL.
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
         EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(fd);
         return socketPath;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    // Each case points the variable at its own path; TearDown restores the original once at the
    // end.
    setenv("KELVARIN_REGISTRY", path.c_str(), 1);
    HKEY key;
    // Stdout is captured directly and flushed before it is read back, so buffered output from the
    // refusal is included.
    testing::internal::CaptureStdout();
    const LONG result = Open(HKEY_LOCAL_MACHINE, "SOFTWARE", key);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, EINVAL);
    EXPECT_EQ(out,
              "registry file " + path + ": not a regular file (a FIFO, a device or a socket)\n");
  }
}

TEST_F(Registry, MissingKeysGiveEnoentWhereTheyAreMissing) {
  // Only HKEY_LOCAL_MACHINE\SYSTEM exists, so SOFTWARE is the missing key.
  WriteHive("REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM]\n\"N\"=dword:1\n");
  HKEY key;
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE", key), ENOENT);

  // SOFTWARE now exists as the parent of Other, so it opens, and the miss moves one level down to
  // Kelvarin.
  WriteHive("REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"N\"=dword:1\n");
  HKEY software;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE", software), 0);
  EXPECT_EQ(Open(software, "Kelvarin", key), ENOENT);
  EXPECT_EQ(key, nullptr);

  // A header alone is a valid, empty hive: the result is ENOENT, not the EINVAL of a malformed
  // file.
  WriteHive("Windows Registry Editor Version 5.00\n");
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE", key), ENOENT);
}

TEST_F(Registry, ValuesAreCopiedWhenTheyFit) {
  WriteHive("Windows Registry Editor Version 5.00\n\n" + kKey +
            "\"NumberOfThreads\"=dword:00000004\n"
            "\"DriveToTest\"=\"0123456789abcde\"\n"
            "\"Raw\"=hex:10,00,00,00\n"
            "\"Sixteen\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f\n");
  HKEY kelvarin = OpenKelvarin();
  ASSERT_NE(kelvarin, nullptr);

  std::uint32_t number = 0;
  // size goes in as the room the buffer has and comes back as the bytes written, 4 for a dword.
  DWORD size = 4;
  DWORD type = REG_NONE;
  // The name is looked up without case, so numberofthreads finds NumberOfThreads.
  EXPECT_EQ(RegQueryValueExA(kelvarin, "numberofthreads", nullptr, &type,
                             reinterpret_cast<BYTE*>(&number), &size),
            0);
  EXPECT_EQ(number, 4u);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(type, REG_DWORD);

  // Fifteen characters and the NUL fill 16 bytes exactly.
  char drive[16];
  size = sizeof drive;
  EXPECT_EQ(RegQueryValueExA(kelvarin, "DriveToTest", nullptr, &type,
                             reinterpret_cast<BYTE*>(drive), &size),
            0);
  EXPECT_EQ(size, 16u);
  EXPECT_STREQ(drive, "0123456789abcde");
  EXPECT_EQ(type, REG_SZ);

  // The type is reported, never required: four raw bytes serve as a number.
  size = 4;
  EXPECT_EQ(
      RegQueryValueExA(kelvarin, "Raw", nullptr, &type, reinterpret_cast<BYTE*>(&number), &size),
      0);
  EXPECT_EQ(number, 16u);
  EXPECT_EQ(type, REG_BINARY);

  std::uint8_t sixteen[16] = {};
  size = sizeof sixteen;
  // A value of exactly the buffer's 16 bytes is copied whole, and a null type pointer is accepted.
  EXPECT_EQ(RegQueryValueExA(kelvarin, "Sixteen", nullptr, nullptr, sixteen, &size), 0);
  EXPECT_EQ(size, 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(sixteen[i], i);
}

TEST_F(Registry, ValueLargerThanItsStorageIsEoverflow) {
  WriteHive(kKey + "\"DriveToTest\"=\"0123456789abcdef\"\n\"Big\"=hex:01,02,03,04,05\n");
  HKEY kelvarin = OpenKelvarin();
  ASSERT_NE(kelvarin, nullptr);

  char drive[16];
  // Filling with 'z' makes any partial copy visible.
  std::memset(drive, 'z', sizeof drive);
  DWORD size = sizeof drive;
  // "0123456789abcdef" is 16 characters, so with its NUL it needs 17 bytes, one more than given.
  EXPECT_EQ(RegQueryValueExA(kelvarin, "DriveToTest", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(drive), &size),
            EOVERFLOW);
  EXPECT_EQ(size, 17u);                    // the size it would need
  for (char c : drive) EXPECT_EQ(c, 'z');  // storage untouched

  // This pattern would change on any write, so it shows that five bytes offered four bytes of room
  // copy nothing.
  std::uint32_t number = 0xAAAAAAAA;
  size = 4;
  EXPECT_EQ(
      RegQueryValueExA(kelvarin, "Big", nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &size),
      EOVERFLOW);
  EXPECT_EQ(number, 0xAAAAAAAAu);
}

// A number setting written as a string ("4" reads as the bytes '4', NUL) is
// refused whatever its size, with the line naming the file and the value's line.
TEST_F(Registry, NumberQueryRefusesStringValues) {
  WriteHive("Windows Registry Editor Version 5.00\n\n" + kKey +
            "\"Four\"=\"4\"\n"
            "\"Big\"=\"3289397\"\n"
            "\"Word\"=\"many\"\n"
            "\"Expand\"=hex(2):34,00\n"
            "\"Multi\"=hex(7):34,00,00\n"
            "\"Dword\"=dword:00000004\n"
            "\"Raw\"=hex:05,00,00,00\n");
  HKEY kelvarin = OpenKelvarin();
  ASSERT_NE(kelvarin, nullptr);
  struct Case {
    const char* name;
    LONG result;
    std::string line;  // what is printed, after "registry file <path>, "
    std::uint32_t number;
  };
  // For a string of digits the message gives its decimal number as eight hex digits, e.g.
  // "3289397" is 0x00323135. A string that is no number, like "many", gets a placeholder. The
  // hex(2) and hex(7) data, whose text is "4", are refused like strings and get dword:00000004.
  const Case cases[] = {
      {"Four", EINVAL,
       "line 4: \"Four\" is a number setting but holds a string; write it as dword:00000004\n",
       0xAAAAAAAA},
      {"Big", EINVAL,
       "line 5: \"Big\" is a number setting but holds a string; write it as dword:00323135\n",
       0xAAAAAAAA},
      {"Word", EINVAL,
       "line 6: \"Word\" is a number setting but holds a string; write it as dword:<8 hex "
       "digits>\n",
       0xAAAAAAAA},
      {"Expand", EINVAL,
       "line 7: \"Expand\" is a number setting but holds a string; write it as dword:00000004\n",
       0xAAAAAAAA},
      {"Multi", EINVAL,
       "line 8: \"Multi\" is a number setting but holds a string; write it as dword:00000004\n",
       0xAAAAAAAA},
      {"Dword", 0, "", 4},
      {"Raw", 0, "", 5},
      {"Absent", ENOENT, "", 0xAAAAAAAA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // number starts as 0xAAAAAAAA so each refused or absent value can be seen to leave it
    // unwritten.
    std::uint32_t number = 0xAAAAAAAA;
    DWORD size = 4;
    DWORD type = REG_NONE;
    testing::internal::CaptureStdout();
    const LONG result =
        RegQueryNumberValueA(kelvarin, c.name, &type, reinterpret_cast<BYTE*>(&number), &size);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    // A refused value prints the file's path, then its line; accepted and absent values print
    // nothing.
    EXPECT_EQ(out, c.line.empty() ? "" : "registry file " + hivePath_ + ", " + c.line);
    EXPECT_EQ(number, c.number);
  }
}

TEST_F(Registry, MissingValueIsEnoent) {
  WriteHive(kKey + "\"NumberOfThreads\"=dword:1\n");
  HKEY kelvarin = OpenKelvarin();
  ASSERT_NE(kelvarin, nullptr);
  std::uint32_t number = 0;
  DWORD size = 4;
  // A value absent from an existing key gives ENOENT, as a missing key does.
  EXPECT_EQ(RegQueryValueExA(kelvarin, "SingleStepInKBytes", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(&number), &size),
            ENOENT);
}

TEST_F(Registry, SizeQueryWithoutStorage) {
  WriteHive(kKey + "\"DriveToTest\"=\"sdb\"\n");
  HKEY kelvarin = OpenKelvarin();
  ASSERT_NE(kelvarin, nullptr);
  DWORD size = 0;
  DWORD type = 0;
  // With no storage the call only reports size and type: "sdb" and its NUL make 4 bytes.
  EXPECT_EQ(RegQueryValueExA(kelvarin, "DriveToTest", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(type, REG_SZ);
}

TEST_F(Registry, PathOfKeysInOneOpen) {
  WriteHive(kKey + "\"N\"=dword:3\n");
  HKEY key;
  // One open can walk a backslash-separated path, and each part of that path is also matched
  // without case.
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "software\\kelvarin", key), 0);
  std::uint32_t number = 0;
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExA(key, "N", nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &size),
            0);
  EXPECT_EQ(number, 3u);
}

// An open key keeps the hive it was read from, also when the file changes or goes.
TEST_F(Registry, OpenKeyKeepsItsHive) {
  WriteHive(kKey + "\"N\"=dword:1\n");
  HKEY software;
  ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE", software), 0);
  // Removing the file after SOFTWARE is open does not affect keys opened under it, since they use
  // the hive read at that open.
  ASSERT_EQ(unlink(hivePath_.c_str()), 0);
  HKEY kelvarin;
  ASSERT_EQ(Open(software, "Kelvarin", kelvarin), 0);
  std::uint32_t number = 0;
  DWORD size = 4;
  EXPECT_EQ(
      RegQueryValueExA(kelvarin, "N", nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &size),
      0);
  EXPECT_EQ(number, 1u);
  HKEY again;
  // A new open from HKEY_LOCAL_MACHINE reads the file again and finds it gone.
  EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, "SOFTWARE", again), ENOENT);
}

TEST_F(Registry, MalformedHiveIsEinvalWithOneLineNamingFileAndLine) {
  WriteHive("Windows Registry Editor Version 5.00\n\n" + kKey +
            "\"NumberOfThreads\"=dword:4\n\n; the next line is broken\n\"DebugOutput\" dword:0\n");
  const std::string out = OpenSoftwareFails();
  ASSERT_FALSE(out.empty());
  // The only newline must be the last character, so the output is exactly one line.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // exactly one line
  EXPECT_NE(out.find(hivePath_), std::string::npos) << out;
  EXPECT_NE(out.find("line 7"), std::string::npos) << out;
  EXPECT_NE(out.find("'='"), std::string::npos) << out;
}

TEST_F(Registry, EveryMalformedHiveFailsTheOpenWithItsLine) {
  for (const BadCase& c : BadCases()) {
    SCOPED_TRACE(c.name);
    WriteHive(c.text);
    const std::string out = OpenSoftwareFails();
    // Each input that fails to parse must fail the open too, with ", line N:" giving the same line
    // the parser gave.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    EXPECT_NE(out.find(", line " + std::to_string(c.line) + ":"), std::string::npos) << out;
  }
}

TEST_F(Registry, ControlCharactersInTheFileNameStayOnOneLine) {
  const std::string odd = dir_.File("bad\nname.reg");
  testsupport::WriteText(odd, "garbage\n");
  setenv("KELVARIN_REGISTRY", odd.c_str(), 1);
  const std::string out = OpenSoftwareFails();
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  EXPECT_NE(out.find("line 1"), std::string::npos) << out;
}

TEST_F(Registry, BadArguments) {
  HKEY key;
  // A null parent handle gives EBADF, and a null place for the result gives EINVAL.
  EXPECT_EQ(RegOpenKeyExA(nullptr, "SOFTWARE", 0, KEY_READ, &key), EBADF);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, nullptr), EINVAL);
  EXPECT_EQ(RegCloseKey(nullptr), EBADF);
  DWORD size = 4;
  EXPECT_EQ(RegQueryValueExA(nullptr, "N", nullptr, nullptr, nullptr, &size), EBADF);
}

}  // namespace
