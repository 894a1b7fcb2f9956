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

TEST(DefectListDecoder, ADescriptorCutByTheBufferIsNotPrinted) {
  // A list of three descriptors in a buffer that ends inside the second.
  Bytes reply = {0x00, 0x0D, 0x00, 24, 0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x07};
  reply.insert(reply.end(), {0x00, 0x00, 0x09});
  EXPECT_EQ(DefectListReport(DefectListKind::Grown, {reply, 15}),
            "\n\n                  Grown defect list (User defects)\n"
            "\n       Defect list length (in Bytes): 24\n"
            "             Number of bad sector(s): 3\n"
            "\n               Cylinder: 00258  Head: 03  Sector: 00007\n"
            "             Descriptors not returned: 2\n");
}

TEST(DefectListDecoder, RepliesShorterThanTheirHeaderReadAsZero) {
  for (const Bytes& reply : {Bytes{}, Bytes{0x00}, Bytes{0x00, 0x15, 0x00}}) {
    EXPECT_EQ(DefectListReport(DefectListKind::Primary, {reply, 0}),
              DefectListReport(DefectListKind::Primary, {Padded(reply, 4), 0}));
  }
}

TEST(ModePageDecoder, ReportsOnlyThePagesOfTheReport) {
  const Bytes reply = testsupport::ModeSense6Reply(testsupport::ModePage(0x06, Bytes(10, 0xFF)));
  for (std::uint8_t code : {0x00, 0x06, 0x0D, 0x3F}) {
    EXPECT_EQ(ModePageReport(code, {reply, static_cast<std::uint32_t>(reply.size())}), "")
        << int{code};
  }
  EXPECT_NE(ModePageReport(0x08, {reply, 0}), "");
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
