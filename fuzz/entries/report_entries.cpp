// The reports of device replies: capacity (with the adapter's capabilities and
// inquiry data ahead of it), the defect lists and the mode pages. The input's
// first byte holds the settings; the rest is read reply by reply.
#include <cstring>

#include "fuzz_entries.h"
#include "kelvarin.h"
#include "run_state.h"
#include "scripted_device.h"

namespace fuzzentry {
namespace {

constexpr std::uint8_t kTestUnitReady = 0x00;
constexpr std::uint8_t kReadCapacity10 = 0x25;
constexpr std::uint8_t kServiceActionIn16 = 0x9E;
constexpr std::uint8_t kReadDefectData10 = 0x37;
constexpr std::uint8_t kModeSense6 = 0x1A;

}  // namespace

int Capacity(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t settings = input.Byte();
  ScriptedDevice device(input, {kReadCapacity10, kServiceActionIn16});
  if (!device.opened()) return 0;
  DebugOutput = settings & 1;

  IO_SCSI_CAPABILITIES caps{};
  const auto capsBytes = input.Bytes(sizeof caps);
  if (!capsBytes.empty()) std::memcpy(&caps, capsBytes.data(), capsBytes.size());
  device.script().SetCapabilities(caps);
  // A unit that is not ready ends the process; the unit here always is, but
  // its call may still fail in transport.
  device.script().OnCall(testsupport::CdbMatch{kTestUnitReady, {}, {}},
                         [&input](const testsupport::ScsiCall&) {
                           testsupport::ScsiReply reply = ReadReply(input);
                           reply.status = 0;
                           return reply;
                         });
  platform::ScsiAddress address;
  address.pathId = input.Byte() & 3;
  address.targetId = input.Byte() & 7;
  address.lun = input.Byte() & 3;
  device.script().SetAddress(address);
  device.script().SetInquiryData(input.Bytes(input.U16()));

  ShowAdapterAndDevice();
  return 0;
}

int DefectList(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t settings = input.Byte();
  ScriptedDevice device(input, {kReadDefectData10}, kReadDefectData10);
  if (!device.opened()) return 0;
  DebugOutput = settings & 1;
  ShowDefectList = 1;
  ShowDefectLists();
  return 0;
}

int ModePages(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t settings = input.Byte();
  ScriptedDevice device(input, {kModeSense6});
  if (!device.opened()) return 0;
  DebugOutput = settings & 1;
  ShowModePages();
  return 0;
}

}  // namespace fuzzentry
