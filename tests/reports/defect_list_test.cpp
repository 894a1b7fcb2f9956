// The grown and primary defect lists, driven through a scripted drive.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "report_fixture.h"

namespace reports {
namespace {

const std::string kRefused = "\n\n            Defect list(s) execution ability refused by User\n";
const std::string kGrownTitle = "\n\n                  Grown defect list (User defects)\n";
const std::string kPrimaryTitle = "\n\n                 Primary defect list (OEM defects)\n";

// Byte 2 of READ DEFECT DATA(10) selects the list and format: 0x0D asks for the grown list (bit
// 0x08) in format 5, and 0x15 for the primary list (bit 0x10) in format 5.
const testsupport::CdbMatch kGrown{scsi::kReadDefectData10, {{2, 0x0D}}, {}};
const testsupport::CdbMatch kPrimary{scsi::kReadDefectData10, {{2, 0x15}}, {}};

// The 4-byte header (list format byte, length) and the descriptor bytes.
std::vector<std::uint8_t> DefectData(std::uint16_t length, std::vector<std::uint8_t> descriptors,
                                     std::uint8_t format = 0x0D) {
  // Header byte 1 is the format byte the drive returns, and bytes 2 and 3 are the big-endian list
  // length; the default 0x0D names format 5.
  std::vector<std::uint8_t> data{0x00, format, 0, 0};
  scsi::PutBe16(data.data() + 2, length);
  data.insert(data.end(), descriptors.begin(), descriptors.end());
  return data;
}

std::vector<std::uint8_t> Descriptor(std::uint32_t cylinder, std::uint8_t head,
                                     std::uint32_t sector) {
  // A physical sector descriptor: 3-byte big-endian cylinder, 1-byte head, 4-byte big-endian
  // sector.
  std::vector<std::uint8_t> bytes(8, 0);
  scsi::PutBe24(bytes.data(), cylinder);
  bytes[3] = head;
  scsi::PutBe32(bytes.data() + 4, sector);
  return bytes;
}

std::string ListHeader(const std::string& title, int length) {
  // The count is length / 8, rounded down: 11 gives 1 and 65535 gives 8191.
  return title + "\n" + Row("Defect list length (in Bytes)", std::to_string(length)) +
         Row("Number of bad sector(s)", std::to_string(length / 8));
}

class DefectListTest : public ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    // Only the value 1 lets the lists run; see RefusedUnlessExactlyOne.
    ShowDefectList = 1;
    // Asks for a 4-byte-aligned buffer, which BothListsEmpty checks on IoBufferMain.
    IoScsiData.AlignmentMask = 3;
  }
  std::string Run() {
    return Capture([] {
      // Lives for the whole ShowDefectLists call; [[maybe_unused]] only silences the
      // unused-variable warning.
      [[maybe_unused]] RunLifetimeBuffers keep;
      ShowDefectLists();
    });
  }
};

