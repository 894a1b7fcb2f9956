// The byte order of the shared SCSI fields, against bytes spelled out here.
#include "platform/scsi_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ScsiBytes, GettersReadTheirBytesInOrder) {
  // Eight distinct bytes make any swap or off-by-one offset show in the result.
  const std::uint8_t bytes[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(scsi::GetBe16(bytes), 0x0123u);
  // Starting at bytes + 1, the three bytes 23 45 67 read as 0x234567.
  EXPECT_EQ(scsi::GetBe24(bytes + 1), 0x234567u);
  EXPECT_EQ(scsi::GetBe32(bytes + 4), 0x89ABCDEFu);
  EXPECT_EQ(scsi::GetBe64(bytes), 0x0123456789ABCDEFull);
  // The little-endian read reverses the first four bytes: 01 23 45 67 gives 0x67452301.
  EXPECT_EQ(scsi::GetLe32(bytes), 0x67452301u);
}

TEST(ScsiBytes, PuttersWriteTheirWidthAndNoMore) {
  struct Case {
    const char* name;
    void (*put)(std::uint8_t*);
    Bytes expected;  // 9 bytes: the field at offset 1, guards of 0xEE around it
  };
  // Bits above a putter's width are dropped: 0xFFFF1234 written as 16 bits is only 12 34.
  const Case cases[] = {
      {"be16",
       [](std::uint8_t* p) { scsi::PutBe16(p, 0xFFFF1234u); },
       {0xEE, 0x12, 0x34, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"be24",
       [](std::uint8_t* p) { scsi::PutBe24(p, 0xFF123456u); },
       {0xEE, 0x12, 0x34, 0x56, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"be32",
       [](std::uint8_t* p) { scsi::PutBe32(p, 0x12345678u); },
       {0xEE, 0x12, 0x34, 0x56, 0x78, 0xEE, 0xEE, 0xEE, 0xEE}},
      {"be64",
       [](std::uint8_t* p) { scsi::PutBe64(p, 0x0102030405060708ull); },
       {0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
      {"le32",
       [](std::uint8_t* p) { scsi::PutLe32(p, 0x12345678u); },
       {0xEE, 0x78, 0x56, 0x34, 0x12, 0xEE, 0xEE, 0xEE, 0xEE}},
  };
  for (const Case& c : cases) {
    // The field goes at offset 1 of nine 0xEE bytes, so a write that starts early or runs too wide
    // overwrites a guard.
    Bytes out(9, 0xEE);
    c.put(out.data() + 1);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(ScsiBytes, ReplyFieldsPastTheEndReadAsZero) {
  const Bytes reply = {0x12, 0x34, 0x56};
  struct Case {
    std::size_t offset;
    std::size_t width;
    std::uint64_t expected;
  };
  // Missing bytes count as zero in their place, so offset 1 with width 4 over a three-byte reply
  // reads 34 56 00 00.
  const Case cases[] = {
      {0, 2, 0x1234},
      {0, 3, 0x123456},
      {1, 4, 0x34560000},  // the last two bytes lie past the reply
      {2, 1, 0x56},
      {3, 2, 0},
      {0, 8, 0x1234560000000000},
      {std::numeric_limits<std::size_t>::max(), 2, 0},  // an offset that would wrap
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scsi::GetBeField(reply, c.offset, c.width), c.expected)
        << "offset " << c.offset << ", width " << c.width;
  }
  // An empty reply reads as 0 for any field.
  EXPECT_EQ(scsi::GetBeField({}, 0, 4), 0u);
}

}  // namespace
