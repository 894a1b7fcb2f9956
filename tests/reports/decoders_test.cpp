// The reports' decoders on their own: a reply shorter than the buffer a run
// offers reads as that buffer would, zero past the bytes received, and no
// byte outside the reply is touched (each reply here is a heap block of
// exactly its size).
#include <algorithm>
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

// READ CAPACITY(16) data begins with an 8-byte last logical block address and a 4-byte block
// length. So 11 received bytes leave the length incomplete and decode to no value, while 12 are
// enough. The last block 2^35 - 1 only comes back whole if all 64 address bits are kept.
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
  // Every prefix length from 0 up to the whole reply is tried, including lengths too short for
  // either field. Each cut is a heap block of exactly that size, so a read past it would leave the
  // block rather than land on padding.
  for (std::size_t length = 0; length <= full16.size(); ++length) {
    SCOPED_TRACE(length);
    if (length <= full10.size()) {
      // The 10-byte command's reply is cut only up to its own size, always claims a buffer of 8
      // bytes, and is compared with the same bytes zero-padded to 8.
      const Bytes cut(full10.begin(), full10.begin() + static_cast<std::ptrdiff_t>(length));
      EXPECT_EQ(CapacityReport(DecodeReadCapacity10({cut, 8})),
                CapacityReport(DecodeReadCapacity10({Padded(cut, 8), 8})));
    }
    const Bytes cut(full16.begin(), full16.begin() + static_cast<std::ptrdiff_t>(length));
    // The received count stays 32 whatever the length of `cut`, so the count alone does not limit
    // the reads. Because 32 claimed bytes meet the 12-byte minimum, both calls give a value.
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
  // Megabytes are (lastBlock + 1) × blockLength / 2^20, printed with one decimal. 131072 × 512 =
  // 2^26 bytes gives 64.0; 2000 × 2048 = 4096000 bytes is 3.906 and prints 3.9; one 512-byte block
  // prints 0.0. For ~0ull the count 2^64 is kept, so 2^64 × 512 / 2^20 = 2^53. A zero block length
  // gives 0.0.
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
    // The capacity line and the maximum logical block line are searched for as one string. They
    // must therefore stay adjacent, in this order, with labels right-aligned to the widths shown.
    EXPECT_NE(report.find("\n                Capacity (in MBytes): " + std::string(c.megabytes) +
                          "\n               Maximum logical block: " + std::to_string(c.lastBlock) +
                          "\n"),
              std::string::npos)
        << report;
  }
}

// With the last block marked unknown, the report drops the megabytes and maximum logical block
// lines. Instead it prints a lower bound of 2^32 blocks times the block length: 2^32 × 512 = 2^41
// bytes, 2 TiB.
TEST(CapacityDecoder, AnUnknownLastBlockIsNotPrinted) {
  // READ CAPACITY(10) said 0xFFFFFFFF and (16) told nothing.
  EXPECT_EQ(CapacityReport({0xFFFFFFFFu, 512, false}),
            "\n                    Bytes per sector: 512\n"
            "                            Capacity: 2 TiB or more, could not be read exactly\n");
  // Same bound with 4096-byte blocks: 2^32 × 4096 = 2^44 bytes, 16 TiB.
  EXPECT_EQ(CapacityReport({0xFFFFFFFFu, 4096, false}),
            "\n                    Bytes per sector: 4096\n"
            "                            Capacity: 16 TiB or more, could not be read exactly\n");
}

TEST(DefectListDecoder, ADescriptorCutByTheBufferIsNotPrinted) {
  // A list of three descriptors in a buffer that ends inside the second.
  Bytes reply = {0x00, 0x0D, 0x00, 24, 0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x07};
  // Header 00 0D 00 24 claims 24 bytes, three 8-byte descriptors. The first is cylinder 0x000102 =
  // 258, head 3, sector 7, and these three extra bytes start the second. So 15 received bytes hold
  // one whole descriptor: the count line still prints 24 / 8 = 3, but the cut second descriptor is
  // left out.
  reply.insert(reply.end(), {0x00, 0x00, 0x09});
  EXPECT_EQ(DefectListReport(DefectListKind::Grown, {reply, 15}, false),
            "\n\n                  Grown defect list (User defects)\n"
            "\n       Defect list length (in Bytes): 24\n"
            "             Number of bad sector(s): 3\n"
            "\n               Cylinder: 00258  Head: 03  Sector: 00007\n");
}

