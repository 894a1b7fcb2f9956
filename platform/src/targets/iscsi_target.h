// SCSI commands to an iSCSI LUN through libiscsi, the user-space initiator:
// one session per handle, the benchmark's own CDBs sent as they are, and the
// file-level reads as READ(16). Every wait has a deadline, the session is
// never re-established once it failed, and only read-only commands leave.
// The translations of libiscsi's results are free functions, so that they
// can be tested and fuzzed without a target.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drive_map.h"
#include "lun_file.h"
#include "platform/scsi_target.h"

struct iscsi_context;

namespace platform::iscsi {

// What libiscsi offers at login and keeps for the session: its
// MaxBurstLength and the MaxRecvDataSegmentLength it declares (the largest
// Data-In PDU it takes).
inline constexpr std::uint32_t kOfferedMaxBurst = 262144;
inline constexpr std::uint32_t kInitiatorDataSegment = 262144;

struct SessionOptions {
  std::string initiatorName;
  std::uint32_t loginTimeoutMs = 20000;  // connect, login and the first TEST UNIT READY
  // Each command the backend sends of its own: the READ(16)s of the
  // file-level calls, and the READ CAPACITY and INQUIRY behind the reports.
  std::uint32_t ownTimeoutMs = 60000;
  std::uint32_t logoutTimeoutMs = 2000;
  // The longest any command waits, whatever timeout its request asks for.
  std::uint32_t commandTimeoutMs = drives::kDefaultCommandTimeoutSeconds * 1000;
};

// Completion of an asynchronous libiscsi call.
struct Completion {
  bool done = false;
  int status = 0;
  std::string error;  // libiscsi's error text at completion, before anything overwrites it
};

// How a finished libiscsi task ended, as its callback and the task tell it.
struct TaskOutcome {
  int status = 0;          // the callback's status: a SCSI status or SCSI_STATUS_CANCELLED, ...
  int residualStatus = 0;  // SCSI_RESIDUAL_NO_RESIDUAL, _UNDERFLOW or _OVERFLOW
  std::uint64_t residual = 0;
  std::uint32_t expected = 0;  // the data bytes the command offered room for
  // The response data of a CHECK CONDITION: a big-endian 16-bit sense
  // length, then the sense bytes.
  std::span<const std::uint8_t> response;
};
// The result as the SG_IO backend returns it: the status byte, the sense
// bytes delivered, the bytes moved; a task that never completed on the
// target is a transport error.
ScsiCommandResult MapTaskResult(const TaskOutcome& outcome);

// The errno of a connect or login that failed with libiscsi's error text.
int OpenErrorFromText(std::string_view errorText);

// A negotiated value from one of libiscsi's login log lines
// ("TargetLoginReply: MaxBurstLength=262144 [target]"), when `key` is its key.
std::optional<std::uint32_t> LoginReplyValue(std::string_view message, std::string_view key);

// The adapter capabilities of a session: the burst is the largest transfer,
// and a request (pages x 4096 - block) fits in one burst and one Data-In PDU.
// Queuing as the LUN's INQUIRY offers it.
IO_SCSI_CAPABILITIES SessionCapabilities(std::uint32_t maxBurst, std::uint32_t blockSize,
                                         bool commandQueuing);

class IscsiTarget final : public ScsiTarget, public LunFile {
 public:
  // Connects, logs in and checks the LUN. nullptr with an errno in `error`.
  static std::unique_ptr<IscsiTarget> Open(const drives::IscsiUrl& url,
                                           const SessionOptions& options, int& error);
  ~IscsiTarget() override;
  IscsiTarget(const IscsiTarget&) = delete;
  IscsiTarget& operator=(const IscsiTarget&) = delete;

  ScsiCommandResult Execute(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                            std::uint32_t timeoutMs) override;
  int Capabilities(IO_SCSI_CAPABILITIES& caps) override;
  int InquiryData(std::span<std::uint8_t> out, std::uint32_t& bytesReturned) override;
  int Address(ScsiAddress& address) override;
  int Geometry(DISK_GEOMETRY& geometry) override;
  const char* BackendName() const override { return "iSCSI"; }

  int ReadAt(std::uint64_t offset, std::span<std::uint8_t> data, std::uint64_t& done) override;
  int Size(std::uint64_t& bytes) override;

  // The negotiated MaxBurstLength.
  std::uint32_t MaxBurst() const { return maxBurst_; }
  // The session's ISID, 6 bytes as sent at login.
  const std::uint8_t* Isid() const { return isid_; }

 private:
  struct Medium {
    std::uint64_t blocks = 0;
    std::uint32_t blockSize = 0;
    std::uint64_t maxChunk = 0;  // bytes of one file-level READ(16)
  };

  IscsiTarget(iscsi_context* context, std::uint32_t lun, SessionOptions options);

  // Connects to `portal`, logs in and checks the LUN; 0 or an errno.
  int LogIn(std::string portal, std::chrono::steady_clock::time_point deadline);

  // The command itself, lock held.
  ScsiCommandResult Run(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                        std::uint32_t timeoutMs);
  int LearnMedium();   // lock held
  int LearnInquiry();  // lock held
  // One READ(16) of whole blocks, lock held.
  int ReadBlocks(std::uint64_t lba, std::uint32_t blocks, std::uint8_t* into);

  std::mutex mutex_;
  iscsi_context* context_;
  // libiscsi keeps a pointer to the connect's completion: it lives as long
  // as the context.
  Completion connected_;
  Completion loggedIn_;
  std::uint32_t lun_;
  SessionOptions options_;
  std::uint32_t maxBurst_ = kOfferedMaxBurst;
  std::uint8_t isid_[6] = {};
  int failed_ = 0;  // the errno that ended the session; no request is sent after it
  std::optional<Medium> medium_;
  std::vector<std::uint8_t> inquiry_;  // the LUN's standard INQUIRY data, once read
};

}  // namespace platform::iscsi
