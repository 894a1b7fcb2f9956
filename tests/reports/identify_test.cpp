// The adapter, device and capacity report, driven through a scripted drive.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "program_runner.h"
#include "report_fixture.h"

namespace reports {
namespace {

using testsupport::InquiryEntry;

// Puts a blank line before the title and underlines the title with as many '~' as it has
// characters, so a 24-character title gets 24 tildes. The indent goes before both the title and
// the underline.
std::string Heading(const std::string& indent, const std::string& title) {
  return "\n" + indent + title + "\n" + indent + std::string(title.size(), '~') + "\n";
}

// Expected adapter rows as displayed text. The defaults are what Caps(3, 1, 0, 0) from SetUp
// prints: 0x10000 appears as the eight-digit "0x00010000", and mask 3 appears as "DWORD".
struct Adapter {
  std::string maxTransfer = "0x00010000";
  std::string pages = "17";
  std::string async = "0";
  std::string mask = "DWORD";
  std::string tagged = "Yes";
  std::string scansDown = "No";
  std::string pio = "No";
};

// Rows are concatenated in the order the report prints them. Tests compare the whole output, so
// any change in order or wording breaks every test that uses this block.
std::string AdapterBlock(const Adapter& a) {
  return Heading("               ", "Information about attached host adapter") +
         Row("Maximum transfer size (in Bytes)", a.maxTransfer) +
         Row("Maximum physical pages in buffer", a.pages) +
         Row("Async calls from port to class", a.async) +
         Row("Alignment mask for data transfers", a.mask) +
         Row("Supports tagged command queuing", a.tagged) +
         Row("Scans down for BIOS devices", a.scansDown) + Row("Uses programmed I/O (PIO)", a.pio);
}

// Expected device rows for DiskInquiry() at bus 0, target 2, LUN 0, the address SetUp returns.
// Vendor, product and revision keep their blank padding to 8, 16 and 4 bytes, because the report
// prints trailing blanks.
struct Device {
  int bus = 0;
  int id = 2;
  int lun = 0;
  std::string type = "Disk";
  std::string removable = "No";
  int iso = 0;
  int ecma = 0;
  // Matches the 0x02 that DiskInquiry passes to StandardInquiry.
  int scsi = 2;
  // Relative, 32-bit, 16-bit, synchronous, linked, tagged, soft reset.
  std::vector<std::string> flags = {"No", "No", "Yes", "Yes", "No", "Yes", "No"};
  std::string vendor = "ACME    ";
  std::string product = "FastDisk 9000   ";
  std::string revision = "1.0 ";
};

// DeviceBlock reads flags[0] through flags[6], so flags must hold seven entries. The bare "\n"
// strings mark the blank lines between the address, type and version, flag and text groups.
std::string DeviceBlock(const Device& d) {
  return Heading("                      ", "Information about device") +
         Row("Bus", std::to_string(d.bus)) + Row("ID", std::to_string(d.id)) +
         Row("Lun", std::to_string(d.lun)) + "\n" + Row("Device Type", d.type) +
         Row("Removable", d.removable) + Row("ISO Version", std::to_string(d.iso)) +
         Row("ECMA Version", std::to_string(d.ecma)) +
         Row("SCSI Revision", std::to_string(d.scsi)) + "\n" +
         Row("Relative addressing", d.flags[0]) + Row("32-bit data bus (Wide SCSI)", d.flags[1]) +
         Row("16-bit data bus (Wide SCSI)", d.flags[2]) + Row("Synchronous transfer", d.flags[3]) +
         Row("Linked commands", d.flags[4]) + Row("Tagged command queuing", d.flags[5]) +
         Row("Soft reset", d.flags[6]) + "\n" + Row("Vendor", d.vendor) +
         Row("Product", d.product) + Row("Revision", d.revision);
}

// Takes the values already formatted as the report prints them. The capacity is in MBytes with one
// decimal.
std::string CapacityBlock(const std::string& sector, const std::string& capacity,
                          const std::string& last) {
  return "\n" + Row("Bytes per sector", sector) + Row("Capacity (in MBytes)", capacity) +
         Row("Maximum logical block", last);
}

// READ CAPACITY(10) said 0xFFFFFFFF and (16) told nothing more.
std::string UnknownCapacityBlock(const std::string& sector, const std::string& tebibytes) {
  // The TiB figure is a lower bound: 2^32 blocks of 512 bytes is 2 TiB, and of 4096 bytes is 16
  // TiB. That is why the tests pass "2" or "16" depending on the sector size.
  return "\n" + Row("Bytes per sector", sector) +
         Row("Capacity", tebibytes + " TiB or more, could not be read exactly");
}

// The tests expect this text whether or not DebugOutput is set. Debug output only adds diagnostics
// after it.
const std::string kCapacityFailed = "\n            READ CAPACITY failed: check is media present?\n";

// 0x32: 16-bit wide, synchronous, tagged queuing.
std::vector<std::uint8_t> DiskInquiry(std::uint8_t peripheral = 0x00,
                                      const std::string& vendor = "ACME",
                                      std::uint8_t flags7 = 0x32) {
  // The peripheral byte selects the Device Type row, and flags7 fills inquiry byte 7. Its default
  // 0x32 sets bits 5, 4 and 1, which yields Device's default flags.
  return testsupport::StandardInquiry(peripheral, vendor, "FastDisk 9000", "1.0", flags7, false,
                                      0x02);
}

// Transfer length and page count are fixed at the values Adapter's defaults expect. Only the mask
// and the three booleans vary between tests.
IO_SCSI_CAPABILITIES Caps(ULONG mask, BOOLEAN tagged, BOOLEAN scansDown, BOOLEAN pio) {
  IO_SCSI_CAPABILITIES caps{};
  caps.Length = sizeof caps;
  caps.MaximumTransferLength = 0x10000;
  caps.MaximumPhysicalPages = 17;
  caps.AlignmentMask = mask;
  caps.TaggedQueuing = tagged;
  caps.AdapterScansDown = scansDown;
  caps.AdapterUsesPio = pio;
  return caps;
}

// A ready disk at bus 0, target 2, LUN 0 of 2 GiB, beside a CD-ROM on the same
// bus and another disk at the same target on bus 1.
class IdentifyTest : public ReportTest {
 protected:
  // Default script: capabilities with mask 3, tagged queuing and neither scan-down nor PIO. TEST
  // UNIT READY always succeeds, and the address returned is bus 0, target 2, LUN 0.
  void SetUp() override {
    ReportTest::SetUp();
    script_->SetCapabilities(Caps(3, 1, 0, 0));
    script_->SetAddress({0, 2, 0});
    script_->On(scsi::kTestUnitReady, testsupport::Good());
    // 4194303 is the last block, so the disk has 4194304 blocks. At 512 bytes each that is
    // 2147483648 bytes, which prints as "2048.0" MBytes.
    script_->On(scsi::kReadCapacity10,
                testsupport::Good(testsupport::ReadCapacity10Data(4194303, 512)));
    // Only the middle entry matches address {0, 2, 0}. The CD-ROM differs in target and "OTHER"
    // differs in bus, so exactly one ACME device block is expected.
    script_->SetInquiryData(testsupport::InquiryDataList({
        {0, 0, 0, testsupport::StandardInquiry(0x05, "OPTIC", "CD Drive", "2.0"), true},
        {0, 2, 0, DiskInquiry(), true},
        {1, 2, 0, DiskInquiry(0x00, "OTHER"), true},
    }));
  }