TEST(DefectListDecoder, RepliesShorterThanTheirHeaderReadAsZero) {
  // Each reply stops inside the 4-byte header: empty, only byte 0, and one without the low length
  // byte. With exactly its size counted as received, each must read like the same bytes
  // zero-padded to 4, so the missing bytes count as zero.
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
  // Bytes the drive reports as transferred; it may be less than the reply, more than the
  // 65535-byte buffer, or end inside a descriptor.
  std::uint32_t received;
  // RECOVERED ERROR only changes the format line, and only when the format is not the one asked
  // for or was not received.
  bool recoveredError;
  std::string lines;  // what follows the title
};

// The descriptors are cylinder 258 head 3 sector 256, cylinder 7 head 0 sector 12, and cylinder 9
// head 1 sector 2. With the 4-byte header the whole list is 28 bytes.
TEST(DefectListDecoder, OnlyReceivedPhysicalSectorListsAreDecoded) {
  // Header (format byte, list length 24), then three descriptors.
  const Bytes list = {0x00, 0x0D, 0x00, 24, 0, 1,    2, 3, 0, 0, 1, 0, 0, 0,
                      7,    0,    0,    0,  0, 0x0C, 0, 0, 9, 1, 0, 0, 0, 2};
  Bytes fromIndex = list;
  // The format is the low three bits of header byte 1: 0x0D gives 5 (physical sector), 0x0C gives
  // 4, 0x08 gives 0 and 0x0E gives 6.
  fromIndex[1] = 0x0C;  // format 4
  Bytes shortBlock = list;
  // Short-block descriptors are 4 bytes, so the same 24-byte length counts 24 / 4 = 6 bad sectors,
  // yet no descriptor line is printed.
  shortBlock[1] = 0x08;  // format 0: 4-byte descriptors
  Bytes vendor = list;
  // Format 6 has no descriptor size, so its report has no count line at all.
  vendor[1] = 0x0E;
  const std::string length24 = "\n       Defect list length (in Bytes): 24\n";
  const std::string count3 = "             Number of bad sector(s): 3\n";
  const std::string first = "               Cylinder: 00258  Head: 03  Sector: 00256\n";
  const std::string second = "               Cylinder: 00007  Head: 00  Sector: 00012\n";
  const std::string third = "               Cylinder: 00009  Head: 01  Sector: 00002\n";
  // Received counts traced through the 28 bytes: 12 is the header plus one descriptor, and 27 cuts
  // the third. 4 is the header alone, so only a blank line follows the count. 100000 is capped by
  // the 65535-byte buffer. With 0 or 1, header byte 1 is unreceived, so the length reads 0 and the
  // format is shown as not returned.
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
    // Every reply is padded to the 65535 bytes a run offers, so bytes past `received` are zero and
    // only the count limits what is decoded.
    EXPECT_EQ(DefectListReport(DefectListKind::Grown, {Padded(c.reply, 65535), c.received},
                               c.recoveredError),
              kGrownHeader + c.lines);
  }
}

TEST(ModePageDecoder, ReportsOnlyThePagesOfTheReport) {
  const Bytes reply = testsupport::ModeSense6Reply(testsupport::ModePage(0x06, Bytes(10, 0xFF)));
  // Codes with no page layout in the report print nothing, 0x06 included, although the reply was
  // built with ModePage(0x06, ...).
  for (std::uint8_t code : {0x00, 0x06, 0x0D, 0x3F}) {
    EXPECT_EQ(ModePageReport(code, {reply, static_cast<std::uint32_t>(reply.size())}), "")
        << int{code};
  }
  // The code passed in chooses the layout: 0x08 gives a report from this same reply.
  EXPECT_NE(ModePageReport(0x08, {reply, static_cast<std::uint32_t>(reply.size())}), "");
  // Nothing received: there is no page to report.
  EXPECT_EQ(ModePageReport(0x08, {reply, 0}), "");
}

// The caching page (length 10, write cache on, prefetch ceiling 0x1234) behind
// `descriptors` block descriptors.
Bytes CachingReply(std::size_t descriptors) {
  // Byte 3 of the 4-byte header is the block descriptor length, 8 bytes per descriptor. The
  // descriptors are filled with 0xDD, so any descriptor byte read as page data would show. The
  // counts used here reach at most 20 × 8 = 160, which fits the byte.
  Bytes reply = {0, 0, 0, static_cast<std::uint8_t>(8 * descriptors)};
  reply.insert(reply.end(), 8 * descriptors, 0xDD);
  // Body byte 0 is 0x04, the write cache flag, and bytes 8 and 9 are the prefetch ceiling 0x1234;
  // every other field stays zero.
  const Bytes page = testsupport::ModePage(0x08, {0x04, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34});
  reply.insert(reply.end(), page.begin(), page.end());
  // Byte 0 counts the bytes after itself, so it can only be set once the page is appended: 4 + 8 ×
  // descriptors + 12 - 1.
  reply[0] = static_cast<std::uint8_t>(reply.size() - 1);
  return reply;
}

