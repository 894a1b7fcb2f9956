// Request records: the bytes every request carries, and the success rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kelvarin.h"
#include "run_state.h"

namespace {

std::uint32_t U32At(const void* record, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(record) + offset, sizeof v);
  return v;
}

std::uint16_t U16At(const void* record, std::size_t offset) {
  std::uint16_t v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(record) + offset, sizeof v);
  return v;
}

// The 44-byte header image every request starts with: offsets as the port
// driver reads them, written out byte by byte here.
std::vector<std::uint8_t> ExpectedHeader(std::uint8_t target, std::uint8_t lun,
                                         std::uint8_t cdbLength, std::uint32_t transfer,
                                         std::uint32_t offset20) {
  std::vector<std::uint8_t> h(44, 0);
  h[0] = 44;
  h[4] = target;
  h[5] = lun;
  h[6] = cdbLength;
  h[7] = 24;
  h[8] = 1;
  std::memcpy(&h[12], &transfer, 4);
  const std::uint32_t timeout = 200;
  std::memcpy(&h[16], &timeout, 4);
  std::memcpy(&h[20], &offset20, 4);
  const std::uint32_t senseOffset = 48;
  std::memcpy(&h[24], &senseOffset, 4);
  return h;
}

class RequestRecords : public ::testing::Test {
 protected:
  void SetUp() override { ResetRunState(); }
  void TearDown() override { ResetRunState(); }
};

TEST_F(RequestRecords, FillPassThruZeroesTheWholeRecordAndSetsTheCommonFields) {
  PassThruRequest request;
  std::memset(&request, 0xAA, sizeof request);
  FillPassThru(request, 6, 192);

  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&request);
  auto expected = ExpectedHeader(0, 0, 6, 192, 80);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 44), expected);
  for (std::size_t i = 44; i < sizeof request; ++i) {
    ASSERT_EQ(bytes[i], 0) << "byte " << i << " left from before";
  }
  EXPECT_EQ(U16At(&request, 0), 44);
  EXPECT_EQ(U32At(&request, 20), 80u);  // DataArea, counted from the record start
  EXPECT_EQ(U32At(&request, 24), 48u);  // SenseArea
}

TEST_F(RequestRecords, TargetAndLunComeFromTheGlobals) {
  TargetId = 3;
  Lun = 5;
  PassThruRequest plain;
  FillPassThru(plain, 10, 0);
  EXPECT_EQ(plain.Spt.PathId, 0);
  EXPECT_EQ(plain.Spt.TargetId, 3);
  EXPECT_EQ(plain.Spt.Lun, 5);

  std::uint8_t buffer[8];
  PassThruDirRequest direct;
  FillPassThruDir(direct, 10, 8, buffer);
  EXPECT_EQ(direct.Sptd.PathId, 0);
  EXPECT_EQ(direct.Sptd.TargetId, 3);
  EXPECT_EQ(direct.Sptd.Lun, 5);
}

TEST_F(RequestRecords, FillPassThruDirCarriesTheBufferAddressInBothPlaces) {
  alignas(16) static std::uint8_t buffer[65536];
  PassThruDirRequest request;
  std::memset(&request, 0xAA, sizeof request);
  FillPassThruDir(request, 10, 65535, buffer);

  const auto address = reinterpret_cast<std::uintptr_t>(buffer);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&request);
  auto expected = ExpectedHeader(0, 0, 10, 65535, static_cast<std::uint32_t>(address));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 44), expected);
  // Filler and sense area cleared.
  for (std::size_t i = 44; i < 80; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
  // Low half at offset 20, the full address right behind the 80-byte image.
  EXPECT_EQ(U32At(&request, 20), static_cast<std::uint32_t>(address & 0xFFFFFFFFu));
  std::uintptr_t full;
  std::memcpy(&full, bytes + 80, sizeof full);
  EXPECT_EQ(full, address);
}

TEST_F(RequestRecords, FillingAgainClearsTheCdbAndReturnedFields) {
  PassThruRequest request;
  FillPassThru(request, 6, 192);
  request.Spt.Cdb[0] = 0x1A;
  request.Spt.Cdb[2] = 0x08;
  request.Spt.ScsiStatus = 2;
  request.SenseArea[2] = 5;
  request.DataArea[100] = 0x55;
  FillPassThru(request, 6, 0);
  EXPECT_EQ(request.Spt.Cdb[0], 0);
  EXPECT_EQ(request.Spt.Cdb[2], 0);
  EXPECT_EQ(request.Spt.ScsiStatus, 0);
  EXPECT_EQ(request.SenseArea[2], 0);
  EXPECT_EQ(request.DataArea[100], 0);
  EXPECT_EQ(request.Spt.DataTransferLength, 0u);
}

struct RuleCase {
  std::uint8_t status;
  BOOL result;
  std::uint8_t senseByte2;
  bool standard;  // RequestSucceeded
  bool defect;    // DefectRequestSucceeded
};

TEST_F(RequestRecords, SuccessRules) {
  const RuleCase cases[] = {
      {0, 1, 0x00, true, true},       // GOOD and the call succeeded
      {0, 0, 0x00, false, false},     // the call failed
      {2, 1, 0x01, false, true},      // RECOVERED ERROR: the list is good
      {2, 0, 0x01, false, true},      // ... whatever the call says
      {2, 1, 0x21, false, false},     // a flag bit beside the sense key
      {2, 1, 0x05, false, false},     // ILLEGAL REQUEST
      {2, 1, 0x03, false, false},     // MEDIUM ERROR
      {2, 1, 0x00, false, false},     // no sense key
      {8, 1, 0x01, false, false},     // BUSY is not CHECK CONDITION
      {0x18, 1, 0x01, false, false},  // RESERVATION CONFLICT
  };
  for (const auto& c : cases) {
    PassThruDirRequest request;
    std::uint8_t buffer[16];
    FillPassThruDir(request, 10, 16, buffer);
    request.Sptd.ScsiStatus = c.status;
    request.SenseArea[2] = c.senseByte2;
    SCOPED_TRACE(::testing::Message() << "status " << int(c.status) << " result " << c.result
                                      << " sense byte 2 " << int(c.senseByte2));
    EXPECT_EQ(RequestSucceeded(request.Sptd, c.result), c.standard);
    EXPECT_EQ(DefectRequestSucceeded(request, c.result), c.defect);
    // The sense byte sits at offset 50 of the record.
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&request)[50], c.senseByte2);
  }
}

TEST_F(RequestRecords, StandardRuleLooksAtAnyNonZeroResult) {
  PassThruRequest request;
  FillPassThru(request, 6, 0);
  EXPECT_TRUE(RequestSucceeded(request.Spt, -1));
  EXPECT_TRUE(RequestSucceeded(request.Spt, 0x100));
}

}  // namespace
