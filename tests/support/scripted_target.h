// A SCSI target whose answers a test scripts. One ScsiScript holds the rules,
// the adapter-level answers and the log of every command; any number of
// ScriptedTargets (one per device handle) share it, so the test threads, each
// on its own handle, all talk to the same scripted drive.
//
//   auto script = std::make_shared<testsupport::ScsiScript>();
//   script->On(scsi::kTestUnitReady, testsupport::Good());
//   script->On(scsi::kReadCapacity10,
//              testsupport::Good(testsupport::ReadCapacity10Data(4194303, 512)));
//   script->OnSequence(testsupport::CdbMatch{scsi::kRead10},      // first 2 reads fail
//                      {testsupport::MediumError(0), testsupport::MediumError(0)},
//                      testsupport::Good());
//   platform::AttachTestDevice("/dev/sdz", script->Factory());
//
// Rules are looked up newest first: the most recently added rule that matches
// a CDB answers it, so a test can override a broad rule with a narrow one.
// Unscripted commands get the default reply (CHECK CONDITION, ILLEGAL
// REQUEST, INVALID COMMAND OPERATION CODE, as a drive answers an unknown
// command) unless SetDefault() changes it.
//
// All members are thread-safe. Responders run without the script's lock held
// and may call back into the script.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/scsi_bytes.h"
#include "platform/scsi_port.h"
#include "platform/scsi_target.h"

namespace testsupport {

// What one command answers.
struct ScsiReply {
  int transportError = 0;           // non-zero: the call itself fails with this errno
  std::uint8_t status = 0;          // SCSI status byte
  std::vector<std::uint8_t> sense;  // delivered up to 32 bytes
  std::vector<std::uint8_t> data;   // copied into the data buffer, cut to its size
  // Reported byte count. Unset: the number of data bytes copied. Set: reported
  // as it stands, even beyond the buffer (to test what the caller makes of it).
  std::optional<std::uint32_t> transferred;
  // Reported sense length. Unset: the number of sense bytes delivered.
  std::optional<std::uint8_t> senseLength;
};

// Which commands a rule answers: CDB byte 0, plus optional further bytes
// ({index, value}; a byte beyond the CDB's length never matches) and an
// optional predicate on the whole CDB.
struct CdbMatch {
  std::uint8_t opcode = 0;
  std::vector<std::pair<std::size_t, std::uint8_t>> bytes;
  std::function<bool(std::span<const std::uint8_t>)> predicate;

  bool Matches(std::span<const std::uint8_t> cdb) const;
};

// What a responder learns about the call it answers.
struct ScsiCall {
  std::span<const std::uint8_t> cdb;
  std::uint32_t bufferSize = 0;
  std::uint32_t timeoutMs = 0;
  std::uint64_t ruleCall = 0;    // 0 for the first call this rule answers, 1 next...
  std::uint64_t scriptCall = 0;  // 0 for the first command the script received
  unsigned targetIndex = 0;      // which target (handle) sent it, in order of creation
};
using ScsiResponder = std::function<ScsiReply(const ScsiCall&)>;

// One command as the script received it.
struct LoggedCommand {
  std::vector<std::uint8_t> cdb;
  std::uint32_t bufferSize = 0;
  std::uint32_t timeoutMs = 0;
  unsigned targetIndex = 0;
};

class ScsiScript : public std::enable_shared_from_this<ScsiScript> {
 public:
  ScsiScript();

  // ---- command answers ----
  // Always answer matching commands with `reply`.
  void On(std::uint8_t opcode, ScsiReply reply);
  void On(CdbMatch match, ScsiReply reply);
  // The k-th matching call (k from 0) gets first[k]; later calls get `then`.
  void OnSequence(CdbMatch match, std::vector<ScsiReply> first, ScsiReply then);
  // The answer is computed per call.
  void OnCall(CdbMatch match, ScsiResponder responder);
  // READ(10) fails with `failure` while its LBA (CDB bytes 2-5) is in `lbas`,
  // and gets `success` otherwise.
  void FailReadsAt(std::set<std::uint32_t> lbas, ScsiReply failure, ScsiReply success);
  // Reply to commands that no rule matches (ILLEGAL REQUEST at first).
  void SetDefault(ScsiReply reply);