// Valid data size is the page length byte, 10, not the 12 bytes that include code and length.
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
  // The page starts at 4 + byte 3, so with 0, 1, 2 and 20 descriptors it sits at 4, 12, 20 and
  // 164, and must decode the same each time.
  for (std::size_t descriptors : {0u, 1u, 2u, 20u}) {
    SCOPED_TRACE(descriptors);
    const Bytes reply = CachingReply(descriptors);
    const Bytes buffer = Padded(reply, 192);
    const DeviceReply received{buffer, static_cast<std::uint32_t>(reply.size())};
    EXPECT_EQ(ModePageReport(0x08, received), kCachingPage);
    // The page bytes are the code byte, the length byte and the 10 body bytes: 12.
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
  // 4 + 200 puts the page at byte 204, past the whole 192-byte buffer.
  pastTheEnd[3] = 200;  // the page would start at byte 204 of 192
  Bytes intoTheTail = CachingReply(1);
  intoTheTail[3] = 24;  // code and length bytes at 28 and 29: after the 24 bytes sent
  // In the third case the page is at 4 + 8 = 12, and 13 received bytes hold its code byte but not
  // the length byte at 13. With nothing received, byte 3 reads as zero, so the page is placed at 4
  // although the buffer says 8. Each fault names the received count as the reply size.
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
    // A page left out yields no report and no page bytes; only ModePageFault tells why.
    EXPECT_EQ(ModePageReport(0x08, reply), "");
    EXPECT_TRUE(ModePageBytes(reply).empty());
    EXPECT_EQ(ModePageFault(0x08, reply), c.fault);
  }
}

TEST(ModePageDecoder, PageBytesEndWithTheBytesReceived) {
  // Page length 10 but only 6 page bytes sent; the buffer holds stale 0xEE past them.
  Bytes buffer = CachingReply(0);
  // The header, code, length and 4 body bytes remain: 10 bytes, 6 of them the page's, although its
  // length byte still says 10.
  buffer.resize(4 + 6);
  buffer.resize(192, 0xEE);
  const DeviceReply reply{buffer, 10};
  // Page bytes stop at the received count, 10 - 4 = 6, not at 2 plus the length byte.
  EXPECT_EQ(ModePageBytes(reply).size(), 6u);
  const std::string out = ModePageReport(0x08, reply);
  // Body bytes 8 and 9 were not received, so the ceiling prints 0x0000 rather than 0x1234 or the
  // stale 0xEEEE.
  EXPECT_NE(out.find(" Maximum prefetch ceiling (in Bytes): 0x0000\n"), std::string::npos) << out;
}

TEST(ModePageDecoder, ShortRepliesReadAsTheZeroedBuffer) {
  const std::uint8_t codes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
  Bytes body(30);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::uint8_t code : codes) {
    const Bytes full = testsupport::ModeSense6Reply(testsupport::ModePage(code, body));
    // Every prefix of the reply, the empty one included, must print as that prefix zero-padded to
    // 192 bytes.
    for (std::size_t length = 0; length <= full.size(); ++length) {
      const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
      const auto received = static_cast<std::uint32_t>(length);
      EXPECT_EQ(ModePageReport(code, {cut, received}),
                ModePageReport(code, {Padded(cut, 192), received}))
          << "page " << int{code} << ", " << length << " bytes";
    }
  }
}

// The labelled lines of a report (colon in column 36 or 37): label, value.
std::vector<std::pair<std::string, std::string>> LabelledLines(const std::string& report) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t at = 0;
  while (at < report.size()) {
    std::size_t end = report.find('\n', at);
    if (end == std::string::npos) end = report.size();
    const std::string line = report.substr(at, end - at);
    // After the last line `end` is the size, so `at` becomes size + 1 and the loop stops even
    // without a final newline.
    at = end + 1;
    const auto colon = line.find(": ");
    // Only lines with ': ' at index 35 or 36 count. Titles, blank lines, fault lines and
    // descriptor lines (colon at 23) are skipped.
    if (colon == 35 || colon == 36) {
      const auto label = line.find_first_not_of(' ');
      // The label runs from its first non-space up to the colon; the value is everything after ':
      // '.
      lines.emplace_back(line.substr(label, colon - label), line.substr(colon + 2));
    }
  }
  return lines;
}