TEST_F(DefectListTest, RefusedUnlessExactlyOne) {
  for (std::uint32_t setting : {0u, 2u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(setting);
    ShowDefectList = setting;
    EXPECT_EQ(Run(), kRefused);
    // A refused setting prints only the refusal and sends no command.
    EXPECT_TRUE(script_->Log().empty());
  }
}

TEST_F(DefectListTest, BothListsEmpty) {
  script_->On(kGrown, testsupport::Good(DefectData(0, {})));
  script_->On(kPrimary, testsupport::Good(DefectData(0, {}, 0x15)));
  EXPECT_EQ(Run(), ListHeader(kGrownTitle, 0) + ListHeader(kPrimaryTitle, 0));

  auto log = script_->Log();
  ASSERT_EQ(log.size(), 2u);
  // Both commands ask for 0xFFFF bytes in CDB bytes 7 and 8, matching the 65535-byte buffer.
  EXPECT_EQ(log[0].cdb, (std::vector<std::uint8_t>{0x37, 0, 0x0D, 0, 0, 0, 0, 0xFF, 0xFF, 0}));
  EXPECT_EQ(log[1].cdb, (std::vector<std::uint8_t>{0x37, 0, 0x15, 0, 0, 0, 0, 0xFF, 0xFF, 0}));
  EXPECT_EQ(log[0].bufferSize, 65535u);
  EXPECT_EQ(log[1].bufferSize, 65535u);
  EXPECT_EQ(TransferSize.load(), 65535);
  ASSERT_NE(IoBufferMain, nullptr);
  // The mask 3 set in SetUp means the low two address bits must be clear.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(IoBufferMain) & 3u, 0u);
}

TEST_F(DefectListTest, FailedGrownListLeavesNoTrace) {
  // A failed grown list prints nothing, not even its title, and the primary list is still read:
  // two commands in all.
  script_->On(kGrown, testsupport::InvalidFieldInCdb());
  script_->On(kPrimary, testsupport::Good(DefectData(8, Descriptor(7, 0, 12))));
  EXPECT_EQ(Run(), ListHeader(kPrimaryTitle, 8) + "\n" +
                       "               Cylinder: 00007  Head: 00  Sector: 00012\n");
  EXPECT_EQ(script_->CountOf(scsi::kReadDefectData10), 2u);
}

TEST_F(DefectListTest, RecoveredErrorIsAListOtherSenseIsAFailure) {
  testsupport::ScsiReply recovered =
      testsupport::CheckConditionSense(testsupport::FixedSense(0x01, 0x17, 0x01));
  recovered.data = DefectData(8, Descriptor(258, 3, 256));
  script_->On(kGrown, recovered);
  // RECOVERED ERROR with the ILI bit: not the exact byte 0x01.
  std::vector<std::uint8_t> sense = testsupport::FixedSense(0x01, 0x17, 0x01);
  // 0x21 is sense key 1 with the ILI bit set. The key is compared as the whole byte, so this
  // counts as a failure and the primary list prints nothing.
  sense[2] = 0x21;
  testsupport::ScsiReply withIli = testsupport::CheckConditionSense(sense);
  withIli.data = DefectData(8, Descriptor(1, 1, 1));
  script_->On(kPrimary, withIli);
  // The list came with RECOVERED ERROR in the format asked for: printed like
  // any list, its descriptor included.
  EXPECT_EQ(Run(), ListHeader(kGrownTitle, 8) + "\n" +
                       "               Cylinder: 00258  Head: 03  Sector: 00256\n");

  // Second run: the medium error prints nothing. RECOVERED ERROR without data prints the title,
  // length 0 and the format as not returned, with no count line.
  script_->On(kPrimary,
              testsupport::CheckCondition(scsi::kMediumError, 0x19, 0x00));  // another sense key
  script_->On(kGrown, testsupport::CheckCondition(scsi::kRecoveredError, 0x00,
                                                  0x00));  // RECOVERED ERROR, no data
  EXPECT_EQ(Run(), kGrownTitle + "\n" + Row("Defect list length (in Bytes)", "0") +
                       Row("Defect list format", "not returned, returned with RECOVERED ERROR"));
}

TEST_F(DefectListTest, LengthTwelveGivesOneDescriptor) {
  std::vector<std::uint8_t> descriptors = Descriptor(1, 2, 3);
  std::vector<std::uint8_t> second = Descriptor(9, 9, 9);
  descriptors.insert(descriptors.end(), second.begin(), second.end());
  // The length, 12, allows only one whole descriptor although 16 descriptor bytes were sent; the
  // count line prints 12 / 8 = 1.
  script_->On(kGrown, testsupport::Good(DefectData(12, descriptors)));
  script_->On(kPrimary, testsupport::Good(DefectData(0, {})));
  EXPECT_EQ(Run(), ListHeader(kGrownTitle, 12) + "\n" +
                       "               Cylinder: 00001  Head: 02  Sector: 00003\n" +
                       ListHeader(kPrimaryTitle, 0));
}

TEST_F(DefectListTest, DescriptorDecoding) {
  std::vector<std::uint8_t> descriptors;
  for (const auto& d :
       {Descriptor(258, 3, 256), Descriptor(7, 0, 12), Descriptor(123456, 255, 123456),
        Descriptor(0xFFFFFF, 17, 0xFFFFFFFF), Descriptor(0, 0, 0x80000000u)}) {
    descriptors.insert(descriptors.end(), d.begin(), d.end());
  }
  script_->On(kGrown, testsupport::Good(DefectData(40, descriptors, 0x0D)));
  script_->On(kPrimary, testsupport::Good(DefectData(8, Descriptor(1, 1, 1))));
  // Cylinders are zero-padded to 5 digits and widen past them. The sector prints as a signed
  // 32-bit number, so 0xFFFFFFFF shows as -0001 and 0x80000000 as -2147483648.
  EXPECT_EQ(Run(), ListHeader(kGrownTitle, 40) + "\n" +
                       "               Cylinder: 00258  Head: 03  Sector: 00256\n"
                       "               Cylinder: 00007  Head: 00  Sector: 00012\n"
                       "               Cylinder: 123456  Head: 255  Sector: 123456\n"
                       "               Cylinder: 16777215  Head: 17  Sector: -0001\n"
                       "               Cylinder: 00000  Head: 00  Sector: -2147483648\n" +
                       ListHeader(kPrimaryTitle, 8) + "\n" +
                       "               Cylinder: 00001  Head: 01  Sector: 00001\n");
}

TEST_F(DefectListTest, AListInAnotherFormatIsNotReadAsPhysicalSectors) {
  // The drive names the format it sent in header byte 1: bytes from index for
  // the grown list, short block (4-byte descriptors) for the primary one.
  std::vector<std::uint8_t> descriptors = Descriptor(258, 3, 256);
  const std::vector<std::uint8_t> second = Descriptor(7, 0, 12);
  descriptors.insert(descriptors.end(), second.begin(), second.end());
  script_->On(kGrown, testsupport::Good(DefectData(16, descriptors, 0x0C)));
  // 0x10 names format 0, short block, for the primary list. The 16 bytes therefore count 16 / 4 =
  // 4, and no descriptor is printed.
  script_->On(kPrimary, testsupport::Good(DefectData(16, descriptors, 0x10)));
  EXPECT_EQ(Run(), ListHeader(kGrownTitle, 16) + Row("Defect list format", "bytes from index (4)") +
                       kPrimaryTitle + "\n" + Row("Defect list length (in Bytes)", "16") +
                       Row("Number of bad sector(s)", "4") +
                       Row("Defect list format", "short block (0)"));
}

TEST_F(DefectListTest, OnlyTheDescriptorsSentArePrinted) {
  // The list claims three descriptors; the drive sent the header and one.
  std::vector<std::uint8_t> sent = DefectData(24, Descriptor(258, 3, 256));
  script_->On(kGrown, testsupport::Good(sent));
  testsupport::ScsiReply primary = testsupport::Good(DefectData(16, Descriptor(7, 0, 12), 0x15));
  // Only 12 bytes, the header and one descriptor, count as transferred. The 0x99 bytes where a
  // second descriptor would sit are ignored, while the count line still prints 16 / 8 = 2.
  primary.transferred = 12;
  primary.data.resize(20, 0x99);  // bytes beyond the count reported are not the drive's
  script_->On(kPrimary, primary);
  EXPECT_EQ(Run(), ListHeader(kGrownTitle, 24) + "\n" +
                       "               Cylinder: 00258  Head: 03  Sector: 00256\n" +
                       ListHeader(kPrimaryTitle, 16) + "\n" +
                       "               Cylinder: 00007  Head: 00  Sector: 00012\n");
}

TEST_F(DefectListTest, TheRequestAsksForNoMoreThanTheAdapterMoves) {
  script_->On(kGrown, testsupport::Good(DefectData(0, {})));
  script_->On(kPrimary, testsupport::Good(DefectData(0, {}, 0x15)));
  const struct {
    ULONG maximumTransfer;
    std::uint32_t asked;
  } cases[] = {{4096, 4096}, {512, 512}, {65535, 65535}, {0x10000, 65535}, {0, 65535}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maximumTransfer);
    script_->ClearLog();
    IoScsiData.MaximumTransferLength = c.maximumTransfer;
    EXPECT_EQ(Run(), ListHeader(kGrownTitle, 0) + ListHeader(kPrimaryTitle, 0));
    const auto log = script_->Log();
    ASSERT_EQ(log.size(), 2u);
    for (const auto& command : log) {
      EXPECT_EQ(command.bufferSize, c.asked);
      // The allocation length in CDB bytes 7 and 8 equals the buffer size.
      EXPECT_EQ(scsi::GetBe16(command.cdb.data() + 7), c.asked);
    }
    EXPECT_EQ(TransferSize.load(), static_cast<std::int32_t>(c.asked));
  }
}

