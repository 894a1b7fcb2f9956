/*
 * Builds a SCSI drive whose answers come from the fuzz input. The constructor gives the script one
 * handler per opcode and attaches a device at a fixed path, then opens ScsiPortHandMain on it. The
 * device's factory wraps each new script target in NotingTarget, which forwards every call and
 * records data buffer addresses in a list it shares with ScriptedDevice. The destructor undoes
 * these steps and frees the recorded buffers.
 */
#include "scripted_device.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <span>

#include "platform/nt.h"
#include "platform/scsi_target.h"
#include "run_state.h"

namespace fuzzentry {
namespace {

constexpr const char* kDevicePath = "/dev/kelvarin-fuzz";
constexpr int kTransportErrors[] = {EIO, EINVAL, ENXIO, ETIMEDOUT, EBUSY, ENOMEM};

// The scripted target, noting the data buffers of one command.
class NotingTarget final : public platform::ScsiTarget {
 public:
  NotingTarget(std::unique_ptr<platform::ScsiTarget> inner, std::uint8_t opcode,
               std::shared_ptr<std::vector<void*>> buffers)
      : inner_(std::move(inner)), opcode_(opcode), buffers_(std::move(buffers)) {}

  platform::ScsiCommandResult Execute(std::span<const std::uint8_t> cdb,
                                      std::span<std::uint8_t> data,
                                      std::uint32_t timeoutMs) override {
    // Opcode 0 records nothing, and only CDB byte 0 is matched. An address already in the list is
    // skipped, so the destructor frees each block once.
    if (opcode_ != 0 && !cdb.empty() && cdb[0] == opcode_ && data.data() != nullptr &&
        std::find(buffers_->begin(), buffers_->end(), data.data()) == buffers_->end()) {
      buffers_->push_back(data.data());
    }
    return inner_->Execute(cdb, data, timeoutMs);
  }
  int Capabilities(IO_SCSI_CAPABILITIES& caps) override { return inner_->Capabilities(caps); }
  int InquiryData(std::span<std::uint8_t> out, std::uint32_t& bytesReturned) override {
    return inner_->InquiryData(out, bytesReturned);
  }
  int Address(platform::ScsiAddress& address) override { return inner_->Address(address); }
  int Geometry(DISK_GEOMETRY& geometry) override { return inner_->Geometry(geometry); }

 private:
  std::unique_ptr<platform::ScsiTarget> inner_;
  std::uint8_t opcode_;
  std::shared_ptr<std::vector<void*>> buffers_;
};

}  // namespace

testsupport::ScsiReply ReadReply(FuzzInput& input) {
  testsupport::ScsiReply reply;
  // Fields are read from the input in a fixed order: control, the status or errno byte, the sense
  // count and bytes, the sense length, the transferred count, then the data length and data. For
  // example, control 0x05 gives status 2, and a following count byte of 40 gives 40 % 33 = 7 sense
  // bytes.
  const std::uint8_t control = input.Byte();
  switch (control & 3) {
    case 0: break;
    case 1: reply.status = 2; break;
    case 2: reply.status = input.Byte(); break;
    case 3:
      // The byte picks one of the six errno values cyclically; for example, 7 % 6 = 1 selects
      // EINVAL.
      reply.transportError =
          kTransportErrors[input.Byte() % (sizeof kTransportErrors / sizeof kTransportErrors[0])];
      break;
  }
  if (control & 4) reply.sense = input.Bytes(input.Byte() % 33);
  if (control & 8) reply.senseLength = input.Byte();
  if (control & 16) reply.transferred = input.U32();
  reply.data = input.Bytes(input.U16());
  return reply;
}

ScriptedDevice::ScriptedDevice(FuzzInput& input, std::initializer_list<std::uint8_t> opcodes,
                               std::uint8_t ownedBufferOpcode)
    : script_(std::make_shared<testsupport::ScsiScript>()),
      buffers_(std::make_shared<std::vector<void*>>()) {
  ResetRunState();
  for (const std::uint8_t opcode : opcodes) {
    // The handler captures input by reference and reads it when the command arrives, so input must
    // outlive every command the device answers.
    script_->OnCall(testsupport::CdbMatch{opcode, {}, {}},
                    [&input](const testsupport::ScsiCall&) { return ReadReply(input); });
  }
  // The factory holds its own shared references to the script and the buffer list, so every target
  // it creates feeds the same list.
  platform::AttachTestDevice(kDevicePath,
                             [script = script_, ownedBufferOpcode,
                              buffers = buffers_]() -> std::unique_ptr<platform::ScsiTarget> {
                               return std::make_unique<NotingTarget>(script->NewTarget(),
                                                                     ownedBufferOpcode, buffers);
                             });
  ScsiPortHandMain = CreateFileA(kDevicePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
  opened_ = ScsiPortHandMain != INVALID_HANDLE_VALUE;
}

ScriptedDevice::~ScriptedDevice() {
  if (opened_) CloseHandle(ScsiPortHandMain);
  platform::DetachTestDevice(kDevicePath);
  ResetRunState();
  // The buffers are freed last, after the handle is closed and the device detached.
  for (void* buffer : *buffers_) std::free(buffer);
}

}  // namespace fuzzentry
