// What the iSCSI backend takes from libiscsi: task outcomes (status,
// residual, the response data of a CHECK CONDITION), the error texts of
// failed logins, the login log lines with the negotiated burst. The input
// is a stream of records, each a kind byte and its fields; every result is
// checked against the bounds of what it came from.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_entries.h"
#include "fuzz_input.h"
#include "iscsi_target.h"
#include "target_common.h"

namespace fuzzentry {
namespace {

// The callback statuses that libiscsi gives, and any other number.
constexpr int kStatuses[] = {0x00, 0x02, 0x04,  0x08,       0x18,       0x28,
                             0x30, 0x40, 0x101, 0x0f000000, 0x0f000001, 0x0f000002};

void TaskOutcome(FuzzInput& in) {
  platform::iscsi::TaskOutcome outcome;
  const std::uint8_t pick = in.Byte();
  outcome.status = pick < std::size(kStatuses) ? kStatuses[pick] : static_cast<int>(in.U32());
  outcome.residualStatus = in.Byte() % 4;
  outcome.residual = (std::uint64_t{in.U32()} << 8) | in.Byte();
  outcome.expected = in.U32();
  const auto response = in.Bytes(in.U16() % 512);
  outcome.response = response;
  const auto result = platform::iscsi::MapTaskResult(outcome);
  if (result.transportError != 0) {
    CHECK(result.transferred == 0 && result.senseLength == 0);
    return;
  }
  CHECK(result.transferred <= outcome.expected);
  CHECK(result.senseLength <= sizeof result.sense);
  CHECK(result.senseLength == 0 || response.size() >= 2u + result.senseLength);
  CHECK(result.senseLength == 0 ||
        std::memcmp(result.sense, response.data() + 2, result.senseLength) == 0);
}

void ErrorText(FuzzInput& in) {
  const auto bytes = in.Bytes(in.Byte());
  const std::string text(bytes.begin(), bytes.end());
  const int error = platform::iscsi::OpenErrorFromText(text);
  CHECK(error > 0 && error < 4096);
}

void LoginLine(FuzzInput& in) {
  const auto bytes = in.Bytes(in.Byte());
  const std::string message(bytes.begin(), bytes.end());
  const auto value = platform::iscsi::LoginReplyValue(message, "MaxBurstLength");
  if (value) {
    CHECK(message.starts_with("TargetLoginReply: MaxBurstLength="));
    CHECK(message.find(std::to_string(*value)) != std::string::npos);
  }
}

void Capabilities(FuzzInput& in) {
  const std::uint32_t burst = in.U32();
  const std::uint32_t block = in.U32();
  const auto caps = platform::iscsi::SessionCapabilities(burst, block, (in.Byte() & 1) != 0);
  CHECK(caps.MaximumTransferLength == burst);
  if (caps.MaximumPhysicalPages != 0) {
    const std::uint64_t request = std::uint64_t{caps.MaximumPhysicalPages} * 4096 - block;
    CHECK(request > 0 && request % block == 0);
    CHECK(request <= burst && request <= platform::iscsi::kInitiatorDataSegment);
  }
}

void Command(FuzzInput& in) {
  const auto cdb = in.Bytes(in.Byte() % 17);
  if (platform::scsi::ReadOnlyCommand(cdb)) {
    // Nothing that writes or changes the unit gets through.
    for (std::uint8_t opcode : {0x0A, 0x2A, 0x8A, 0xAA, 0x2E, 0x41, 0x93, 0x42, 0x04, 0x15, 0x55,
                                0x35, 0x91, 0x1B, 0x9F}) {
      CHECK(cdb[0] != opcode);
    }
  }
}

}  // namespace

int IscsiResults(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  while (in.Remaining() > 0) {
    switch (in.Byte() % 5) {
      case 0: TaskOutcome(in); break;
      case 1: ErrorText(in); break;
      case 2: LoginLine(in); break;
      case 3: Capabilities(in); break;
      default: Command(in); break;
    }
  }
  return 0;
}

}  // namespace fuzzentry