// The printed value a decoded field stands for.
bool PrintedAs(const DecodedField& field, const std::string& printed) {
  switch (field.kind) {
    case DecodedField::Kind::Flag: return printed == (field.number != 0 ? "Yes" : "No");
    case DecodedField::Kind::Code: return printed == field.text;
    case DecodedField::Kind::Number:
      // A burst size of 0 prints Unlimited, so that word stands for the number 0.
      if (printed == "Unlimited") return field.number == 0;
      // A value starting with 0x is read in base 16, so 0x1234 compares as 4660. stoull throws on
      // other text, and the test framework reports that as a failure.
      return std::stoull(printed, nullptr, printed.rfind("0x", 0) == 0 ? 16 : 10) == field.number;
    // Any other kind matches no printed line.
    default: return false;
  }
}

// Each page's fields are its printed lines, one for one, in their order,
// whatever the bytes: the record holds what the report shows.
TEST(ModePageFields, OneFieldForEachPrintedLine) {
  const std::uint8_t codes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};
  // Pattern 0 is all zeros; patterns 1 to 3 give different bytes per position, so values printed
  // specially at zero are checked as well as ordinary ones.
  for (int pattern = 0; pattern < 4; ++pattern) {
    Bytes body(30);
    for (std::size_t i = 0; i < body.size(); ++i) {
      body[i] = static_cast<std::uint8_t>(pattern == 0 ? 0 : i * 37 * pattern + 11);
    }
    for (std::uint8_t code : codes) {
      SCOPED_TRACE(testing::Message() << "page " << int{code} << ", pattern " << pattern);
      const Bytes reply = testsupport::ModeSense6Reply(testsupport::ModePage(code, body));
      const DeviceReply device{reply, static_cast<std::uint32_t>(reply.size())};
      const auto lines = LabelledLines(ModePageReport(code, device));
      const std::vector<DecodedField> fields = ModePageFields(code, device);
      ASSERT_EQ(fields.size(), lines.size());
      // Without this, a report with no labelled lines and no fields would pass the size check
      // without comparing anything.
      ASSERT_FALSE(fields.empty());
      for (std::size_t i = 0; i < fields.size(); ++i) {
        EXPECT_TRUE(PrintedAs(fields[i], lines[i].second))
            << fields[i].key << " (" << lines[i].first << "): " << lines[i].second << " vs "
            << fields[i].number;
      }
    }
  }
  EXPECT_EQ(ModePageHeading(0x08), "Caching page (0x08)");
  // Page 0x06 has no heading, just as its report above is empty.
  EXPECT_EQ(ModePageHeading(0x06), "");
}

// A value's key and type do not change with the value: a burst size of 0
// prints another line ("Unlimited"), a transfer rate a text or a number.
TEST(ModePageFields, KeysAndTypesStayWhateverTheValue) {
  struct Case {
    std::uint8_t code;
    std::size_t at;  // body byte of the value
    std::uint8_t hi, lo;
    const char* key;
    DecodedField::Kind kind;
    std::uint64_t number;
    const char* text;
  };
  // Values are big-endian at body byte `at`. For page 0x02 at 8, the burst size is in 512-byte
  // units: 4 gives 2048, and 0 stays Number 0 though printed Unlimited. Page 0x05 transfer rates
  // stay Code, with text 0.25, 1 or Undefined. Page 0x0A body byte 1 holds the modifier in its
  // upper four bits, so 0x10 gives 1.
  const Case cases[] = {
      {0x02, 8, 0, 0, "maximum_burst_size_bytes", DecodedField::Kind::Number, 0, ""},
      {0x02, 8, 0, 4, "maximum_burst_size_bytes", DecodedField::Kind::Number, 2048, ""},
      {0x05, 0, 0, 250, "transfer_rate_kbits", DecodedField::Kind::Code, 250, "0.25"},
      {0x05, 0, 0x03, 0xE8, "transfer_rate_kbits", DecodedField::Kind::Code, 1000, "1"},
      {0x05, 0, 0, 7, "transfer_rate_kbits", DecodedField::Kind::Code, 7, "Undefined"},
      {0x07, 8, 0, 0, "verify_recovery_time_limit_ms", DecodedField::Kind::Number, 0, ""},
      {0x07, 8, 0x12, 0x34, "verify_recovery_time_limit_ms", DecodedField::Kind::Number, 0x1234,
       ""},
      {0x0A, 1, 0x10, 0, "queue_algorithm_modifier", DecodedField::Kind::Code, 1,
       "Unrestricted reodering"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << " " << c.number);
    // All other body bytes stay zero, so only the one written value varies.
    Bytes body(28, 0);
    body[c.at] = c.hi;
    body[c.at + 1] = c.lo;
    const Bytes reply = testsupport::ModeSense6Reply(testsupport::ModePage(c.code, body));
    const auto fields = ModePageFields(c.code, {reply, static_cast<std::uint32_t>(reply.size())});
    const auto found = std::find_if(fields.begin(), fields.end(), [&](const DecodedField& f) {
      return std::string(f.key) == c.key;
    });
    ASSERT_NE(found, fields.end());
    EXPECT_EQ(found->kind, c.kind);
    EXPECT_EQ(found->number, c.number);
    EXPECT_EQ(found->text, c.text);
  }
}