  // ---- adapter-level answers (0 = answer, else fail with that errno) ----
  // Until set: capabilities of a classic adapter (64 KiB transfers, 17
  // physical pages, alignment mask 3), an empty inquiry data list, address
  // 0/0/0, geometry 1024 cylinders x 255 heads x 63 sectors of 512 bytes.
  void SetCapabilities(const IO_SCSI_CAPABILITIES& caps);
  void FailCapabilities(int error);
  // Raw inquiry data list bytes (see InquiryDataList()); more than the
  // caller's buffer holds fails with ENOSPC, as a real list would.
  void SetInquiryData(std::vector<std::uint8_t> bytes);
  void FailInquiryData(int error);
  void SetAddress(platform::ScsiAddress address);
  void FailAddress(int error);
  void SetGeometry(const DISK_GEOMETRY& geometry);
  void FailGeometry(int error);
  // NVMe log pages: until one is set the target speaks no NVMe (ENOTTY).
  // A set log answers from its bytes (zeros past them); a failure fails
  // every log read with that errno.
  void SetNvmeLog(std::uint8_t logId, std::vector<std::uint8_t> bytes);
  void FailNvmeLog(int error);
  // The log reads received: {log id, namespace, offset, length}.
  struct NvmeLogCall {
    std::uint8_t logId;
    std::uint32_t nsid;
    std::uint32_t offset;
    std::size_t length;
  };
  std::vector<NvmeLogCall> NvmeLogCalls() const;

  // ---- targets ----
  // A factory for platform::AttachTestDevice: each call makes a new target
  // (handle) on this script.
  platform::ScsiTargetFactory Factory();
  std::unique_ptr<platform::ScsiTarget> NewTarget();
  unsigned TargetsCreated() const;

  // ---- log ----
  std::vector<LoggedCommand> Log() const;
  // Commands received whose CDB byte 0 is `opcode`.
  std::size_t CountOf(std::uint8_t opcode) const;
  void ClearLog();

  // Used by ScriptedTarget.
  platform::ScsiCommandResult Execute(std::span<const std::uint8_t> cdb,
                                      std::span<std::uint8_t> data, std::uint32_t timeoutMs,
                                      unsigned targetIndex);
  int Capabilities(IO_SCSI_CAPABILITIES& caps) const;
  int InquiryData(std::span<std::uint8_t> out, std::uint32_t& bytesReturned) const;
  int Address(platform::ScsiAddress& address) const;
  int Geometry(DISK_GEOMETRY& geometry) const;
  int NvmeLogPage(std::uint8_t logId, std::uint32_t nsid, std::uint32_t offset,
                  std::span<std::uint8_t> out);

 private:
  struct Rule {
    CdbMatch match;
    ScsiResponder responder;
    std::uint64_t calls = 0;
  };

  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  ScsiReply default_;
  std::uint64_t commands_ = 0;
  std::vector<LoggedCommand> log_;
  unsigned targets_ = 0;

  IO_SCSI_CAPABILITIES caps_{};
  int capsError_ = 0;
  std::vector<std::uint8_t> inquiry_;
  int inquiryError_ = 0;
  platform::ScsiAddress address_{};
  int addressError_ = 0;
  DISK_GEOMETRY geometry_{};
  int geometryError_ = 0;
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> nvmeLogs_;
  int nvmeLogError_ = ENOTTY;
  std::vector<NvmeLogCall> nvmeLogCalls_;
};

// A target (one handle) on a shared script.
class ScriptedTarget final : public platform::ScsiTarget {
 public:
  ScriptedTarget(std::shared_ptr<ScsiScript> script, unsigned index)
      : script_(std::move(script)), index_(index) {}
  platform::ScsiCommandResult Execute(std::span<const std::uint8_t> cdb,
                                      std::span<std::uint8_t> data,
                                      std::uint32_t timeoutMs) override;
  int Capabilities(IO_SCSI_CAPABILITIES& caps) override;
  int InquiryData(std::span<std::uint8_t> out, std::uint32_t& bytesReturned) override;
  int Address(platform::ScsiAddress& address) override;
  int Geometry(DISK_GEOMETRY& geometry) override;
  int NvmeLogPage(std::uint8_t logId, std::uint32_t nsid, std::uint32_t offset,
                  std::span<std::uint8_t> out) override;
  const char* BackendName() const override { return "scripted"; }