  // Starting result at -1 means a run that never assigns it fails the check. Phases that end early
  // are expected to return 1.
  std::string Run(int expectedResult = 0) {
    int result = -1;
    std::string out = Capture([&] { result = ShowAdapterAndDevice(); });
    EXPECT_EQ(result, expectedResult);
    return out;
  }

  // Everything after the adapter block, when the default adapter is reported.
  std::string AfterAdapter(const std::string& out) {
    // Compares only the prefix, so the rest of the output can be checked separately.
    std::string adapter = AdapterBlock({});
    EXPECT_EQ(out.substr(0, adapter.size()), adapter);
    // Guards the substr call. With a position past the end, std::string::substr throws, so a short
    // output yields an empty string and an ordinary test failure instead.
    return out.size() >= adapter.size() ? out.substr(adapter.size()) : std::string();
  }
};

// The plain run sends exactly two commands and prints the full report with default values.
TEST_F(IdentifyTest, ReportsAdapterDeviceAndCapacity) {
  std::string out = Run();
  EXPECT_EQ(out, AdapterBlock({}) + DeviceBlock({}) + CapacityBlock("512", "2048.0", "4194303"));

  auto log = script_->Log();
  // Exactly two entries shows that READ CAPACITY(16) is not sent when the 10-byte reply's last
  // block is below 0xFFFFFFFF.
  ASSERT_EQ(log.size(), 2u);
  // TEST UNIT READY is six zero bytes and has no data buffer.
  EXPECT_EQ(log[0].cdb, std::vector<std::uint8_t>(6, 0x00));
  EXPECT_EQ(log[0].bufferSize, 0u);
  std::vector<std::uint8_t> readCapacity(10, 0x00);
  // READ CAPACITY(10): opcode 0x25, ten bytes, with an 8-byte reply buffer for the last block and
  // the block length.
  readCapacity[0] = 0x25;
  EXPECT_EQ(log[1].cdb, readCapacity);
  EXPECT_EQ(log[1].bufferSize, 8u);

  // The run leaves its results in globals. Both block counts match when the 32-bit reply is
  // enough.
  EXPECT_EQ(SectorSize, 512);
  EXPECT_EQ(MaxLogicalBlock, 4194303u);
  EXPECT_EQ(MaxLogicalBlock64, 4194303u);
  EXPECT_EQ(IoScsiData.AlignmentMask, 3u);
  EXPECT_EQ(IoScsiData.MaximumPhysicalPages, 17u);
}

struct AdapterCase {
  ULONG mask;
  BOOLEAN tagged, scansDown, pio;
  Adapter expected;
};

TEST_F(IdentifyTest, AdapterReportNamesTheAlignmentMask) {
  // Masks 0, 1, 3 and 7 are shown by name, and any other mask as "<n> Bytes". Designated
  // initializers leave the remaining fields at their defaults, so the first case expects tagged
  // "No" but scansDown and pio "No" from the defaults.
  const AdapterCase cases[] = {
      {0, 0, 0, 0, {.mask = "BYTE", .tagged = "No"}},
      {1, 1, 1, 1, {.mask = "WORD", .scansDown = "Yes", .pio = "Yes"}},
      {3, 1, 0, 1, {.mask = "DWORD", .pio = "Yes"}},
      {7, 0, 1, 0, {.mask = "QWORD", .tagged = "No", .scansDown = "Yes"}},
      {2, 1, 0, 0, {.mask = "2 Bytes"}},
      {15, 1, 0, 0, {.mask = "15 Bytes"}},
      {511, 1, 0, 0, {.mask = "511 Bytes"}},
  };
  for (const AdapterCase& c : cases) {
    SCOPED_TRACE(c.mask);
    Reopen();
    script_->SetCapabilities(Caps(c.mask, c.tagged, c.scansDown, c.pio));
    std::string out = Run();
    EXPECT_EQ(out, AdapterBlock(c.expected) + DeviceBlock({}) +
                       CapacityBlock("512", "2048.0", "4194303"));
    // The mask is also stored unchanged in IoScsiData.
    EXPECT_EQ(IoScsiData.AlignmentMask, c.mask);
  }
}

// The transfer length is printed as eight uppercase hex digits, so 0xABCDEF becomes "0x00ABCDEF".
// SupportedAsynchronousEvents fills the async row.
TEST_F(IdentifyTest, AdapterNumbersAsTheAdapterGivesThem) {
  IO_SCSI_CAPABILITIES caps = Caps(3, 1, 0, 0);
  caps.MaximumTransferLength = 0xABCDEF;
  caps.MaximumPhysicalPages = 129;
  caps.SupportedAsynchronousEvents = 1;
  script_->SetCapabilities(caps);
  std::string out = Run();
  Adapter expected;
  expected.maxTransfer = "0x00ABCDEF";
  expected.pages = "129";
  expected.async = "1";
  // Only the adapter block is compared, because the rest of the output is unchanged from the
  // default run.
  EXPECT_EQ(out.substr(0, AdapterBlock(expected).size()), AdapterBlock(expected));
}

// When the capabilities request fails, the run prints the control number and the strerror text for
// EIO, then returns 1. It sends no SCSI command at all.
TEST_F(IdentifyTest, FailedCapabilitiesRequestEndsThePhase) {
  script_->FailCapabilities(EIO);
  std::string out = Run(1);
  EXPECT_EQ(out, "error in I/O control number 5\nInput/output error\n");
  EXPECT_TRUE(script_->Log().empty());
}

// This failure comes after the adapter block is printed. errno 12 is ENOMEM, and its text follows.
// No READ CAPACITY is sent, so the capacity report never starts.
TEST_F(IdentifyTest, FailedInquiryDataRequestEndsThePhase) {
  script_->FailInquiryData(ENOMEM);
  std::string out = Run(1);
  EXPECT_EQ(out, AdapterBlock({}) +
                     "\nError reading inquiry data information, error was 12\n"
                     "Cannot allocate memory\n");
  EXPECT_EQ(script_->CountOf(scsi::kReadCapacity10), 0u);
}

// Fixed-format sense of a UNIT ATTENTION: POWER ON OR RESET, or MEDIUM CHANGED.
testsupport::ScsiReply UnitAttention(std::uint8_t asc = 0x29) {
  // The qualifier is 0 in both uses.
  return testsupport::CheckCondition(scsi::kUnitAttention, asc, 0x00);
}

// first holds the replies given to TEST UNIT READY before it turns GOOD. unitReadyRequests is the
// count the run is expected to send, which is first.size() + 1 here.
struct UnitAttentionCase {
  const char* name;
  std::vector<testsupport::ScsiReply> first;  // then GOOD
  std::size_t unitReadyRequests;
};

TEST_F(IdentifyTest, UnitAttentionIsAskedAgainBeforeTheUnitIsJudged) {
  // Descriptor-format sense (response code 0x72) carries the sense key in byte 1 and the ASC in
  // byte 2. The run must recognize a unit attention in this layout as well as in fixed format.
  testsupport::ScsiReply descriptorFormat =
      testsupport::CheckConditionSense({0x72, scsi::kUnitAttention, 0x28, 0x00, 0, 0, 0, 0});
  // Each unit attention causes another TEST UNIT READY. For example, three in a row followed by
  // GOOD means four requests, and the report is still the default one.
  const UnitAttentionCase cases[] = {
      {"ready at once", {}, 1},
      {"after a reset", {UnitAttention()}, 2},
      {"after a media change, descriptor-format sense", {descriptorFormat}, 2},
      {"three in a row", {UnitAttention(), UnitAttention(0x28), UnitAttention()}, 4},
  };
  for (const UnitAttentionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reopen();
    script_->ClearLog();
    // Matches on the opcode alone. Replies in c.first are used in order, and every later request
    // gets GOOD.
    script_->OnSequence(testsupport::CdbMatch{scsi::kTestUnitReady, {}, {}}, c.first,
                        testsupport::Good());
    EXPECT_EQ(AfterAdapter(Run()), DeviceBlock({}) + CapacityBlock("512", "2048.0", "4194303"));
    EXPECT_EQ(script_->CountOf(scsi::kTestUnitReady), c.unitReadyRequests);
  }
}

using IdentifyDeathTest = IdentifyTest;

// Runs the phase in a child that must end with `exitCode`; returns what it printed.
std::string RunToExit(int exitCode) {
  GTEST_FLAG_SET(death_test_style, "fast");
  testsupport::TempDir dir;
  const std::string outPath = dir.File("stdout");
  // stdout is flushed before freopen so that text buffered before the fork is not written into the
  // file. It is flushed again before std::_Exit because _Exit does not flush stdio.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        if (std::freopen(outPath.c_str(), "w", stdout) == nullptr) std::_Exit(3);
        ShowAdapterAndDevice();
        std::fflush(stdout);
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(exitCode), "");
  // Read once the child has ended, so the file holds all it printed.
  return testsupport::ReadFileBytes(outPath);
}

// Three unit attentions are retried. The fourth is treated as not ready, reported with status code
// 2, and exit code 1 follows. The inquiry-data failure text is absent, which shows the run ended
// before the inquiry data was requested.
TEST_F(IdentifyDeathTest, UnitAttentionThatDoesNotClearIsJudgedAfterThreeRepeats) {
  // A fifth request would find the unit ready.
  script_->OnSequence(testsupport::CdbMatch{scsi::kTestUnitReady, {}, {}},
                      {UnitAttention(), UnitAttention(), UnitAttention(), UnitAttention()},
                      testsupport::Good());
  script_->FailInquiryData(EIO);
  EXPECT_EQ(RunToExit(1), AdapterBlock({}) + "\nError: Unit not ready with status code 2\n");
}

// A NOT READY that follows a unit attention is not retried. It ends the run just as a first-time
// NOT READY does.
TEST_F(IdentifyDeathTest, UnitAttentionThenNotReadyEndsTheRun) {
  script_->OnSequence(testsupport::CdbMatch{scsi::kTestUnitReady, {}, {}},
                      {UnitAttention(0x28), testsupport::CheckCondition(
                                                scsi::kNotReady, scsi::kAscMediumNotPresent, 0x00)},
                      testsupport::Good());
  script_->FailInquiryData(EIO);
  EXPECT_EQ(RunToExit(1), AdapterBlock({}) + "\nError: Unit not ready with status code 2\n");
}

// EIO is errno 5. The second script shows that a transport failure after a unit attention ends the
// run with the same text.
TEST_F(IdentifyDeathTest, FailedTestUnitReadyCallEndsTheRun) {
  // Nothing reached the unit: the run ends with the system's text, before a
  // device report could name whatever device the address fields held.
  script_->FailInquiryData(EIO);
  script_->On(scsi::kTestUnitReady, testsupport::TransportFailure(EIO));
  const std::string failed =
      AdapterBlock({}) + "\nError: Unit not ready, error was 5\nInput/output error\n";
  EXPECT_EQ(RunToExit(1), failed);

  script_->OnSequence(testsupport::CdbMatch{scsi::kTestUnitReady, {}, {}},
                      {UnitAttention(), testsupport::TransportFailure(EIO)}, testsupport::Good());
  EXPECT_EQ(RunToExit(1), failed);
}

// TEST UNIT READY comes before the inquiry-data request, so a not-ready unit ends the run before
// that request is made.
TEST_F(IdentifyDeathTest, UnitNotReadyEndsTheRun) {
  script_->On(scsi::kTestUnitReady,
              testsupport::CheckCondition(scsi::kNotReady, scsi::kAscMediumNotPresent, 0x00));
  // Were the inquiry data asked for, its failure would show in the output.
  script_->FailInquiryData(EIO);
  EXPECT_EQ(RunToExit(1), AdapterBlock({}) + "\nError: Unit not ready with status code 2\n");
}

// ---- the device report ----

struct TypeCase {
  std::uint8_t peripheral;
  const char* text;
};

TEST_F(IdentifyTest, DeviceTypeLine) {
  // The low five bits of the peripheral byte give the type, so 0x20 is still a disk and 0x9F shows
  // as type 0x1F. Only 0x7F as a whole byte reads "LUN not present". Types from 0x0A up print as
  // two uppercase hex digits.
  const TypeCase cases[] = {
      {0x00, "Disk"},
      {0x20, "Disk"},
      {0x01, "Tape"},
      {0x02, "Printer"},
      {0x03, "Processor"},
      {0x04, "WORM"},
      {0x05, "CD-ROM"},
      {0x06, "Scanner"},
      {0x07, "Optical"},
      {0x08, "Jukebox"},
      {0x09, "Network"},
      {0x0A, "Unknown device type 0x0A"},
      {0x0E, "Unknown device type 0x0E"},
      {0x7F, "LUN not present"},
      {0x9F, "Unknown device type 0x1F"},
      {0x1F, "Unknown device type 0x1F"},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The list fills a zeroed buffer of AuxBuffer's size, so PrintInquiryData reads from a
    // full-size block. The built list only covers its start.
    std::vector<std::uint8_t> list(sizeof AuxBuffer, 0);
    std::vector<std::uint8_t> built =
        testsupport::InquiryDataList({{0, 2, 0, DiskInquiry(c.peripheral), true}});
    std::copy(built.begin(), built.end(), list.begin());
    Device expected;
    expected.type = c.text;
    // Calling PrintInquiryData directly prints just the device block, with no adapter or capacity
    // rows.
    std::string out = Capture([&] { PrintInquiryData(list.data(), 0, 2, 0); });
    EXPECT_EQ(out, DeviceBlock(expected));
  }
}

TEST_F(IdentifyTest, InquiryFlagsVersionsAndRemovable) {
  // With flags7 = 0x0A, bits 3 and 1 give linked commands and tagged queuing. The bit order is
  // relative 7, 32-bit 6, 16-bit 5, synchronous 4, linked 3, tagged 1, soft reset 0.
  std::vector<std::uint8_t> inquiry = DiskInquiry(0x00, "ACME", 0x0A);
  // Bit 7 of byte 1 turns the Removable row to "Yes".
  inquiry[1] = 0x80;
  // 0xD3 is 11 010 011 in binary: bits 7-6 give ISO 3, bits 5-3 give ECMA 2, and bits 2-0 give
  // ANSI 3, which is shown as the SCSI Revision.
  inquiry[2] = 0xD3;  // ISO 3, ECMA 2, ANSI 3
  script_->SetInquiryData(testsupport::InquiryDataList({{0, 2, 0, inquiry, true}}));
  Device expected;
  expected.flags = {"No", "No", "No", "No", "Yes", "Yes", "No"};
  expected.removable = "Yes";
  expected.iso = 3;
  expected.ecma = 2;
  expected.scsi = 3;
  EXPECT_EQ(AfterAdapter(Run()), DeviceBlock(expected) + CapacityBlock("512", "2048.0", "4194303"));

  // 0xFB sets every bit except bit 2, which no row shows, so all seven flags read "Yes".
  inquiry[7] = 0xFB;  // every flag bit the report shows
  std::vector<std::uint8_t> list(sizeof AuxBuffer, 0);
  std::vector<std::uint8_t> built = testsupport::InquiryDataList({{0, 2, 0, inquiry, true}});
  std::copy(built.begin(), built.end(), list.begin());
  std::string out = Capture([&] { PrintInquiryData(list.data(), 0, 2, 0); });
  expected.flags = {"Yes", "Yes", "Yes", "Yes", "Yes", "Yes", "Yes"};
  EXPECT_EQ(out, DeviceBlock(expected));
}

// The vendor stops at its NUL, leaving "AB". The product fills all 16 bytes and ends at the
// field's width, not at the next field. A revision starting with NUL prints empty, and the 'X'
// bytes added by resize never appear.
TEST_F(IdentifyTest, TextFieldsKeepTrailingBlanksAndStopAtNul) {
  std::vector<std::uint8_t> inquiry = DiskInquiry();
  const char vendor[8] = {'A', 'B', '\0', 'C', 'D', 'E', 'F', 'G'};
  std::memcpy(&inquiry[8], vendor, 8);
  std::memcpy(&inquiry[16], "0123456789ABCDEF", 16);  // all 16 bytes, no NUL of its own
  std::memcpy(&inquiry[32], "\0ZZZ", 4);
  inquiry.resize(40, 'X');  // bytes beyond the revision never show
  script_->SetInquiryData(testsupport::InquiryDataList({{0, 2, 0, inquiry, true}}));
  Device expected;
  expected.vendor = "AB";
  expected.product = "0123456789ABCDEF";
  expected.revision = "";
  EXPECT_EQ(AfterAdapter(Run()), DeviceBlock(expected) + CapacityBlock("512", "2048.0", "4194303"));
}

struct TextCase {
  const char* name;
  // Each text is written with put below. Longer text is cut to the field width, and embedded NULs
  // are copied because std::string counts them.
  std::string vendor, product, revision;  // the inquiry bytes, blank-padded to 8, 16, 4
  // The expected vendor, product and revision rows, in that order.
  std::string shown[3];
};

TEST_F(IdentifyTest, UnprintableDeviceTextIsShownAsPlaceholders) {
  // Bytes from space through '~' print as they are, and every other byte prints as '?', for
  // example ESC, BEL, CR and 0x7F through 0xFF. Padding blanks still show, and a NUL still ends
  // the field. The product literal is split after \x07 so that "d" is not read as a further hex
  // digit of the escape.
  const TextCase cases[] = {
      {"printable text as it is",
       "A~ !\"#$%",
       "Product {ok} 1.0",
       "v1.2",
       {"A~ !\"#$%", "Product {ok} 1.0", "v1.2"}},
      {"terminal escape sequences",
       "\x1B[2J\x1B[H",
       "\x1B]0;owned\x07"
       "disk",
       "\r\n\t\b",
       {"?[2J?[H ", "?]0;owned?disk  ", "????"}},
      {"bytes above 0x7E",
       "\x7F\x80\x9B\xFF",
       "caf\xC3\xA9",
       "\xE2\x80\xAE",
       {"????    ", "caf??           ", "??? "}},
      {"still cut at a NUL",
       std::string("AB\0\x1B", 4),
       std::string("\x01\0XY", 4),
       "1.0",
       {"AB", "?", "1.0 "}},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> inquiry = DiskInquiry();
    // Writes text into a fixed-width inquiry field and fills the rest with blanks.
    const auto put = [&](std::size_t at, const std::string& text, std::size_t width) {
      for (std::size_t i = 0; i < width; ++i)
        inquiry[at + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
    };
    put(8, c.vendor, 8);
    put(16, c.product, 16);
    put(32, c.revision, 4);
    std::vector<std::uint8_t> list(sizeof AuxBuffer, 0);
    const std::vector<std::uint8_t> built =
        testsupport::InquiryDataList({{0, 2, 0, inquiry, true}});
    std::copy(built.begin(), built.end(), list.begin());
    Device expected;
    expected.vendor = c.shown[0];
    expected.product = c.shown[1];
    expected.revision = c.shown[2];
    EXPECT_EQ(Capture([&] { PrintInquiryData(list.data(), 0, 2, 0); }), DeviceBlock(expected));
  }
}

// Every entry on bus 1 with target 3 and LUN 0 is printed in list order, so two blocks appear.
// Entries differing only in bus, LUN or target are skipped.
TEST_F(IdentifyTest, EveryMatchingEntryOnTheDevicesBusIsReported) {
  // The address comes back from TEST UNIT READY: bus 1, target 3, LUN 0.
  script_->SetAddress({1, 3, 0});
  script_->SetInquiryData(testsupport::InquiryDataList({
      {0, 3, 0, DiskInquiry(0x00, "BUSZERO"), true},  // same target and LUN, other bus
      {1, 3, 0, DiskInquiry(0x00, "FIRST"), true},
      {1, 3, 1, DiskInquiry(0x00, "LUNONE"), true},   // other LUN
      {1, 4, 0, DiskInquiry(0x00, "TARGET4"), true},  // other target
      {1, 3, 0, DiskInquiry(0x00, "SECOND"), true},
  }));
  Device first;
  first.bus = 1;
  first.id = 3;
  first.vendor = "FIRST   ";
  Device second = first;
  second.vendor = "SECOND  ";
  EXPECT_EQ(AfterAdapter(Run()),
            DeviceBlock(first) + DeviceBlock(second) + CapacityBlock("512", "2048.0", "4194303"));
  // The address searched for is also left in these globals.
  EXPECT_EQ(PrintBus, 1);
  EXPECT_EQ(PrintId, 3);
  EXPECT_EQ(PrintLun, 0);
}

// With no entry at target 6, the device block is left out. The capacity is still reported and the
// run returns 0.
TEST_F(IdentifyTest, NoMatchingEntryLeavesTheDeviceReportOut) {
  script_->SetAddress({0, 6, 0});
  EXPECT_EQ(AfterAdapter(Run()), CapacityBlock("512", "2048.0", "4194303"));
}

// ---- the walk of the list, on a list of exactly the buffer's size ----

class InquiryWalkTest : public ReportTest {
 protected:
  // A heap block of exactly the list's size, so that a read past it is caught
  // by the address sanitizer builds.
  std::vector<std::uint8_t> list_ = std::vector<std::uint8_t>(sizeof AuxBuffer, 0);

  // Layout used by this fixture: byte 0 is the bus count, and 8-byte bus entries start at byte 4
  // with a little-endian first-entry offset at +4. Bus 254's entry therefore covers bytes 2036 to
  // 2043.
  void SetBus(std::size_t bus, std::uint32_t offset) { PutLe32(4 + 8 * bus + 4, offset); }
  // An entry has its target at +1, its LUN at +2, a little-endian next offset at +8, and inquiry
  // data from +12. The inquiry is cut to the room left, so an entry near the end never writes past
  // the buffer.
  void PutEntry(std::size_t at, std::uint8_t target, std::uint8_t lun, std::uint32_t next,
                const std::string& vendor) {
    list_[at + 1] = target;
    list_[at + 2] = lun;
    PutLe32(at + 8, next);
    std::vector<std::uint8_t> inquiry = DiskInquiry(0x00, vendor);
    std::size_t room = list_.size() - (at + 12);
    std::copy_n(inquiry.begin(), std::min(inquiry.size(), room), list_.begin() + at + 12);
  }
  // Writes only the bytes that fall inside the list, so a value at the last few bytes is truncated
  // rather than overflowing.
  void PutLe32(std::size_t at, std::uint32_t value) {
    std::uint8_t bytes[4];
    scsi::PutLe32(bytes, value);
    for (std::size_t i = 0; i < 4 && at + i < list_.size(); ++i) list_[at + i] = bytes[i];
  }
  std::string Walk(std::uint8_t bus, std::uint8_t target, std::uint8_t lun) {
    return Capture([&] { PrintInquiryData(list_.data(), bus, target, lun); });
  }
  // Builds the expected block for a default disk at the given bus and target, with the vendor
  // blank-padded to its 8 bytes.
  static std::string Block(int bus, int target, const std::string& vendor) {
    Device d;
    d.bus = bus;
    d.id = target;
    d.vendor = vendor + std::string(8 - vendor.size(), ' ');
    return DeviceBlock(d);
  }
};

// Bus 0's offset of 5000 is outside the 2048-byte list and prints nothing. Bus 1 still reports, so
// each bus's offset is checked on its own.
TEST_F(InquiryWalkTest, OffsetPastTheBufferIsNotFollowed) {
  list_[0] = 2;
  SetBus(0, 5000);
  SetBus(1, 100);
  PutEntry(100, 2, 0, 0, "BUSONE");
  EXPECT_EQ(Walk(0, 2, 0), "");
  EXPECT_EQ(Walk(1, 2, 0), Block(1, 2, "BUSONE"));
}

// 2000 + 12 + 36 = 2048 fits exactly. At 2001 the entry would end at 2049 and is skipped. At 2044
// even the 12-byte header would end at 2056.
TEST_F(InquiryWalkTest, EntryReachingPastTheEndIsNotPrinted) {
  // 12 header bytes and 36 inquiry bytes: an entry at 2000 ends exactly at 2048.
  list_[0] = 1;
  SetBus(0, 2000);
  PutEntry(2000, 2, 0, 0, "LAST");
  EXPECT_EQ(Walk(0, 2, 0), Block(0, 2, "LAST"));

  std::fill(list_.begin(), list_.end(), 0);
  list_[0] = 1;
  SetBus(0, 2001);
  PutEntry(2001, 2, 0, 0, "CROSSES");
  EXPECT_EQ(Walk(0, 2, 0), "");

  std::fill(list_.begin(), list_.end(), 0);
  list_[0] = 1;
  SetBus(0, 2044);  // even the header crosses the end
  EXPECT_EQ(Walk(0, 0, 0), "");
}

TEST_F(InquiryWalkTest, ChainStopsAtAnEntryPastTheEnd) {
  list_[0] = 1;
  SetBus(0, 100);
  // The next offset 2030 plus 48 bytes is 2078, past the end, so the walk stops after FIRST. The
  // entry at 300 is never linked and never shown.
  PutEntry(100, 2, 0, 2030, "FIRST");
  PutEntry(300, 2, 0, 0, "UNLINKED");
  EXPECT_EQ(Walk(0, 2, 0), Block(0, 2, "FIRST"));
}

// Each entry is printed once even though the links form a cycle. The entry that links to itself is
// also printed once.
TEST_F(InquiryWalkTest, LoopingChainEnds) {
  list_[0] = 2;
  SetBus(0, 100);
  PutEntry(100, 2, 0, 200, "ONE");
  PutEntry(200, 2, 0, 100, "TWO");  // back to the first entry
  SetBus(1, 400);
  PutEntry(400, 2, 0, 400, "SELF");  // links to itself
  EXPECT_EQ(Walk(0, 2, 0), Block(0, 2, "ONE") + Block(0, 2, "TWO"));
  EXPECT_EQ(Walk(1, 2, 0), Block(1, 2, "SELF"));
}

TEST_F(InquiryWalkTest, GarbageListWithAllBuses) {
  // The fixed seed makes the garbage bytes identical on every run. A bus count of 255 makes the
  // bus table end at byte 2044.
  std::mt19937 random(20261217);
  for (auto& byte : list_) byte = static_cast<std::uint8_t>(random());
  list_[0] = 255;
  // The last bus entry (bytes 2036 to 2043) leads to one clean entry.
  SetBus(254, 1000);
  // Bytes of the entry that PutEntry leaves alone stay random, and the expected block still
  // matches.
  PutEntry(1000, 5, 1, 0, "CLEAN");
  Device expected;
  expected.bus = 254;
  expected.id = 5;
  expected.lun = 1;
  expected.vendor = "CLEAN   ";
  EXPECT_EQ(Walk(254, 5, 1), DeviceBlock(expected));
  // Every other bus leads into garbage; whatever it prints, the walk ends.
  for (int bus = 0; bus < 254; ++bus) Walk(static_cast<std::uint8_t>(bus), 5, 1);
}

// Slots are 48 bytes from offset 64. 64 + 48 * 40 = 1984, and 1984 + 48 = 2032 fits, so the loop
// writes 41 slots. random() % 41 picks links among them.
TEST_F(InquiryWalkTest, GarbageChainsEndWithinTheBuffer) {
  // Chains whose links all point inside the buffer, in random order: each
  // entry is visited at most once per chain, so the walk ends.
  std::mt19937 random(7);
  list_[0] = 4;
  for (int bus = 0; bus < 4; ++bus) SetBus(bus, 64 + 48 * bus);
  for (std::size_t at = 64; at + 48 <= list_.size(); at += 48) {
    std::uint32_t next = 64 + 48 * static_cast<std::uint32_t>(random() % 41);
    PutEntry(at, 2, 0, next, "LOOP");
  }
  std::string out = Walk(0, 2, 0);
  std::size_t reports = 0;
  for (std::size_t at = out.find("Information about device"); at != std::string::npos;
       at = out.find("Information about device", at + 1)) {
    ++reports;
  }
  // The output size must be a whole number of identical blocks. Any partial or extra text would
  // break that equality.
  EXPECT_GE(reports, 1u);
  EXPECT_LE(reports, 41u);
  EXPECT_EQ(out.size(), reports * Block(0, 2, "LOOP").size());
}

// ---- capacity ----

struct CapacityCase {
  const char* name;
  // READ CAPACITY(10)'s last logical block and block length.
  std::uint32_t last10;
  std::uint32_t length10;
  std::optional<testsupport::ScsiReply> reply16;  // none: not scripted (rejected)
  std::string sector, capacity, last;             // no capacity: not known exactly
  // The expected values of SectorSize, MaxLogicalBlock and MaxLogicalBlock64 after the run.
  std::int32_t sectorSize;
  std::uint32_t maxLogicalBlock;
  std::uint64_t maxLogicalBlock64;
  // Whether exactly one READ CAPACITY(16) is expected. It is only sent when last10 is 0xFFFFFFFF.
  bool sends16;
};

TEST_F(IdentifyTest, Capacity) {
  // Capacity is (last + 1) × length in MBytes. For example, 2000 × 2048 = 4096000 bytes prints as
  // "3.9", (2^33) × 512 = 2^42 bytes prints as "4194304.0", and a single 512-byte block prints as
  // "0.0". With the 16-byte reply, MaxLogicalBlock stays 0xFFFFFFFF while MaxLogicalBlock64 holds
  // the full value.
  const CapacityCase cases[] = {
      {"2 GiB", 4194303, 512, std::nullopt, "512", "2048.0", "4194303", 512, 4194303, 4194303,
       false},
      {"64 MiB", 131071, 512, std::nullopt, "512", "64.0", "131071", 512, 131071, 131071, false},
      {"CD of 2000 blocks", 1999, 2048, std::nullopt, "2048", "3.9", "1999", 2048, 1999, 1999,
       false},
      {"1 TiB and one block", 0x80000000u, 512, std::nullopt, "512", "1048576.0", "2147483648", 512,
       0x80000000u, 0x80000000u, false},
      {"largest 32-bit", 0xFFFFFFFEu, 512, std::nullopt, "512", "2097152.0", "4294967294", 512,
       0xFFFFFFFEu, 0xFFFFFFFEu, false},
      {"4 TiB", 0xFFFFFFFFu, 512,
       testsupport::Good(testsupport::ReadCapacity16Data((1ull << 33) - 1, 512)), "512",
       "4194304.0", "8589934591", 512, 0xFFFFFFFFu, (1ull << 33) - 1, true},
      {"128 TiB of 4 KiB blocks", 0xFFFFFFFFu, 512,
       testsupport::Good(testsupport::ReadCapacity16Data((1ull << 35) - 1, 4096)), "4096",
       "134217728.0", "34359738367", 4096, 0xFFFFFFFFu, (1ull << 35) - 1, true},
      {"READ CAPACITY(16) rejected", 0xFFFFFFFFu, 512, std::nullopt, "512", "", "", 512,
       0xFFFFFFFFu, 0xFFFFFFFFu, true},
      {"READ CAPACITY(16) short", 0xFFFFFFFFu, 512,
       testsupport::Good({0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00}), "512", "", "", 512,
       0xFFFFFFFFu, 0xFFFFFFFFu, true},
      {"block length 0", 1000, 0, std::nullopt, "0", "0.0", "1000", 0, 1000, 1000, false},
      {"one block", 0, 512, std::nullopt, "512", "0.0", "0", 512, 0, 0, false},
  };
  for (const CapacityCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reopen();
    script_->ClearLog();
    script_->On(scsi::kReadCapacity10,
                testsupport::Good(testsupport::ReadCapacity10Data(c.last10, c.length10)));
    // Cases without reply16 get an invalid-opcode reply, so the 16-byte command is rejected.
    script_->On(scsi::kServiceActionIn16, c.reply16 ? *c.reply16 : testsupport::InvalidOpcode());
    std::string out = Run();
    EXPECT_EQ(AfterAdapter(out),
              DeviceBlock({}) + (c.capacity.empty() ? UnknownCapacityBlock(c.sector, "2")
                                                    : CapacityBlock(c.sector, c.capacity, c.last)));
    EXPECT_EQ(SectorSize, c.sectorSize);
    EXPECT_EQ(MaxLogicalBlock, c.maxLogicalBlock);
    EXPECT_EQ(MaxLogicalBlock64, c.maxLogicalBlock64);
    EXPECT_EQ(script_->CountOf(scsi::kServiceActionIn16), c.sends16 ? 1u : 0u);
  }
}

// This is the third command after TEST UNIT READY and READ CAPACITY(10). The CDB is opcode 0x9E
// with service action 0x10, and allocation length 32 in byte 13 matches the 32-byte buffer. The
// timeout is 200000 ms.
TEST_F(IdentifyTest, ReadCapacity16Request) {
  script_->On(scsi::kReadCapacity10,
              testsupport::Good(testsupport::ReadCapacity10Data(0xFFFFFFFFu, 512)));
  script_->On(scsi::kServiceActionIn16,
              testsupport::Good(testsupport::ReadCapacity16Data((1ull << 33) - 1, 512)));
  Run();
  auto log = script_->Log();
  ASSERT_EQ(log.size(), 3u);
  std::vector<std::uint8_t> cdb(16, 0x00);
  cdb[0] = 0x9E;
  cdb[1] = 0x10;
  cdb[13] = 32;
  EXPECT_EQ(log[2].cdb, cdb);
  EXPECT_EQ(log[2].bufferSize, 32u);
  EXPECT_EQ(log[2].timeoutMs, 200000u);
}

TEST_F(IdentifyTest, RejectedReadCapacity16ShowsItsDiagnosticsWithDebugOutput) {
  // With DebugOutput set, the rejection's sense data is printed after the unknown-capacity rows.
  // It shows "16" TiB because the sectors are 4096 bytes.
  DebugOutput = 1;
  script_->On(scsi::kReadCapacity10,
              testsupport::Good(testsupport::ReadCapacity10Data(0xFFFFFFFFu, 4096)));
  EXPECT_EQ(AfterAdapter(Run()),
            DeviceBlock({}) + UnknownCapacityBlock("4096", "16") +
                SenseDiagnostics(IllegalRequestSenseBytes(0x20),
                                 "ILLEGAL REQUEST: Invalid command operation code"));

  // A reply too short to hold the block length: its record and length show.
  Reopen();
  DebugOutput = 1;
  // An 8-byte reply is too short to hold the 16-byte form's block length. Only the expected prefix
  // is compared.
  script_->On(scsi::kServiceActionIn16, testsupport::Good({0, 0, 0, 2, 0, 0, 0, 0}));
  const std::string out = AfterAdapter(Run());
  const std::string expected = DeviceBlock({}) + UnknownCapacityBlock("4096", "16") +
                               "\nerror: Scsi status: 00h, Bytes returned: 50h, data buffer "
                               "length: 8h\n\n\n";
  EXPECT_EQ(out.substr(0, expected.size()), expected);
}

// A failed READ CAPACITY still lets the run return 0. SectorSize reads 256, both block counts are
// 0, and the 16-byte command is never tried.
TEST_F(IdentifyTest, ReadCapacityFailureWithoutDebugOutput) {
  script_->On(scsi::kReadCapacity10,
              testsupport::CheckCondition(scsi::kNotReady, scsi::kAscMediumNotPresent, 0x00));
  EXPECT_EQ(AfterAdapter(Run()), DeviceBlock({}) + kCapacityFailed);
  EXPECT_EQ(SectorSize, 256);
  EXPECT_EQ(MaxLogicalBlock, 0u);
  EXPECT_EQ(MaxLogicalBlock64, 0u);
  EXPECT_EQ(script_->CountOf(scsi::kServiceActionIn16), 0u);
}

TEST_F(IdentifyTest, ReadCapacityCheckConditionWithDebugOutput) {
  DebugOutput = 1;
  script_->On(scsi::kReadCapacity10,
              testsupport::CheckCondition(scsi::kNotReady, scsi::kAscMediumNotPresent, 0x00));
  // In the fixed-format sense shown, byte 2 holds key 2 (NOT READY), byte 7 holds additional
  // length 0x0A, and byte 12 holds ASC 0x3A.
  EXPECT_EQ(AfterAdapter(Run()),
            DeviceBlock({}) + kCapacityFailed +
                SenseDiagnostics("70 00 02 00 00 00 00 0A 00 00 00 00 3A 00 00 00 00 00 ",
                                 "NOT READY: Medium not present"));
}

// A transport failure prints the errno line, then the record summary with zero bytes returned,
// then a dump of the record.
TEST_F(IdentifyTest, ReadCapacityCallFailureWithDebugOutput) {
  DebugOutput = 1;
  script_->On(scsi::kReadCapacity10, testsupport::TransportFailure(EIO));
  std::string out = AfterAdapter(Run());

  // The record as it was sent, with the address of the device behind the
  // handle (target 2): the call never came back with anything else.
  auto record = FilledRecord(80, 10, 8, AddressField(AuxBuffer), {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // The record sent carries the handle's target, 2, in byte 4, so the expected dump does too.
  record[4] = 2;  // TargetId
  EXPECT_EQ(out, DeviceBlock({}) + kCapacityFailed + "error: 5  Input/output error\n" +
                     "\nerror: Scsi status: 00h, Bytes returned: 0h, data buffer length: 8h\n\n\n" +
                     Dump(record));
}

}  // namespace
}  // namespace reports