TEST(DefectListFields, DecodedAsPrinted) {
  using Kind = DecodedField::Kind;
  struct Case {
    const char* name;
    Bytes reply;
    bool recovered;
    Kind countKind;
    std::uint64_t count;
    Kind formatKind;
    std::uint64_t format;
    std::size_t defects;
  };
  // Format byte 0x1D gives 5, 0x18 gives 0 and 0x1E gives 6; lengths 16 and 12 give 16 / 8 = 2 and
  // 12 / 4 = 3. With only the header received, the count still comes from the length, though no
  // descriptor is decoded. A reply of only byte 0 leaves both count and format None.
  const Case cases[] = {
      {"physical sector, two descriptors",
       {0, 0x1D, 0, 16, 0, 0, 1, 2, 0, 0, 0, 3, 0, 0, 2, 4, 0, 0, 0, 5},
       false,
       Kind::Number,
       2,
       Kind::Code,
       5,
       2},
      {"physical sector with RECOVERED ERROR",
       {0, 0x1D, 0, 16},
       true,
       Kind::Number,
       2,
       Kind::Code,
       5,
       0},
      {"short block format", {0, 0x18, 0, 12}, false, Kind::Number, 3, Kind::Code, 0, 0},
      {"vendor specific format", {0, 0x1E, 0, 12}, false, Kind::None, 0, Kind::Code, 6, 0},
      {"format byte not sent", {0}, false, Kind::None, 0, Kind::None, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DefectListFacts facts =
        DecodeDefectList({c.reply, static_cast<std::uint32_t>(c.reply.size())}, c.recovered);
    const auto fields = DefectListFields(DefectListKind::Grown, facts);
    // The five fields are: the title; at index 2, the bad sector count; at 3, the format; at 4,
    // the RECOVERED ERROR flag as 1 or 0.
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_EQ(std::string(fields[0].key), "title");
    EXPECT_EQ(fields[0].text, "Grown defect list (User defects)");
    EXPECT_EQ(std::string(fields[2].key), "bad_sectors");
    EXPECT_EQ(fields[2].kind, c.countKind);
    if (c.countKind == Kind::Number) {
      EXPECT_EQ(fields[2].number, c.count);
    }
    EXPECT_EQ(fields[3].kind, c.formatKind);
    if (c.formatKind == Kind::Code) {
      EXPECT_EQ(fields[3].number, c.format);
    }
    EXPECT_EQ(fields[4].number, c.recovered ? 1u : 0u);
    EXPECT_EQ(facts.defects.size(), c.defects);
    // The printed count is the recorded one.
    const std::string report = DefectListReport(DefectListKind::Grown, facts);
    const auto lines = LabelledLines(report);
    const bool printedCount = std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
      return line.first == "Number of bad sector(s)" && line.second == std::to_string(c.count);
    });
    // The count line is printed exactly when the count field is a Number, and then with the same
    // value.
    EXPECT_EQ(printedCount, c.countKind == Kind::Number) << report;
  }
  const DefectListFacts facts =
      DecodeDefectList({Bytes{0, 0x1D, 0, 8, 0x01, 0x02, 0x03, 0x04, 0x80, 0, 0, 1}, 12}, false);
  // One descriptor: the cylinder comes from the 3 bytes 01 02 03, the head is 04, and the sector
  // 80 00 00 01 reads unsigned as 0x80000001.
  ASSERT_EQ(facts.defects.size(), 1u);
  EXPECT_EQ(facts.defects[0].cylinder, 0x010203u);
  EXPECT_EQ(facts.defects[0].head, 4);
  EXPECT_EQ(facts.defects[0].sector, 0x80000001u);
}

}  // namespace
}  // namespace reports