TEST_F(DefectListTest, LengthNotAMultipleOfEight) {
  std::vector<std::uint8_t> descriptors = Descriptor(5, 5, 5);
  descriptors.insert(descriptors.end(), {0xAA, 0xBB, 0xCC});
  // Length 11 holds one whole descriptor; the three bytes 0xAA 0xBB 0xCC after it are not printed,
  // and the count prints 11 / 8 = 1.
  script_->On(kGrown, testsupport::Good(DefectData(11, descriptors)));
  script_->On(kPrimary, testsupport::Good(DefectData(0, {})));
  EXPECT_EQ(Run(), ListHeader(kGrownTitle, 11) + "\n" +
                       "               Cylinder: 00005  Head: 05  Sector: 00005\n" +
                       ListHeader(kPrimaryTitle, 0));
}

// A full buffer of descriptors: descriptor i names cylinder i, head i % 256, sector 3 i.
std::vector<std::uint8_t> FullList(std::uint16_t length) {
  std::vector<std::uint8_t> data = DefectData(length, {});
  // Descriptors are added while one more still fits in 65535 bytes: 4 + 8191 × 8 = 65532, leaving
  // 3 bytes that are filled with 0xEE.
  for (std::uint32_t i = 0; data.size() + 8 <= 65535; ++i) {
    std::vector<std::uint8_t> d = Descriptor(i, static_cast<std::uint8_t>(i), 3 * i);
    data.insert(data.end(), d.begin(), d.end());
  }
  data.resize(65535, 0xEE);
  return data;
}

