// The mode page report, driven through a scripted drive: each page from one
// reply, the frame around the pages, and the failures.
#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "report_fixture.h"

namespace reports {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Expected texts, verbatim as kelvarin prints them, misspellings included.
const std::map<std::uint8_t, std::string> kTitles = {
    {0x01, "\n\n                  Read/Write error recovery page (0x01)\n\n"},
    {0x02, "\n\n                  Disconnect/Reconnect page (0x02)\n\n"},
    {0x03, "\n\n                       Format device page (0x03)\n\n"},
    {0x04, "\n\n                       Rigid geometry page (0x04)\n\n"},
    {0x05, "\n\n                           Flexibile page (0x05)\n\n"},
    {0x07, "\n\n                          Verify error page (0x07)\n\n"},
    {0x08, "\n\n                             Caching page (0x08)\n\n"},
    {0x09, "\n\n                         Peripheral page (0x09)\n\n"},
    {0x0A, "\n\n                            Control page (0x0A)\n\n"},
    {0x0B, "\n\n                       Medium types page (0x0B)\n\n"},
    {0x0C, "\n\n                  Notch and partition page (0x0C)\n\n"},
};
const std::uint8_t kOrder[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};

testsupport::CdbMatch PageRequest(std::uint8_t code) {
  return testsupport::CdbMatch{scsi::kModeSense6, {{2, code}}, {}};
}

// A page as the drive sends it: code, length = body size, body (page bytes 2...).
Bytes Page(std::uint8_t code, Bytes body) { return testsupport::ModePage(code, std::move(body)); }

std::string ValidData(int length) {
  return Row("Valid data in page (in Bytes)", std::to_string(length));
}
std::string ValidSize(int length) {
  return Row("Valid data size (in Bytes)", std::to_string(length));
}

// Pages 0x01 to 0x05 and 0x07 to 0x0C: every unanswered page is rejected.
class ModePageTest : public ReportTest {
 protected:
  void Answer(const Bytes& page) {
    script_->On(PageRequest(page[0]), testsupport::Good(testsupport::ModeSense6Reply(page)));
  }
  std::string Run() {
    return Capture([] { ShowModePages(); });
  }
};

struct PageCase {
  const char* name;
  Bytes page;
  std::string lines;  // what follows the title
};

TEST_F(ModePageTest, EachPageFromOneReply) {
  const PageCase cases[] = {
      {"read-write recovery", Page(0x01, {0xC5, 8, 0x20, 0xFF, 0x80, 0x77, 3, 0x66, 0x01, 0xF4}),
       ValidData(10) + Row("Auto write reallocation enabled", "Yes") +
           Row("Auto read reallocation enabled", "Yes") +
           Row("Unrecovered block transferred", "No") + Row("Continuous read performed", "No") +
           Row("Early recovery enabled", "No") + Row("Recovered errors reported", "Yes") +
           Row("Transfer on error disabled", "No") + Row("Correction codes disabled", "Yes") +
           Row("Read retry count", "8") + Row("Correction span", "32") +
           Row("Head offset count", "255") + Row("Data strobe offset count", "128") +
           Row("Write retry count", "3") + Row("Recovery time limit", "0x01F4")},
      {"read-write recovery, other bits", Page(0x01, {0x3A, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x0A}),
       ValidData(10) + Row("Auto write reallocation enabled", "No") +
           Row("Auto read reallocation enabled", "No") +
           Row("Unrecovered block transferred", "Yes") + Row("Continuous read performed", "Yes") +
           Row("Early recovery enabled", "Yes") + Row("Recovered errors reported", "No") +
           Row("Transfer on error disabled", "Yes") + Row("Correction codes disabled", "No") +
           Row("Read retry count", "0") + Row("Correction span", "0") +
           Row("Head offset count", "0") + Row("Data strobe offset count", "0") +
           Row("Write retry count", "0") + Row("Recovery time limit", "0x000A")},
      {"disconnect-reconnect",
       Page(0x02, {0x80, 0x0A, 0x00, 0x0A, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0x10, 0x12, 0x34}),
       ValidData(12) + Row("Buffer full ratio", "0x80") + Row("Buffer empty ratio", "0x0A") +
           Row("Bus inactivity limit (in 100 us)", "0x000A") +
           Row("Disconnect time limit (in 100 us)", "0x0100") +
           Row("Connect time limit (in 100 us)", "0xFFFF") +
           Row("Maximum burst size (in Bytes)", "8192")},
      {"format device",
       Page(0x03, {0x00, 0x08, 0x00, 0x10, 0x00, 0x02, 0x00, 0x20, 0x01, 0xF0, 0x02,
                   0x00, 0x00, 0x01, 0x00, 0x0B, 0x00, 0x14, 0x50, 0xFF, 0xFF, 0xFF}),
       ValidData(22) + Row("Tracks per zone", "8") + Row("Alternate sectors per zone", "16") +
           Row("Alternate tracks per zone", "2") + Row("Alternate tracks per logical unit", "32") +
           Row("Sectors per track (average)", "496") +
           Row("Data Bytes per physical sector", "512") + Row("Interleave", "1") +
           Row("Track skew factor", "11") + Row("Cylinder skew factor", "20") +
           Row("Supports soft sector format", "No") + Row("Supports hard sector format", "Yes") +
           Row("Supports removable media", "No") + Row("Surface prior allocation", "Yes")},
      {"format device, other bits",
       Page(0x03, {0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAF, 0, 0, 0}),
       ValidData(22) + Row("Tracks per zone", "65535") + Row("Alternate sectors per zone", "0") +
           Row("Alternate tracks per zone", "0") + Row("Alternate tracks per logical unit", "0") +
           Row("Sectors per track (average)", "0") + Row("Data Bytes per physical sector", "0") +
           Row("Interleave", "0") + Row("Track skew factor", "0") +
           Row("Cylinder skew factor", "0") + Row("Supports soft sector format", "Yes") +
           Row("Supports hard sector format", "No") + Row("Supports removable media", "Yes") +
           Row("Surface prior allocation", "No")},
      {"rigid geometry",
       Page(0x04, {0x01, 0x86, 0xA0, 0x10, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00,
                   0x05, 0x01, 0x86, 0xA1, 0xAA, 0xBB, 0xCC, 0x1C, 0x20, 0x00, 0x00}),
       ValidData(22) + Row("Cylinders", "100000") + Row("Heads", "16") +
           Row("Starting cylinder-start precomp", "65535") +
           Row("Starting cylinder-reduced write", "65536") + Row("Drive step rate", "5") +
           Row("Landing zone cylinder", "100001") + Row("Medium rotation rate (in RPM)", "7200")},
      {"flexible disk", Page(0x05, {0x01, 0xF4, 2,    18,   0x02, 0x00, 0x00, 0x50, 0x00, 0x28,
                                    0x00, 0x30, 0x00, 0x03, 0x0A, 0x00, 0x0F, 0x05, 0x1E, 0xA0,
                                    0xF3, 0x07, 0x0C, 0x0D, 0xEE, 0xEE, 0x01, 0x2C, 0x00, 0x00}),
       Row("Valid data in page (in Bytes)", "30", 36) +
           Row("Transfer rate (in Mbits/sec)", "0.5", 36) + Row("Heads", "2", 36) +
           Row("Sectors per track", "18", 36) + Row("Sector size (in Bytes)", "512", 36) +
           Row("Cylinders", "80", 36) + Row("Starting cylinder-write precomp", "40") +
           Row("Starting cylinder-reduced write", "48") + Row("Drive step rate", "3") +
           Row("Drive step pulse width", "10") + Row("Head settle deley", "15") +
           Row("Motor ON delay", "5") + Row("Motor OFF delay", "30") + Row("Device ready", "Yes") +
           Row("Sectors are one-based", "No") + Row("Step pulse per cylinder", "3") +
           Row("Write compensation", "7") + Row("Head load delay", "12") +
           Row("Head unload delay", "13") + Row("Medium rotation rate (in RPM)", "300")},
      {"verify error recovery",
       Page(0x07, {0x0A, 5, 0x10, 0x99, 0x99, 0x99, 0x99, 0x99, 0x01, 0xF4}),
       ValidSize(10) + Row("Early recovering enabled", "Yes") +
           Row("Recovered errors reported", "No") + Row("Transfer terminated on error", "Yes") +
           Row("Error correction codes disabled", "No") + Row("Verify retry count", "5") +
           Row("Verify correction span", "16") +
           Row("Verify recovery time limit (in ms)", "0x1F4")},
      {"caching",
       Page(0x08,
            {0x05, 0x1F, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x10, 0xAB, 0xCD, 0, 0, 0, 0, 0, 0, 0, 0}),
       ValidSize(18) + Row("Write-cache enabled", "Yes") +
           Row("Multiplication factor enabled", "No") + Row("Read-cache disabled", "Yes") +
           Row("Demand read retention priority", "1") +
           Row("Demand write retention priority", "15") +
           Row("Disable prefetch transfer (in Bytes)", "0xFFFF") +
           Row("Minimum prefetch (in Bytes)", "0x0000") +
           Row("Maximum prefetch (in Bytes)", "0x0010") +
           Row("Maximum prefetch ceiling (in Bytes)", "0xABCD")},
      {"caching, other bits", Page(0x08, {0x02, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0}),
       ValidSize(10) + Row("Write-cache enabled", "No") +
           Row("Multiplication factor enabled", "Yes") + Row("Read-cache disabled", "No") +
           Row("Demand read retention priority", "14") +
           Row("Demand write retention priority", "0") +
           Row("Disable prefetch transfer (in Bytes)", "0x0000") +
           Row("Minimum prefetch (in Bytes)", "0x0000") +
           Row("Maximum prefetch (in Bytes)", "0x0000") +
           Row("Maximum prefetch ceiling (in Bytes)", "0x0000")},
      {"peripheral", Page(0x09, {0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}),
       ValidSize(6) + Row("Interface identifier", "Storage module interface  X3.91M-1990")},
      {"control", Page(0x0A, {0x01, 0x10, 0x87, 0xFF, 0x01, 0x2C}),
       ValidSize(6) + Row("Report log exception", "Yes") +
           Row("Queue algorithm modifier", "Unrestricted reodering") +
           Row("Queue error managment", "No") + Row("Disabled queuing", "No") +
           Row("Enabled extended contingent", "Yes") + Row("Ready AEN permission", "Yes") +
           Row("Unit attantion AEN permission", "Yes") + Row("Error AEN permission", "Yes") +
           Row("Ready AEN holdoff perion (in ms)", "300")},
      {"control, other bits", Page(0x0A, {0xFE, 0x00, 0x78, 0x00, 0x00, 0x00}),
       ValidSize(6) + Row("Report log exception", "No") +
           Row("Queue algorithm modifier", "Restricted reodering") +
           Row("Queue error managment", "No") + Row("Disabled queuing", "No") +
           Row("Enabled extended contingent", "No") + Row("Ready AEN permission", "No") +
           Row("Unit attantion AEN permission", "No") + Row("Error AEN permission", "No") +
           Row("Ready AEN holdoff perion (in ms)", "0")},
      {"medium types", Page(0x0B, {0xEE, 0xEE, 1, 2, 3, 4}),
       ValidSize(6) + Row("Medium type one supported", "1") +
           Row("Medium type two supported", "2") + Row("Medium type three supported", "3") +
           Row("Medium type four supported", "4")},
      {"notch and partition",
       Page(0x0C, {0xC0, 0x00, 0x00, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0xDE,
                   0xAD, 0xBE, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       ValidSize(22) + Row("Notched drive", "Yes") + Row("Logical notch", "Yes") +
           Row("Maximum number of notch", "8") + Row("Active notch", "2") +
           Row("Starting boundary", "0x00000001") + Row("Ending boundary", "0xDEADBEEF")},
      {"notch and partition, other bits",
       Page(0x0C, {0x40, 0x00, 0xFF, 0xFF, 0x12, 0x34, 0x80, 0x00, 0x00, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0,    0,    0,    0,    0,    0,    0,    0}),
       ValidSize(22) + Row("Notched drive", "No") + Row("Logical notch", "Yes") +
           Row("Maximum number of notch", "65535") + Row("Active notch", "4660") +
           Row("Starting boundary", "0x80000000") + Row("Ending boundary", "0x00000000")},
  };
  for (const PageCase& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = std::make_shared<testsupport::ScsiScript>();
    platform::AttachTestDevice(path_, script_->Factory());
    Reopen();
    Answer(c.page);
    EXPECT_EQ(Run(), kTitles.at(c.page[0]) + c.lines);
  }
}

TEST_F(ModePageTest, RequestsElevenPagesInOrder) {
  std::string out = Run();
  EXPECT_EQ(out, "");
  auto log = script_->Log();
  ASSERT_EQ(log.size(), 11u);
  for (std::size_t i = 0; i < log.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].cdb, (Bytes{0x1A, 0x00, kOrder[i], 0x00, 0xC0, 0x00}));
    EXPECT_EQ(log[i].bufferSize, 192u);
  }
}

TEST_F(ModePageTest, ZeroLengthPagesPrintTheirTitleAlone) {
  std::string expected;
  for (std::uint8_t code : kOrder) {
    Answer(Page(code, {}));
    expected += kTitles.at(code);
    // Page 0x01 shows its valid-data line before the length decides.
    if (code == 0x01) expected += ValidData(0);
  }
  EXPECT_EQ(Run(), expected);
}

TEST_F(ModePageTest, MissingBytesReadAsZero) {
  // Page length 22, but only the cylinder bytes came.
  script_->On(PageRequest(0x04),
              testsupport::Good(testsupport::ModeSense6Reply({0x04, 0x16, 0x01, 0x86, 0xA0})));
  EXPECT_EQ(Run(), kTitles.at(0x04) + ValidData(22) + Row("Cylinders", "100000") +
                       Row("Heads", "0") + Row("Starting cylinder-start precomp", "0") +
                       Row("Starting cylinder-reduced write", "0") + Row("Drive step rate", "0") +
                       Row("Landing zone cylinder", "0") +
                       Row("Medium rotation rate (in RPM)", "0"));
}

TEST_F(ModePageTest, PageFollowsTheHeaderWithoutBlockDescriptor) {
  // Without a block descriptor (a CD-ROM sends none) the page starts at
  // offset 4, where header byte 3 puts it; offset 12 holds its byte 8.
  Bytes page = {0x0B, 0x0E, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                0x0B, 0x06, 0x00, 0x00, 0x09, 0x08, 0x07, 0x06};
  script_->On(PageRequest(0x0B),
              testsupport::Good(testsupport::ModeSense6Reply(page, std::nullopt)));
  EXPECT_EQ(Run(), kTitles.at(0x0B) + ValidSize(14) + Row("Medium type one supported", "238") +
                       Row("Medium type two supported", "238") +
                       Row("Medium type three supported", "238") +
                       Row("Medium type four supported", "238"));
}

TEST_F(ModePageTest, AHeaderPointingOutsideTheReplyLeavesThePageOut) {
  // The caching page behind a block descriptor length of 200: beyond the
  // bytes sent. The pages around it are reported as ever.
  Bytes bad = testsupport::ModeSense6Reply(Page(0x08, {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  bad[3] = 200;
  script_->On(PageRequest(0x08), testsupport::Good(bad));
  Answer(Page(0x07, {}));
  Answer(Page(0x0A, {}));
  EXPECT_EQ(Run(), kTitles.at(0x07) + kTitles.at(0x0A));

  DebugOutput = 1;
  const std::string invalidOpcode = SenseDiagnostics(
      IllegalRequestSenseBytes(0x20), "ILLEGAL REQUEST: Invalid command operation code");
  std::string expected;
  for (std::uint8_t code : kOrder) {
    if (code == 0x07 || code == 0x0A) {
      expected += kTitles.at(code);
    } else if (code == 0x08) {
      expected += "\nMode page 0x08 left out: its header puts the page at byte 204 of a reply of " +
                  std::to_string(bad.size()) + " bytes\n";
    } else if (code != 0x09) {
      expected += invalidOpcode;
    }
  }
  EXPECT_EQ(Run(), expected);
}

struct LineCase {
  Bytes page;
  std::string line;  // the one line of the page that the case is about
};

class ModePageLineTest : public ModePageTest {
 protected:
  // Answers `page` and returns the page's output line that starts like `line`
  // up to and including its colon.
  std::string LineOf(const Bytes& page, const std::string& line) {
    Answer(page);
    std::string out = Run();
    std::string label = line.substr(0, line.find(':') + 1);
    std::size_t at = out.find(label);
    if (at == std::string::npos) return "(no line " + label + ")";
    std::size_t start = out.rfind('\n', at) + 1;
    return out.substr(start, out.find('\n', at) + 1 - start);
  }
};

TEST_F(ModePageLineTest, LookedUpAndSpecialValues) {
  const LineCase cases[] = {
      // Flexible disk transfer rates.
      {Page(0x05, {0x00, 0xFA}), Row("Transfer rate (in Mbits/sec)", "0.25", 36)},
      {Page(0x05, {0x01, 0x2C}), Row("Transfer rate (in Mbits/sec)", "0.3", 36)},
      {Page(0x05, {0x01, 0xF4}), Row("Transfer rate (in Mbits/sec)", "0.5", 36)},
      {Page(0x05, {0x03, 0xE8}), Row("Transfer rate (in Mbits/sec)", "1", 36)},
      {Page(0x05, {0x07, 0xD0}), Row("Transfer rate (in Mbits/sec)", "2", 36)},
      {Page(0x05, {0x13, 0x88}), Row("Transfer rate (in Mbits/sec)", "5", 36)},
      {Page(0x05, {0x00, 0x64}), Row("Transfer rate (in Mbits/sec)", "Undefined", 36)},
      {Page(0x05, {0xFA, 0x00}), Row("Transfer rate (in Mbits/sec)", "Undefined", 36)},
      // Interface identifiers.
      {Page(0x09, {0x00, 0x00}),
       Row("Interface identifier", "Small computer system interface  X3.131-1986")},
      {Page(0x09, {0x00, 0x01}),
       Row("Interface identifier", "Storage module interface  X3.91M-1990")},
      {Page(0x09, {0x00, 0x02}),
       Row("Interface identifier", "Enchanced small device interface  X3.170A-1991")},
      {Page(0x09, {0x00, 0x03}),
       Row("Interface identifier",
           "Intellegent peripheral interface-2  X3.130-1986 X3.T9.3/87-002")},
      {Page(0x09, {0x00, 0x04}),
       Row("Interface identifier", "Intellegent peripheral inteface-3  X3.132-1987 X3.147-1988")},
      {Page(0x09, {0x00, 0x05}), Row("Interface identifier", "Undefuned")},
      {Page(0x09, {0x01, 0x00}), Row("Interface identifier", "Undefuned")},
      {Page(0x09, {0x80, 0x00}), Row("Interface identifier", "Undefuned")},
      // Queue algorithm modifiers.
      {Page(0x0A, {0x00, 0x10}), Row("Queue algorithm modifier", "Unrestricted reodering")},
      {Page(0x0A, {0x00, 0x00}), Row("Queue algorithm modifier", "Restricted reodering")},
      {Page(0x0A, {0x00, 0x23}), Row("Queue algorithm modifier", "Undefined")},
      {Page(0x0A, {0x00, 0xF0}), Row("Queue algorithm modifier", "Undefined")},
      {Page(0x0A, {0x00, 0x23}), Row("Queue error managment", "Yes")},
      {Page(0x0A, {0x00, 0x23}), Row("Disabled queuing", "Yes")},
      // Maximum burst size in 512-byte units.
      {Page(0x02, {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00}), Row("Maximum burst size", "Unlimited")},
      {Page(0x02, {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10}),
       Row("Maximum burst size (in Bytes)", "8192")},
      {Page(0x02, {0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00}),
       Row("Maximum burst size (in Bytes)", "131072")},
      {Page(0x02, {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}),
       Row("Maximum burst size (in Bytes)", "33553920")},
      // Recovery time limits.
      {Page(0x01, {0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xF4}), Row("Recovery time limit", "0x01F4")},
      {Page(0x01, {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x0A}), Row("Recovery time limit", "0x000A")},
      {Page(0x01, {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00}), Row("Recovery time limit", "0x0000")},
      {Page(0x07, {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00}),
       Row("Verify recovery time limit", "Unlimited")},
      {Page(0x07, {0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xF4}),
       Row("Verify recovery time limit (in ms)", "0x1F4")},
      {Page(0x07, {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x0A}),
       Row("Verify recovery time limit (in ms)", "0xA")},
      {Page(0x07, {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}),
       Row("Verify recovery time limit (in ms)", "0xFFFF")},
      // Single bytes are unsigned; masked and shifted fields.
      {Page(0x01, {0, 0, 0, 0xFF}), Row("Head offset count", "255")},
      {Page(0x05, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF3}),
       Row("Step pulse per cylinder", "3")},
      {Page(0x05, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}),
       Row("Device ready", "Yes")},
      {Page(0x05, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F}),
       Row("Device ready", "No")},
      {Page(0x05, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40}),
       Row("Sectors are one-based", "Yes")},
      {Page(0x08, {0, 0x1F}), Row("Demand read retention priority", "1")},
      {Page(0x08, {0, 0x1F}), Row("Demand write retention priority", "15")},
      {Page(0x0C, {0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x01}),
       Row("Starting boundary", "0x00000001")},
      {Page(0x0C, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
       Row("Ending boundary", "0xFFFFFFFF")},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    script_ = std::make_shared<testsupport::ScsiScript>();
    platform::AttachTestDevice(path_, script_->Factory());
    Reopen();
    EXPECT_EQ(LineOf(c.page, c.line), c.line);
  }
}

// ---- failures ----

TEST_F(ModePageTest, RejectedPagesLeaveNoTraceWithoutDebugOutput) {
  Answer(Page(0x08, {0x04, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}));
  script_->On(PageRequest(0x05), testsupport::InvalidFieldInCdb());
  std::string caching =
      kTitles.at(0x08) + ValidSize(10) + Row("Write-cache enabled", "Yes") +
      Row("Multiplication factor enabled", "No") + Row("Read-cache disabled", "No") +
      Row("Demand read retention priority", "0") + Row("Demand write retention priority", "0") +
      Row("Disable prefetch transfer (in Bytes)", "0x0000") +
      Row("Minimum prefetch (in Bytes)", "0x0000") + Row("Maximum prefetch (in Bytes)", "0x0000") +
      Row("Maximum prefetch ceiling (in Bytes)", "0x0000");
  EXPECT_EQ(Run(), caching);

  // With DebugOutput every rejected page but 0x09 shows its sense data.
  DebugOutput = 1;
  const std::string invalidOpcode = SenseDiagnostics(
      IllegalRequestSenseBytes(0x20), "ILLEGAL REQUEST: Invalid command operation code");
  const std::string invalidField =
      SenseDiagnostics(IllegalRequestSenseBytes(0x24), "ILLEGAL REQUEST: Invalid field in cdb");
  EXPECT_EQ(Run(), invalidOpcode + invalidOpcode + invalidOpcode + invalidOpcode + invalidField +
                       invalidOpcode + caching + invalidOpcode + invalidOpcode + invalidOpcode);
}

TEST_F(ModePageTest, FailedCallShowsTheRecordWithDebugOutput) {
  DebugOutput = 1;
  for (std::uint8_t code : kOrder) Answer(Page(code, {}));
  script_->On(PageRequest(0x09), testsupport::TransportFailure(EIO));
  script_->On(PageRequest(0x0A), testsupport::TransportFailure(EIO));

  // The request record as it was sent, and the first 192 bytes of its data area.
  const Bytes record = FilledRecord(272, 6, 192, 80, {0x1A, 0x00, 0x0A, 0x00, 0xC0, 0x00});
  EXPECT_EQ(Run(),
            kTitles.at(0x01) + ValidData(0) + kTitles.at(0x02) + kTitles.at(0x03) +
                kTitles.at(0x04) + kTitles.at(0x05) + kTitles.at(0x07) + kTitles.at(0x08) +
                "error: 5  Input/output error\n" +
                "\nerror: Scsi status: 00h, Bytes returned: 0h, data buffer length: C0h\n\n\n" +
                Dump(record) + kTitles.at(0x0B) + kTitles.at(0x0C));
}

TEST_F(ModePageTest, PeripheralPageFailureIsAlwaysSilent) {
  DebugOutput = 1;
  for (std::uint8_t code : kOrder) {
    if (code != 0x09) Answer(Page(code, {}));
  }
  script_->On(PageRequest(0x09), testsupport::CheckCondition(0x05, 0x24, 0x00));
  std::string expected;
  for (std::uint8_t code : kOrder) {
    if (code == 0x09) continue;
    expected += kTitles.at(code);
    if (code == 0x01) expected += ValidData(0);
  }
  EXPECT_EQ(Run(), expected);
}

}  // namespace
}  // namespace reports