 private:
  std::shared_ptr<ScsiScript> script_;
  unsigned index_;
};

// ---- replies ----
ScsiReply Good(std::vector<std::uint8_t> data = {});
// GOOD with `count` bytes reported and nothing copied (a large read).
ScsiReply GoodTransferred(std::uint32_t count);
ScsiReply CheckCondition(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq);
ScsiReply CheckConditionSense(std::vector<std::uint8_t> sense);
ScsiReply TransportFailure(int error);
// Key 3, ASC 0x11 UNRECOVERED READ ERROR, the LBA in the information field.
ScsiReply MediumError(std::uint32_t lba);
// Key 5 ILLEGAL REQUEST with ASC 0x20 (command), 0x21 (LBA), 0x24 (CDB field).
ScsiReply InvalidOpcode();
ScsiReply LbaOutOfRange();
ScsiReply InvalidFieldInCdb();

// ---- data builders ----
// 18 bytes of fixed-format sense (0x70, or 0xF0 when `information` is given).
std::vector<std::uint8_t> FixedSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq,
                                     std::optional<std::uint32_t> information = std::nullopt);
std::vector<std::uint8_t> ReadCapacity10Data(std::uint32_t lastLba, std::uint32_t blockLength);
// 32 bytes: last LBA (8), block length (4), the rest 0.
std::vector<std::uint8_t> ReadCapacity16Data(std::uint64_t lastLba, std::uint32_t blockLength);

struct BlockDescriptor {
  std::uint32_t blocks = 0;  // 24 bits are sent
  std::uint32_t blockLength = 512;
  std::uint8_t density = 0;
};
// 4-byte header (length, medium type, device-specific parameter, descriptor
// length), the block descriptor unless nullopt, then the page bytes.
std::vector<std::uint8_t> ModeSense6Reply(
    std::vector<std::uint8_t> page, std::optional<BlockDescriptor> descriptor = BlockDescriptor{},
    std::uint8_t deviceSpecific = 0, std::uint8_t mediumType = 0);
// A mode page: byte 0 = code, byte 1 = body size, then the body.
std::vector<std::uint8_t> ModePage(std::uint8_t code, std::vector<std::uint8_t> body);

// 36 bytes of standard INQUIRY data; text fields are blank-padded.
std::vector<std::uint8_t> StandardInquiry(std::uint8_t peripheral, const std::string& vendor,
                                          const std::string& product, const std::string& revision,
                                          std::uint8_t flags7 = 0, bool removable = false,
                                          std::uint8_t version = 5);

struct InquiryEntry {
  std::uint8_t bus = 0;
  std::uint8_t target = 0;
  std::uint8_t lun = 0;
  std::vector<std::uint8_t> inquiry;  // 36 bytes or more
  bool claimed = true;
};
// The adapter's inquiry data list: bus count, one 8-byte bus entry per bus,
// then the device entries, chained per bus in the given order. `buses`
// defaults to the highest bus used + 1.
std::vector<std::uint8_t> InquiryDataList(const std::vector<InquiryEntry>& entries,
                                          std::optional<std::uint8_t> buses = std::nullopt);

// ---- CDB helpers ----
// READ(10) of `blocks` blocks at `lba`; `byte1` carries the flags (RDPROTECT, DPO, FUA).
std::vector<std::uint8_t> Read10Cdb(std::uint32_t lba, std::uint16_t blocks,
                                    std::uint8_t byte1 = 0);
std::uint32_t Read10Lba(std::span<const std::uint8_t> cdb);
std::uint16_t Read10Blocks(std::span<const std::uint8_t> cdb);

}  // namespace testsupport
