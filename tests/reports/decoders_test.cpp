// The reports' decoders on their own: a reply shorter than the buffer a run
// offers reads as that buffer would, zero past the bytes received, and no
// byte outside the reply is touched (each reply here is a heap block of
// exactly its size).
#include <cstdint>
#include <string>
#include <vector>

#include "report_fixture.h"

namespace reports {
namespace {

using Bytes = std::vector<std::uint8_t>;

// `bytes` followed by zeros up to `size`: the buffer of a run that received `bytes`.
Bytes Padded(Bytes bytes, std::size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

TEST(CapacityDecoder, TheSixteenByteReplyNeedsBothFields) {
  const Bytes reply = testsupport::ReadCapacity16Data((1ull << 35) - 1, 4096);
  EXPECT_FALSE(DecodeReadCapacity16({reply, 11}).has_value());
  const auto capacity = DecodeReadCapacity16({reply, 12});
  ASSERT_TRUE(capacity.has_value());
  EXPECT_EQ(capacity->lastBlock, (1ull << 35) - 1);
  EXPECT_EQ(capacity->blockLength, 4096u);
}

TEST(CapacityDecoder, ShortRepliesReadAsTheZeroedBuffer) {
  const Bytes full10 = testsupport::ReadCapacity10Data(4194303, 512);
  const Bytes full16 = testsupport::ReadCapacity16Data(0x123456789Aull, 4096);
  for (std::size_t length = 0; length <= full16.size(); ++length) {
    SCOPED_TRACE(length);
    if (length <= full10.size()) {
      const Bytes cut(full10.begin(), full10.begin() + static_cast<std::ptrdiff_t>(length));
      EXPECT_EQ(CapacityReport(DecodeReadCapacity10({cut, 8})),
                CapacityReport(DecodeReadCapacity10({Padded(cut, 8), 8})));
    }
    const Bytes cut(full16.begin(), full16.begin() + static_cast<std::ptrdiff_t>(length));
    const auto fromCut = DecodeReadCapacity16({cut, 32});
    const auto fromPadded = DecodeReadCapacity16({Padded(cut, 32), 32});
    ASSERT_TRUE(fromCut && fromPadded);
    EXPECT_EQ(CapacityReport(*fromCut), CapacityReport(*fromPadded));
  }
}

struct CapacityFigure {
  std::uint64_t lastBlock;
  std::uint32_t blockLength;
  const char* megabytes;
};

TEST(CapacityDecoder, CapacityCountsEveryBlockInMegabytes) {
  const CapacityFigure cases[] = {
      {131071, 512, "64.0"},            // a 64 MiB disk
      {1999, 2048, "3.9"},              // a CD of 2000 blocks
      {4194303, 512, "2048.0"},         // 2 GiB
      {0, 512, "0.0"},                  // one block
      {2047, 512, "1.0"},               // 1 MiB exactly
      {0xFFFFFFFEu, 512, "2097152.0"},  // the largest 32-bit drive
      {(1ull << 33) - 1, 512, "4194304.0"},
      {(1ull << 35) - 1, 4096, "134217728.0"},
      {~0ull, 512, "9007199254740992.0"},  // the block count does not wrap to 0
      {1000, 0, "0.0"},
  };
  for (const CapacityFigure& c : cases) {
    SCOPED_TRACE(c.lastBlock);
    const std::string report = CapacityReport({c.lastBlock, c.blockLength});
    EXPECT_NE(report.find("\n                Capacity (in MBytes): " + std::string(c.megabytes) +
                          "\n               Maximum logical block: " + std::to_string(c.lastBlock) +
                          "\n"),
              std::string::npos)
        << report;
  }
}

TEST(CapacityDecoder, AnUnknownLastBlockIsNotPrinted) {
  // READ CAPACITY(10) said 0xFFFFFFFF and (16) told nothing.
  EXPECT_EQ(CapacityReport({0xFFFFFFFFu, 512, false}),
            "\n                    Bytes per sector: 512\n"
            "                            Capacity: 2 TiB or more, could not be read exactly\n");
  EXPECT_EQ(CapacityReport({0xFFFFFFFFu, 4096, false}),
            "\n                    Bytes per sector: 4096\n"
            "                            Capacity: 16 TiB or more, could not be read exactly\n");
}

TEST(DefectListDecoder, ADescriptorCutByTheBufferIsNotPrinted) {
  // A list of three descriptors in a buffer that ends inside the second.
  Bytes reply = {0x00, 0x0D, 0x00, 24, 0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x07};
  reply.insert(reply.end(), {0x00, 0x00, 0x09});
  EXPECT_EQ(DefectListReport(DefectListKind::Grown, {reply, 15}, false),
            "\n\n                  Grown defect list (User defects)\n"
            "\n       Defect list length (in Bytes): 24\n"
            "             Number of bad sector(s): 3\n"
            "\n               Cylinder: 00258  Head: 03  Sector: 00007\n");
}

TEST(DefectListDecoder, RepliesShorterThanTheirHeaderReadAsZero) {
  for (const Bytes& reply : {Bytes{}, Bytes{0x00}, Bytes{0x00, 0x15, 0x00}}) {
    const auto received = static_cast<std::uint32_t>(reply.size());
    EXPECT_EQ(DefectListReport(DefectListKind::Primary, {reply, received}, false),
              DefectListReport(DefectListKind::Primary, {Padded(reply, 4), received}, false));
  }
}

const std::string kGrownHeader = "\n\n                  Grown defect list (User defects)\n";

struct DefectReplyCase {
  const char* name;
  Bytes reply;  // the bytes in the buffer, which is 65535 bytes long
  std::uint32_t received;
  bool recoveredError;
  std::string lines;  // what follows the title
};

TEST(DefectListDecoder, OnlyReceivedPhysicalSectorListsAreDecoded) {
  // Header (format byte, list length 24), then three descriptors.
  const Bytes list = {0x00, 0x0D, 0x00, 24, 0, 1,    2, 3, 0, 0, 1, 0, 0, 0,
                      7,    0,    0,    0,  0, 0x0C, 0, 0, 9, 1, 0, 0, 0, 2};
  Bytes fromIndex = list;
  fromIndex[1] = 0x0C;  // format 4
  Bytes shortBlock = list;
  shortBlock[1] = 0x08;  // format 0: 4-byte descriptors
  Bytes vendor = list;
  vendor[1] = 0x0E;
  const std::string length24 = "\n       Defect list length (in Bytes): 24\n";
  const std::string count3 = "             Number of bad sector(s): 3\n";
  const std::string first = "               Cylinder: 00258  Head: 03  Sector: 00256\n";
  const std::string second = "               Cylinder: 00007  Head: 00  Sector: 00012\n";
  const std::string third = "               Cylinder: 00009  Head: 01  Sector: 00002\n";
  const DefectReplyCase cases[] = {
      {"all sent", list, 28, false, length24 + count3 + "\n" + first + second + third},
      {"one descriptor sent of three", list, 12, false, length24 + count3 + "\n" + first},
      {"a descriptor cut by the count", list, 27, false, length24 + count3 + "\n" + first + second},
      {"the count beyond the buffer", list, 100000, false,
       length24 + count3 + "\n" + first + second + third},
      {"only the header", list, 4, false, length24 + count3 + "\n"},
      // The format asked for, with RECOVERED ERROR: a list like any other.
      {"recovered error", list, 28, true, length24 + count3 + "\n" + first + second + third},
      {"recovered error, one descriptor sent", list, 12, true, length24 + count3 + "\n" + first},
      {"bytes from index, recovered error", fromIndex, 28, true,
       length24 + count3 +
           "                  Defect list format: bytes from index (4), returned with RECOVERED "
           "ERROR\n"},
      {"bytes from index", fromIndex, 28, false,
       length24 + count3 + "                  Defect list format: bytes from index (4)\n"},
      {"short block", shortBlock, 28, false,
       length24 + "             Number of bad sector(s): 6\n" +
           "                  Defect list format: short block (0)\n"},
      {"vendor specific", vendor, 28, false,
       length24 + "                  Defect list format: vendor specific (6)\n"},
      {"nothing sent", list, 0, false,
       "\n       Defect list length (in Bytes): 0\n"
       "                  Defect list format: not returned\n"},
      {"nothing sent, recovered error", list, 1, true,
       "\n       Defect list length (in Bytes): 0\n"
       "                  Defect list format: not returned, returned with RECOVERED ERROR\n"},
  };
  for (const DefectReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DefectListReport(DefectListKind::Grown, {Padded(c.reply, 65535), c.received},
                               c.recoveredError),
              kGrownHeader + c.lines);
  }
}

TEST(ModePageDecoder, ReportsOnlyThePagesOfTheReport) {
  const Bytes reply = testsupport::ModeSense6Reply(testsupport::ModePage(0x06, Bytes(10, 0xFF)));
  for (std::uint8_t code : {0x00, 0x06, 0x0D, 0x3F}) {
    EXPECT_EQ(ModePageReport(code, {reply, static_cast<std::uint32_t>(reply.size())}), "")
        << int{code};
  }
  EXPECT_NE(ModePageReport(0x08, {reply, static_cast<std::uint32_t>(reply.size())}), "");
  // Nothing received: there is no page to report.
  EXPECT_EQ(ModePageReport(0x08, {reply, 0}), "");
}

// The caching page (length 10, write cache on, prefetch ceiling 0x1234) behind
// `descriptors` block descriptors.
Bytes CachingReply(std::size_t descriptors) {
  Bytes reply = {0, 0, 0, static_cast<std::uint8_t>(8 * descriptors)};
  reply.insert(reply.end(), 8 * descriptors, 0xDD);
  const Bytes page = testsupport::ModePage(0x08, {0x04, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34});
  reply.insert(reply.end(), page.begin(), page.end());
  reply[0] = static_cast<std::uint8_t>(reply.size() - 1);
  return reply;
}

const std::string kCachingPage =
    "\n\n                             Caching page (0x08)\n\n"
    "          Valid data size (in Bytes): 10\n"
    "                 Write-cache enabled: Yes\n"
    "       Multiplication factor enabled: No\n"
    "                 Read-cache disabled: No\n"
    "      Demand read retention priority: 0\n"
    "     Demand write retention priority: 0\n"
    "Disable prefetch transfer (in Bytes): 0x0000\n"
    "         Minimum prefetch (in Bytes): 0x0000\n"
    "         Maximum prefetch (in Bytes): 0x0000\n"
    " Maximum prefetch ceiling (in Bytes): 0x1234\n";

TEST(ModePageDecoder, ThePageFollowsTheBlockDescriptorsTheHeaderCounts) {
  for (std::size_t descriptors : {0u, 1u, 2u, 20u}) {
    SCOPED_TRACE(descriptors);
    const Bytes reply = CachingReply(descriptors);
    const Bytes buffer = Padded(reply, 192);
    const DeviceReply received{buffer, static_cast<std::uint32_t>(reply.size())};
    EXPECT_EQ(ModePageReport(0x08, received), kCachingPage);
    EXPECT_EQ(ModePageBytes(received).size(), 12u);
    EXPECT_EQ(ModePageFault(0x08, received), "");
  }
}

struct OutsideCase {
  const char* name;
  Bytes reply;
  std::uint32_t received;
  std::string fault;
};

TEST(ModePageDecoder, AHeaderPointingOutsideTheReplyPrintsNoPage) {
  Bytes pastTheEnd = CachingReply(0);
  pastTheEnd[3] = 200;  // the page would start at byte 204 of 192
  Bytes intoTheTail = CachingReply(1);
  intoTheTail[3] = 24;  // code and length bytes at 28 and 29: after the 24 bytes sent
  const OutsideCase cases[] = {
      {"past the buffer", pastTheEnd, 192,
       "\nMode page 0x08 left out: its header puts the page at byte 204 of a reply of 192 "
       "bytes\n"},
      {"past the bytes received", intoTheTail, 24,
       "\nMode page 0x08 left out: its header puts the page at byte 28 of a reply of 24 "
       "bytes\n"},
      {"length byte not received", CachingReply(1), 13,
       "\nMode page 0x08 left out: its header puts the page at byte 12 of a reply of 13 "
       "bytes\n"},
      {"nothing received", CachingReply(1), 0,
       "\nMode page 0x08 left out: its header puts the page at byte 4 of a reply of 0 bytes\n"},
  };
  for (const OutsideCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes buffer = Padded(c.reply, 192);
    const DeviceReply reply{buffer, c.received};
    EXPECT_EQ(ModePageReport(0x08, reply), "");
    EXPECT_TRUE(ModePageBytes(reply).empty());
    EXPECT_EQ(ModePageFault(0x08, reply), c.fault);
  }
}

TEST(ModePageDecoder, PageBytesEndWithTheBytesReceived) {
  // Page length 10 but only 6 page bytes sent; the buffer holds stale 0xEE past them.
  Bytes buffer = CachingReply(0);
  buffer.resize(4 + 6);
  buffer.resize(192, 0xEE);
  const DeviceReply reply{buffer, 10};
  EXPECT_EQ(ModePageBytes(reply).size(), 6u);
  const std::string out = ModePageReport(0x08, reply);
  EXPECT_NE(out.find(" Maximum prefetch ceiling (in Bytes): 0x0000\n"), std::string::npos) << out;
}

TEST(ModePageDecoder, ShortRepliesReadAsTheZeroedBuffer) {
  const std::uint8_t codes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
  Bytes body(30);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::uint8_t code : codes) {
    const Bytes full = testsupport::ModeSense6Reply(testsupport::ModePage(code, body));
    for (std::size_t length = 0; length <= full.size(); ++length) {
      const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
      const auto received = static_cast<std::uint32_t>(length);
      EXPECT_EQ(ModePageReport(code, {cut, received}),
                ModePageReport(code, {Padded(cut, 192), received}))
          << "page " << int{code} << ", " << length << " bytes";
    }
  }
}

}  // namespace
}  // namespace reports
