// What the iSCSI backend makes of libiscsi's results: task outcomes as the
// SG_IO backend returns them, login and connect failures as errno values,
// the negotiated burst from the login log, the adapter capabilities of a
// session, and the commands that may be sent at all.
#include <gtest/gtest.h>
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "iscsi_target.h"

namespace {

using platform::iscsi::MapTaskResult;
using platform::iscsi::TaskOutcome;

// A CHECK CONDITION's response data: the sense length, then fixed-format sense.
std::vector<std::uint8_t> SenseResponse(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq,
                                        std::uint16_t claimedLength = 18, std::size_t bytes = 18) {
  // Two bytes hold the claimed sense length, big-endian, followed by bytes of data. The claim may
  // differ from the bytes present. When at least 14 bytes exist, they form fixed-format sense:
  // response code 0x70, key in sense byte 2, additional length 10, and ASC/ASCQ in sense bytes
  // 12..13.
  std::vector<std::uint8_t> response(2 + bytes, 0);
  response[0] = static_cast<std::uint8_t>(claimedLength >> 8);
  response[1] = static_cast<std::uint8_t>(claimedLength);
  if (bytes >= 14) {
    response[2] = 0x70;
    response[4] = key;
    response[9] = 10;
    response[14] = asc;
    response[15] = ascq;
  }
  return response;
}

// The fields from status through response are fed to MapTaskResult. The fields from transportError
// onward are what it must return.
struct Outcome {
  const char* name;
  int status;
  int residualStatus;
  std::uint64_t residual;
  std::uint32_t expected;
  std::vector<std::uint8_t> response;
  int transportError;
  std::uint8_t scsiStatus;
  std::uint32_t transferred;
  std::uint8_t senseLength;
  int senseKey;  // -1: not checked
};

void PrintTo(const Outcome& c, std::ostream* os) { *os << c.name; }

std::vector<Outcome> Outcomes() {
  // This builds descriptor-format sense: claimed length 8, code 0x72, and sense key 1 in the low
  // nibble of sense byte 1.
  std::vector<std::uint8_t> descriptorRecovered(2 + 8, 0);
  descriptorRecovered[1] = 8;
  descriptorRecovered[2] = 0x72;
  descriptorRecovered[3] = 0x01;
  // Worked cases: an underflow of 30 on 96 gives 66. A residual of 5000 on 4096 gives 0, not a
  // negative count. An overflow is capped at the 2048 expected. A recovered error keeps its 512
  // bytes. Sense claiming 200 but holding 18 gives 18. Sense of 40 gives 32. A 1-byte response
  // gives no sense.
  return {
      {"GoodFull", SCSI_STATUS_GOOD, SCSI_RESIDUAL_NO_RESIDUAL, 0, 4096, {}, 0, 0, 4096, 0, -1},
      // tgtd answering an INQUIRY of 96 bytes with its 66.
      {"GoodUnderflow", SCSI_STATUS_GOOD, SCSI_RESIDUAL_UNDERFLOW, 30, 96, {}, 0, 0, 66, 0, -1},
      {"UnderflowBeyondTheBuffer",
       SCSI_STATUS_GOOD,
       SCSI_RESIDUAL_UNDERFLOW,
       5000,
       4096,
       {},
       0,
       0,
       0,
       0,
       -1},
      // More data than room: the room is filled.
      {"GoodOverflow", SCSI_STATUS_GOOD, SCSI_RESIDUAL_OVERFLOW, 6144, 2048, {}, 0, 0, 2048, 0, -1},
      // tgtd refusing a READ(16) past the end: LBA OUT OF RANGE, nothing moved.
      {"CheckConditionWithResidual", SCSI_STATUS_CHECK_CONDITION, SCSI_RESIDUAL_UNDERFLOW, 1024,
       1024, SenseResponse(0x05, 0x21, 0x00), 0, 2, 0, 18, 0x05},
      // tgtd refusing READ DEFECT DATA: no residual given, so nothing is vouched for.
      {"CheckConditionWithoutResidual", SCSI_STATUS_CHECK_CONDITION, SCSI_RESIDUAL_NO_RESIDUAL, 0,
       65535, SenseResponse(0x05, 0x20, 0x00), 0, 2, 0, 18, 0x05},
      {"RecoveredErrorKeepsTheData", SCSI_STATUS_CHECK_CONDITION, SCSI_RESIDUAL_NO_RESIDUAL, 0, 512,
       SenseResponse(0x01, 0x17, 0x01), 0, 2, 512, 18, 0x01},
      {"RecoveredErrorDescriptorFormat", SCSI_STATUS_CHECK_CONDITION, SCSI_RESIDUAL_NO_RESIDUAL, 0,
       512, descriptorRecovered, 0, 2, 512, 8, 0x01},
      {"SenseLongerThanItsBytes", SCSI_STATUS_CHECK_CONDITION, SCSI_RESIDUAL_NO_RESIDUAL, 0, 0,
       SenseResponse(0x03, 0x11, 0x00, 200, 18), 0, 2, 0, 18, 0x03},
      {"SenseLongerThanTheRecord", SCSI_STATUS_CHECK_CONDITION, SCSI_RESIDUAL_NO_RESIDUAL, 0, 0,
       SenseResponse(0x03, 0x11, 0x00, 40, 40), 0, 2, 0, 32, 0x03},
      {"SenseShorterThanClaimed", SCSI_STATUS_CHECK_CONDITION, SCSI_RESIDUAL_NO_RESIDUAL, 0, 0,
       SenseResponse(0x03, 0x11, 0x00, 5, 18), 0, 2, 0, 5, -1},
      {"NoSenseLengthWord",
       SCSI_STATUS_CHECK_CONDITION,
       SCSI_RESIDUAL_NO_RESIDUAL,
       0,
       0,
       {0x00},
       0,
       2,
       0,
       0,
       -1},
      {"Busy", SCSI_STATUS_BUSY, SCSI_RESIDUAL_NO_RESIDUAL, 0, 512, {}, 0, 8, 0, 0, -1},
      {"Cancelled", SCSI_STATUS_CANCELLED, 0, 0, 512, {}, ECONNRESET, 0, 0, 0, -1},
      {"TimedOut", SCSI_STATUS_TIMEOUT, 0, 0, 512, {}, ETIMEDOUT, 0, 0, 0, -1},
      {"Error", SCSI_STATUS_ERROR, 0, 0, 512, {}, EIO, 0, 0, 0, -1},
      {"Redirect", SCSI_STATUS_REDIRECT, 0, 0, 512, {}, EIO, 0, 0, 0, -1},
      {"Negative", -1, 0, 0, 512, {}, EIO, 0, 0, 0, -1},
  };
}

class TaskOutcomes : public testing::TestWithParam<Outcome> {};

TEST_P(TaskOutcomes, MapAsTheSgBackendDoes) {
  const Outcome& c = GetParam();
  TaskOutcome outcome;
  outcome.status = c.status;
  outcome.residualStatus = c.residualStatus;
  outcome.residual = c.residual;
  outcome.expected = c.expected;
  outcome.response = c.response;
  const auto result = MapTaskResult(outcome);
  EXPECT_EQ(result.transportError, c.transportError);
  // With a transport error, the other result fields carry no meaning and are not compared.
  if (c.transportError != 0) return;
  EXPECT_EQ(result.status, c.scsiStatus);
  EXPECT_EQ(result.transferred, c.transferred);
  // After this, the loop checks that each delivered sense byte equals the response byte two places
  // further on, past the length word.
  EXPECT_EQ(result.senseLength, c.senseLength);
  if (c.senseKey >= 0) {
    // Descriptor sense (0x72) keeps its key in byte 1. Fixed sense keeps it in byte 2.
    const int key = result.sense[0] == 0x72 ? result.sense[1] & 0x0F : result.sense[2] & 0x0F;
    EXPECT_EQ(key, c.senseKey);
  }
  // Every sense byte delivered is one of the response's.
  for (std::size_t i = 0; i < result.senseLength; ++i)
    EXPECT_EQ(result.sense[i], c.response[2 + i]);
}

INSTANTIATE_TEST_SUITE_P(Results, TaskOutcomes, testing::ValuesIn(Outcomes()),
                         [](const testing::TestParamInfo<Outcome>& info) {
                           return std::string(info.param.name);
                         });

struct ErrorText {
  const char* name;
  const char* text;
  int error;
};

void PrintTo(const ErrorText& c, std::ostream* os) { *os << c.name; }

// The number in parentheses decides the result. Login status 513 is 0x0201, class 2, so it maps to
// EACCES. 257 (class 1) maps to EHOSTUNREACH, and 768 (class 3) to EIO. A missing, oversized or
// unknown-class number maps to EPROTO. For connect failures, errno 111, 113 and 101 pass through,
// while 0 and 5000 fall back to EIO.
const ErrorText kErrorTexts[] = {
    {"WrongSecret", "Failed to log in to target. Status: Authentication failure(513)", EACCES},
    {"NotAuthorized", "Failed to log in to target. Status: Authorization failure(514)", EACCES},
    {"NoSuchTarget", "Failed to log in to target. Status: Target not found(515)", ENXIO},
    {"Busy", "Failed to log in to target. Status: Too many connections(518)", EBUSY},
    {"Unavailable", "Failed to log in to target. Status: Service unavailable(769)", EAGAIN},
    {"OtherInitiatorError", "Failed to log in to target. Status: Missing parameter(519)", EPROTO},
    {"Moved", "Failed to log in to target. Status: Target moved temporarily(257)", EHOSTUNREACH},
    {"OtherTargetError", "Failed to log in to target. Status: Target error(768)", EIO},
    {"UnknownClass", "Failed to log in to target. Status: Unknown login error(1024)", EPROTO},
    {"NoStatus", "Failed to log in to target. Status: ()", EPROTO},
    {"HugeStatus", "Failed to log in to target. Status: x(99999999999)", EPROTO},
    {"Refused",
     "Failed to connect to iSCSI socket. iscsi_service: socket error Connection refused(111) while "
     "connecting.",
     ECONNREFUSED},
    {"NoRoute", "iscsi_service: socket error No route to host(113).", EHOSTUNREACH},
    {"ConnectFailed", "Connect failed with errno : Network is unreachable(101)", ENETUNREACH},
    {"ZeroErrno", "iscsi_service: socket error Success(0).", EIO},
    {"NoErrnoNumber", "iscsi_service: socket error Unknown(5000).", EIO},
    {"UnknownHost", "Invalid target:nohost.invalid  getaddrinfo failed", EHOSTUNREACH},
    {"Empty", "", EIO},
    {"Other", "iscsi_service_reconnect_if_loggedin. Can not reconnect right now.", EIO},
};

class OpenErrors : public testing::TestWithParam<ErrorText> {};

TEST_P(OpenErrors, FromLibiscsisText) {
  EXPECT_EQ(platform::iscsi::OpenErrorFromText(GetParam().text), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Texts, OpenErrors, testing::ValuesIn(kErrorTexts),
                         [](const testing::TestParamInfo<ErrorText>& info) {
                           return std::string(info.param.name);
                         });

TEST(LoginReply, GivesTheNegotiatedValueOfItsKey) {
  using platform::iscsi::LoginReplyValue;
  // Text after the digits is accepted when a space separates it, as with the bracketed name here.
  EXPECT_EQ(LoginReplyValue("TargetLoginReply: MaxBurstLength=262144 [iqn.2024-01.t:d]",
                            "MaxBurstLength"),
            262144u);
  EXPECT_EQ(LoginReplyValue("TargetLoginReply: MaxBurstLength=65536", "MaxBurstLength"), 65536u);
  // Each of these must be rejected: a longer key, another key, an empty or non-numeric value,
  // digits followed by a letter, anything above 32 bits (4294967296 is 2^32), a missing prefix, or
  // a missing '='.
  for (const char* other : {
           "TargetLoginReply: MaxBurstLengthX=1",
           "TargetLoginReply: FirstBurstLength=65536",
           "TargetLoginReply: MaxBurstLength=",
           "TargetLoginReply: MaxBurstLength=abc",
           "TargetLoginReply: MaxBurstLength=12x",
           "TargetLoginReply: MaxBurstLength=99999999999",
           "TargetLoginReply: MaxBurstLength=4294967296",
           "MaxBurstLength=1",
           "TargetLoginReply: MaxBurstLength",
           "",
       }) {
    EXPECT_FALSE(LoginReplyValue(other, "MaxBurstLength").has_value()) << other;
  }
}

TEST(SessionCapabilities, ComeFromTheBurstAndTheDataSegment) {
  using platform::iscsi::SessionCapabilities;
  // The transfer length equals the burst. Pages: 64 x 4096 = 262144, and 262144 + 512 needs no
  // 65th page.
  auto caps = SessionCapabilities(262144, 512, true);
  EXPECT_EQ(caps.MaximumTransferLength, 0x40000u);
  EXPECT_EQ(caps.MaximumPhysicalPages, 64u);  // 64 x 4096 - 512 fits in one burst
  EXPECT_EQ(caps.AlignmentMask, 0u);
  EXPECT_EQ(caps.TaggedQueuing, 1);
  caps = SessionCapabilities(65536, 512, false);
  EXPECT_EQ(caps.MaximumTransferLength, 65536u);
  // 16 x 4096 = 65536, so a 64 KiB burst gives 16 pages. false turns tagged queuing off.
  EXPECT_EQ(caps.MaximumPhysicalPages, 16u);
  EXPECT_EQ(caps.TaggedQueuing, 0);
  // A burst larger than one Data-In PDU: the PDU sets the request size.
  caps = SessionCapabilities(16777215, 512, true);
  EXPECT_EQ(caps.MaximumTransferLength, 16777215u);
  EXPECT_EQ(caps.MaximumPhysicalPages, 64u);
  caps = SessionCapabilities(262144, 4096, true);
  // With a 4096-byte segment, 65 x 4096 - 4096 = 262144, so one more page is needed.
  EXPECT_EQ(caps.MaximumPhysicalPages, 65u);  // 65 x 4096 - 4096 = one burst
}

}  // namespace
