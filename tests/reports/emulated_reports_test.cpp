// The three reports over an image file, answered by the emulated disk: the
// same path a run takes with DriveToTest naming an image.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "kelvarin.h"
#include "program_runner.h"
#include "report_fixture.h"
#include "run_state.h"

namespace reports {
namespace {

constexpr const char* kAny = "*";  // a value that depends on the host's disk

// Splits on '\n' with getline. A last line without a line break gets "(no line break)" appended,
// so a missing final newline shows up as a mismatch. For example, "a\nb" gives {"a", "b(no line
// break)"} while "a\nb\n" gives {"a", "b"}. Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // back() is reached only for non-empty text that lacks a final '\n', and getline has then
  // produced at least one line.
  if (!text.empty() && text.back() != '\n') lines.back() += "(no line break)";
  return lines;
}

// Line by line; an expected line ending in ": *" takes any value after its label.
void ExpectReport(const std::string& out, const std::string& expected) {
  std::vector<std::string> got = Lines(out);
  std::vector<std::string> want = Lines(expected);
  // Only the lines both texts have are compared. A surplus or shortfall is reported once, by the
  // size check after the loop, rather than as an out-of-range access.
  for (std::size_t i = 0; i < want.size() && i < got.size(); ++i) {
    const std::string& w = want[i];
    if (w.size() >= 3 && w.compare(w.size() - 3, 3, ": *") == 0) {
      // Drops only the '*' and keeps the ": ". For "Maximum transfer size (in Bytes): *", the got
      // line must start with "Maximum transfer size (in Bytes): ".
      std::string prefix = w.substr(0, w.size() - 1);
      EXPECT_EQ(got[i].substr(0, prefix.size()), prefix) << "line " << i;
      // Something must follow the label, so an empty value fails even on a wildcard line.
      EXPECT_GT(got[i].size(), prefix.size()) << "line " << i;
    } else {
      EXPECT_EQ(got[i], w) << "line " << i;
    }
  }
  EXPECT_EQ(got.size(), want.size());
}

// A blank line, the indented title, then a '~' underline as long as the title at the same indent.
// Indent "  " and title "ab" give "\n  ab\n  ~~\n".
std::string Title(const std::string& indent, const std::string& title) {
  return "\n" + indent + title + "\n" + indent + std::string(title.size(), '~') + "\n";
}

class EmulatedReportsTest : public ::testing::Test {
 protected:
  // Starts from reset globals, writes a fresh image of kImageBytes and opens it read-only as the
  // handle the reports send their requests through. The assertion stops the test with the system
  // error if the open fails. ShowDefectList is set because the expected text includes both defect
  // lists.
  void SetUp() override {
    ResetRunState();
    image_ = dir_.File("disk.img");
    testsupport::MakeImage(image_, kImageBytes);
    ScsiPortHandMain = CreateFileA(image_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(ScsiPortHandMain, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    ShowDefectList = 1;
  }
  // Closes the handle only if SetUp got a valid one, then resets the globals so the next test
  // starts from the same state.
  void TearDown() override {
    if (ScsiPortHandMain != nullptr && ScsiPortHandMain != INVALID_HANDLE_VALUE) {
      CloseHandle(ScsiPortHandMain);
    }
    ResetRunState();
  }
  // Runs the three reports in print order inside one capture. keep is built after the adapter
  // report and lives to the end of the lambda, spanning the defect-list and mode-page reports.
  // Only the adapter report's return value is checked, and it must be 0.
  std::string RunReports() {
    int result = -1;
    std::string out = CaptureOutput([&] {
      result = ShowAdapterAndDevice();
      [[maybe_unused]] RunLifetimeBuffers keep;
      ShowDefectLists();
      ShowModePages();
    });
    EXPECT_EQ(result, 0);
    return out;
  }

  // The expected "8.0" MBytes and maximum logical block 16383 in ExpectedReports follow from this
  // size.
  static constexpr std::uint64_t kImageBytes = 8u << 20;  // 16384 blocks of 512 bytes
  testsupport::TempDir dir_;
  std::string image_;
};

// The whole expected output in print order. Values that depend on the host take kAny, and
// ExpectReport accepts any non-empty value for them.
std::string ExpectedReports() {
  return Title("               ", "Information about attached host adapter") +
         Row("Maximum transfer size (in Bytes)", kAny) +
         Row("Maximum physical pages in buffer", kAny) +
         Row("Async calls from port to class", "0") +
         Row("Alignment mask for data transfers", kAny) +
         Row("Supports tagged command queuing", "Yes") + Row("Scans down for BIOS devices", "No") +
         Row("Uses programmed I/O (PIO)", "No") +
         // The device, from the inquiry data list.
         Title("                      ", "Information about device") + Row("Bus", "0") +
         Row("ID", "0") + Row("Lun", "0") + "\n" + Row("Device Type", "Disk") +
         Row("Removable", "No") + Row("ISO Version", "0") + Row("ECMA Version", "0") +
         Row("SCSI Revision", "5") + "\n" + Row("Relative addressing", "No") +
         Row("32-bit data bus (Wide SCSI)", "No") + Row("16-bit data bus (Wide SCSI)", "No") +
         Row("Synchronous transfer", "No") + Row("Linked commands", "No") +
         Row("Tagged command queuing", "Yes") + Row("Soft reset", "No") + "\n" +
         Row("Vendor", "LINUX   ") + Row("Product", "EMULATED DISK   ") + Row("Revision", "1.0 ") +
         // 16384 blocks of 512 bytes: last block 16383, 8 MiB.
         "\n" + Row("Bytes per sector", "512") + Row("Capacity (in MBytes)", "8.0") +
         Row("Maximum logical block", "16383") +
         // Two empty defect lists.
         "\n\n                  Grown defect list (User defects)\n\n" +
         Row("Defect list length (in Bytes)", "0") + Row("Number of bad sector(s)", "0") +
         "\n\n                 Primary defect list (OEM defects)\n\n" +
         Row("Defect list length (in Bytes)", "0") + Row("Number of bad sector(s)", "0") +
         // The pages a disk of this kind has; the others leave no trace.
         "\n\n                  Read/Write error recovery page (0x01)\n\n" +
         Row("Valid data in page (in Bytes)", "10") + Row("Auto write reallocation enabled", "No") +
         Row("Auto read reallocation enabled", "No") + Row("Unrecovered block transferred", "No") +
         Row("Continuous read performed", "No") + Row("Early recovery enabled", "No") +
         Row("Recovered errors reported", "No") + Row("Transfer on error disabled", "No") +
         Row("Correction codes disabled", "No") + Row("Read retry count", "0") +
         Row("Correction span", "0") + Row("Head offset count", "0") +
         Row("Data strobe offset count", "0") + Row("Write retry count", "0") +
         Row("Recovery time limit", "0x0000") +
         "\n\n                       Format device page (0x03)\n\n" +
         Row("Valid data in page (in Bytes)", "22") + Row("Tracks per zone", "255") +
         Row("Alternate sectors per zone", "0") + Row("Alternate tracks per zone", "0") +
         Row("Alternate tracks per logical unit", "0") + Row("Sectors per track (average)", "63") +
         Row("Data Bytes per physical sector", "512") + Row("Interleave", "1") +
         Row("Track skew factor", "0") + Row("Cylinder skew factor", "0") +
         Row("Supports soft sector format", "No") + Row("Supports hard sector format", "Yes") +
         Row("Supports removable media", "No") + Row("Surface prior allocation", "No") +
         // 16384 blocks hold one whole cylinder of 255 heads of 63 sectors.
         "\n\n                       Rigid geometry page (0x04)\n\n" +
         Row("Valid data in page (in Bytes)", "22") + Row("Cylinders", "1") + Row("Heads", "255") +
         Row("Starting cylinder-start precomp", "1") + Row("Starting cylinder-reduced write", "1") +
         Row("Drive step rate", "0") + Row("Landing zone cylinder", "0") +
         Row("Medium rotation rate (in RPM)", kAny) +
         "\n\n                             Caching page (0x08)\n\n" +
         Row("Valid data size (in Bytes)", "18") + Row("Write-cache enabled", kAny) +
         Row("Multiplication factor enabled", "No") + Row("Read-cache disabled", "No") +
         Row("Demand read retention priority", "0") + Row("Demand write retention priority", "0") +
         Row("Disable prefetch transfer (in Bytes)", "0x0000") +
         Row("Minimum prefetch (in Bytes)", "0x0000") +
         Row("Maximum prefetch (in Bytes)", "0x0000") +
         Row("Maximum prefetch ceiling (in Bytes)", "0x0000") +
         "\n\n                            Control page (0x0A)\n\n" +
         Row("Valid data size (in Bytes)", "10") + Row("Report log exception", "No") +
         Row("Queue algorithm modifier", "Unrestricted reodering") +
         Row("Queue error managment", "No") + Row("Disabled queuing", "No") +
         Row("Enabled extended contingent", "No") + Row("Ready AEN permission", "No") +
         Row("Unit attantion AEN permission", "No") + Row("Error AEN permission", "No") +
         Row("Ready AEN holdoff perion (in ms)", "0");
}

// Besides the text, the run leaves the geometry in globals: 512-byte sectors and 16383 as the last
// block, in both the 32-bit and 64-bit forms.
TEST_F(EmulatedReportsTest, ReportsOfAnImage) {
  std::string out = RunReports();
  ExpectReport(out, ExpectedReports());

  EXPECT_EQ(SectorSize, 512);
  EXPECT_EQ(MaxLogicalBlock, 16383u);
  EXPECT_EQ(MaxLogicalBlock64, 16383u);
  // The report shows what the adapter said.
  char transfer[16];
  // Formats the transfer length as eight hex digits, so 65536 becomes "0x00010000". That is 10
  // characters plus the terminator, which fits in 16. The wildcard rows alone would accept any
  // value, so these lookups tie them to what the adapter reported.
  std::snprintf(transfer, sizeof transfer, "0x%08X", IoScsiData.MaximumTransferLength);
  EXPECT_NE(out.find(Row("Maximum transfer size (in Bytes)", transfer)), std::string::npos);
  EXPECT_NE(out.find(Row("Maximum physical pages in buffer",
                         std::to_string(IoScsiData.MaximumPhysicalPages))),
            std::string::npos);
  EXPECT_NE(IoScsiData.MaximumPhysicalPages, 0u);
}

TEST_F(EmulatedReportsTest, UnsupportedPagesShowDiagnosticsWithDebugOutput) {
  // With DebugOutput set, each refused mode page adds a "Strange reaction" line to the output.
  DebugOutput = 1;
  std::string out = RunReports();
  // Pages 0x02, 0x05, 0x07, 0x0B and 0x0C are refused; 0x09 stays silent.
  std::size_t refusals = 0;
  // Each search restarts one character past the last hit, so every occurrence is counted once.
  for (std::size_t at = out.find("\nStrange reaction: SCSI Status: 02h\n"); at != std::string::npos;
       at = out.find("\nStrange reaction: SCSI Status: 02h\n", at + 1)) {
    ++refusals;
  }
  EXPECT_EQ(refusals, 5u);
  // Neither page title appears in the output, while the Control page that follows is still
  // printed: the refusals do not end the report.
  EXPECT_EQ(out.find("Peripheral page"), std::string::npos);
  EXPECT_EQ(out.find("Flexibile page"), std::string::npos);
  EXPECT_NE(out.find("Control page (0x0A)"), std::string::npos);
}

}  // namespace
}  // namespace reports