std::string FullListLines(int count) {
  std::string lines;
  char line[80];
  for (int i = 0; i < count; ++i) {
    // Same widths as the report's descriptor lines; for i below 8191, cylinder i and sector 3i (at
    // most 24570) fit in five digits.
    std::snprintf(line, sizeof line, "               Cylinder: %05d  Head: %02d  Sector: %05d\n", i,
                  i % 256, 3 * i);
    lines += line;
  }
  return lines;
}

TEST_F(DefectListTest, LengthBeyondTheBuffer) {
  // 0xFFFF descriptor bytes and the header do not fit into 65535 bytes; every
  // whole descriptor still does.
  script_->On(kGrown, testsupport::Good(FullList(0xFFFF)));
  script_->On(kPrimary, testsupport::Good(DefectData(0, {})));
  EXPECT_EQ(Run(), ListHeader(kGrownTitle, 65535) + "\n" + FullListLines(8191) +
                       ListHeader(kPrimaryTitle, 0));
}

TEST_F(DefectListTest, LengthFillingTheBufferExactly) {
  // 0xFFFB = 65531, so 4 + 65531 fills the 65535 bytes exactly. 65531 / 8 leaves 3 bytes, the 0xEE
  // tail, which make no descriptor.
  script_->On(kGrown, testsupport::Good(FullList(0xFFFB)));
  script_->On(kPrimary, testsupport::Good(DefectData(0, {})));
  EXPECT_EQ(Run(), ListHeader(kGrownTitle, 65531) + "\n" + FullListLines(8191) +
                       ListHeader(kPrimaryTitle, 0));
}

TEST_F(DefectListTest, DiagnosticsWithDebugOutput) {
  DebugOutput = 1;
  testsupport::ScsiReply medium = testsupport::CheckCondition(scsi::kMediumError, 0x19, 0x00);
  medium.data = {0x00, 0x0D, 0x00, 0x04, 0xAA, 0xBB, 0xCC, 0xDD};
  script_->On(kGrown, medium);
  std::vector<std::uint8_t> sense = testsupport::FixedSense(0x01, 0x17, 0x01);
  sense[2] = 0x21;
  script_->On(kPrimary, testsupport::CheckConditionSense(sense));
  // With debug output each failure prints the sense bytes and their meaning, then a dump of the
  // data returned (empty for the primary reply), but no list title.
  EXPECT_EQ(Run(), SenseDiagnostics("70 00 03 00 00 00 00 0A 00 00 00 00 19 00 00 00 00 00 ",
                                    "MEDIUM ERROR: Defect list error") +
                       Dump({0x00, 0x0D, 0x00, 0x04, 0xAA, 0xBB, 0xCC, 0xDD}) +
                       SenseDiagnostics("70 00 21 00 00 00 00 0A 00 00 00 00 17 01 00 00 00 00 ",
                                        "RECOVERED ERROR: Recovered data with retries") +
                       Dump({}));
}

TEST_F(DefectListTest, FailedCallWithDebugOutput) {
  DebugOutput = 1;
  script_->On(kGrown, testsupport::Good(DefectData(0, {})));
  // The EIO transport failure is printed with its number and message, then the SCSI status and
  // lengths.
  script_->On(kPrimary, testsupport::TransportFailure(EIO));
  std::string out = Run();

  // The record as it was sent, and the whole buffer as the call left its length.
  const auto record = FilledRecord(80, 10, 0xFFFF, AddressField(IoBufferMain),
                                   {0x37, 0x00, 0x15, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00});
  EXPECT_EQ(out,
            ListHeader(kGrownTitle, 0) + "error: 5  Input/output error\n" +
                "\nerror: Scsi status: 00h, Bytes returned: 0h, data buffer length: FFFFh\n\n\n" +
                Dump(record) + Dump(std::vector<std::uint8_t>(65535, 0x00)));
}

}  // namespace
}  // namespace reports
