#include "iscsi_target.h"

#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
#include <poll.h>
#include <sys/random.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "handle.h"
#include "platform/scsi_bytes.h"
#include "target_common.h"

namespace platform::iscsi {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kCheckCondition = 0x02;
constexpr int kRecoveredError = 0x01;
constexpr int kIllegalRequest = 0x05;
constexpr int kUnitAttention = 0x06;
constexpr std::uint8_t kLogicalUnitNotSupported = 0x25;
// As many as libiscsi's own connect takes before it gives up.
constexpr int kMaxUnitAttentions = 10;
constexpr int kMaxRedirects = 4;
constexpr std::size_t kStandardInquiryLength = 36;
constexpr std::size_t kInquiryAllocation = 96;
constexpr std::uint32_t kDefaultCommandTimeoutMs = 60000;
// The largest file-level READ(16), where the LUN's block limits do not say less.
constexpr std::uint64_t kMaxFileChunk = 8u << 20;
// RFC 7143: MaxBurstLength is 512 to 2^24 - 1.
constexpr std::uint32_t kMinBurst = 512;
constexpr std::uint32_t kMaxBurst = (1u << 24) - 1;
// libiscsi writes each login reply key to its log at this level.
constexpr int kLoginLogLevel = 6;

// Login statuses (status class and detail) and the errno an open reports.
struct LoginError {
  std::uint16_t status;
  int error;
};
constexpr LoginError kLoginErrors[] = {
    {0x0201, EACCES},  // authentication failure (a wrong CHAP secret)
    {0x0202, EACCES},  // authorization failure
    {0x0203, ENXIO},   // target not found
    {0x0204, ENXIO},   // target removed
    {0x0206, EBUSY},   // too many connections
    {0x0301, EAGAIN},  // service unavailable
    {0x0302, EAGAIN},  // out of resources
};
// Where the table has no entry: by status class.
constexpr int kLoginClassErrors[] = {EIO, EHOSTUNREACH, EPROTO, EIO};

using scsi::GetBe32;
using scsi::GetBe64;
using scsi::PutBe32;
using scsi::PutBe64;

// The sense key of fixed or descriptor format sense data; -1 when there is none.
int SenseKey(const std::uint8_t* sense, std::size_t length) {
  if (length < 2) return -1;
  const std::uint8_t code = sense[0] & 0x7F;
  if (code == 0x72 || code == 0x73) return sense[1] & 0x0F;
  if ((code == 0x70 || code == 0x71) && length >= 3) return sense[2] & 0x0F;
  return -1;
}

// The decimal number in the first "(...)" at or after `from`, if it is one.
std::optional<std::uint32_t> NumberInParentheses(std::string_view text, std::size_t from) {
  const auto open = text.find('(', from);
  if (open == std::string_view::npos) return std::nullopt;
  const auto close = text.find(')', open);
  if (close == std::string_view::npos || close == open + 1 || close - open > 11) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : text.substr(open + 1, close - open - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// libiscsi writes its log lines into one buffer for all contexts, so logging
// is on only while a session logs in, one login at a time.
std::mutex& LoginMutex() {
  static NoDestructor<std::mutex> mutex;
  return mutex.get();
}

// The values of the login that runs on this thread.
struct LoginCapture {
  std::optional<std::uint32_t> maxBurst;
};
thread_local LoginCapture* tLoginCapture = nullptr;

void CaptureLoginLog(int /*level*/, const char* message) {
  if (tLoginCapture == nullptr || message == nullptr) return;
  if (auto burst = LoginReplyValue(message, "MaxBurstLength")) tLoginCapture->maxBurst = burst;
}

// ISIDs of the random type: 24 random bits for the process, and a
// qualifier counted per session, so that no login of this process ever
// reinstates (and so ends) another session of it.
std::uint32_t ProcessIsidBits() {
  static const std::uint32_t bits = [] {
    std::uint32_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != sizeof value) {
      value = static_cast<std::uint32_t>(Clock::now().time_since_epoch().count());
    }
    return value & 0xFFFFFFu;
  }();
  return bits;
}
std::uint16_t NextIsidQualifier() {
  static std::atomic<std::uint16_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void Complete(iscsi_context* context, int status, void* /*data*/, void* completion) {
  auto* c = static_cast<Completion*>(completion);
  c->done = true;
  c->status = status;
  if (status != SCSI_STATUS_GOOD) c->error = iscsi_get_error(context);
}

// Services the context until `completion` is done or the deadline passes.
// 0, ETIMEDOUT, or an errno when the connection failed without a completion.
int Pump(iscsi_context* context, const Completion& completion, Clock::time_point deadline) {
  while (!completion.done) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    // At least once a second, so that libiscsi scans its own timeouts too.
    const int wait = static_cast<int>(std::min<long long>(left, 1000));
    pollfd fd{iscsi_get_fd(context), static_cast<short>(iscsi_which_events(context)), 0};
    if (fd.fd < 0) return ENOTCONN;
    const int ready = fd.events != 0 ? ::poll(&fd, 1, wait) : 0;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (fd.events == 0) {
      const timespec pause{0, 10'000'000};
      ::nanosleep(&pause, nullptr);
    }
    if (iscsi_service(context, ready > 0 ? fd.revents : 0) < 0 && !completion.done) {
      return OpenErrorFromText(iscsi_get_error(context));
    }
  }
  return 0;
}

Clock::time_point DeadlineIn(std::uint32_t ms) {
  return Clock::now() + std::chrono::milliseconds(ms);
}

// libiscsi's own PDU timeout, a guard behind ours: it counts whole seconds
// of the wall clock, so it is set to expire only after our deadline.
void SetPduTimeout(iscsi_context* context, std::uint32_t ms) {
  iscsi_set_timeout(context,
                    static_cast<int>(std::min<std::uint32_t>((ms + 999) / 1000 + 2, 86400)));
}

std::unique_ptr<ScsiTarget> OpenDriveLun(const drives::MappedDrive& drive, LunFile*& file,
                                         int& error) {
  file = nullptr;
  if (!drive.iscsi) {
    error = EINVAL;
    return nullptr;
  }
  SessionOptions options;
  options.initiatorName = drive.initiatorName;
  options.commandTimeoutMs = drive.commandTimeoutMs;
  options.ownTimeoutMs = std::min(options.ownTimeoutMs, drive.commandTimeoutMs);
  auto target = IscsiTarget::Open(*drive.iscsi, options, error);
  file = target.get();
  return target;
}

// Linking this backend in makes the iSCSI values of the Drives key usable.
[[maybe_unused]] const bool kInstalled = (InstallNetworkLunOpener(&OpenDriveLun), true);

// The login is over and no reconnect follows: libiscsi's copies of the
// secrets are overwritten, whether it copies them bounded and padded or not.
void ClearCredentials(iscsi_context* context, const drives::IscsiUrl& url) {
  const std::string filler(255, 'x');
  if (!url.user.empty()) {
    iscsi_set_initiator_username_pwd(context, url.user.c_str(), filler.c_str());
    iscsi_set_initiator_username_pwd(context, url.user.c_str(), "");
  }
  if (!url.targetUser.empty()) {
    iscsi_set_target_username_pwd(context, url.targetUser.c_str(), filler.c_str());
    iscsi_set_target_username_pwd(context, url.targetUser.c_str(), "");
  }
}

}  // namespace

ScsiCommandResult MapTaskResult(const TaskOutcome& outcome) {
  ScsiCommandResult result;
  switch (outcome.status) {
    case SCSI_STATUS_CANCELLED: result.transportError = ECONNRESET; return result;
    case SCSI_STATUS_TIMEOUT: result.transportError = ETIMEDOUT; return result;
    default: break;
  }
  if (outcome.status < 0 || outcome.status > 0xFF) {
    result.transportError = EIO;  // no SCSI status: the command did not complete
    return result;
  }
  result.status = static_cast<std::uint8_t>(outcome.status);
  if (result.status == kCheckCondition && outcome.response.size() >= 2) {
    const std::size_t length = (std::size_t{outcome.response[0]} << 8) | outcome.response[1];
    const std::size_t n = std::min({length, outcome.response.size() - 2, sizeof result.sense});
    if (n != 0) std::memcpy(result.sense, outcome.response.data() + 2, n);
    result.senseLength = static_cast<std::uint8_t>(n);
  }
  std::uint64_t moved = outcome.expected;
  if (outcome.residualStatus == SCSI_RESIDUAL_UNDERFLOW) {
    moved = outcome.residual >= outcome.expected ? 0 : outcome.expected - outcome.residual;
  }
  // As the SG_IO backend: a failed command that reports no residual moved
  // nothing we can vouch for, unless the error was recovered.
  if (result.status != 0 && outcome.residualStatus != SCSI_RESIDUAL_UNDERFLOW &&
      SenseKey(result.sense, result.senseLength) != kRecoveredError) {
    moved = 0;
  }
  result.transferred = static_cast<std::uint32_t>(moved);
  return result;
}

int OpenErrorFromText(std::string_view text) {
  constexpr std::string_view kLogin = "Failed to log in to target. Status: ";
  if (const auto at = text.find(kLogin); at != std::string_view::npos) {
    const auto status = NumberInParentheses(text, at + kLogin.size());
    if (!status || *status > 0xFFFF) return EPROTO;
    for (const auto& e : kLoginErrors) {
      if (e.status == *status) return e.error;
    }
    const std::uint32_t statusClass = *status >> 8;
    return statusClass < std::size(kLoginClassErrors) ? kLoginClassErrors[statusClass] : EPROTO;
  }
  if (text.find("Invalid target:") != std::string_view::npos) return EHOSTUNREACH;
  for (std::string_view marker : {"socket error ", "Connect failed with errno : "}) {
    if (const auto at = text.find(marker); at != std::string_view::npos) {
      const auto error = NumberInParentheses(text, at + marker.size());
      if (error && *error > 0 && *error < 4096) return static_cast<int>(*error);
      return EIO;
    }
  }
  return EIO;
}

std::optional<std::uint32_t> LoginReplyValue(std::string_view message, std::string_view key) {
  constexpr std::string_view kPrefix = "TargetLoginReply: ";
  if (!message.starts_with(kPrefix)) return std::nullopt;
  message.remove_prefix(kPrefix.size());
  if (!message.starts_with(key) || message.size() <= key.size() || message[key.size()] != '=') {
    return std::nullopt;
  }
  message.remove_prefix(key.size() + 1);
  std::uint64_t value = 0;
  std::size_t digits = 0;
  while (digits < message.size() && message[digits] >= '0' && message[digits] <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(message[digits] - '0');
    if (++digits > 10) return std::nullopt;
  }
  if (digits == 0 || value > UINT32_MAX) return std::nullopt;
  if (digits < message.size() && message[digits] != ' ') return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

IO_SCSI_CAPABILITIES SessionCapabilities(std::uint32_t maxBurst, std::uint32_t blockSize,
                                         bool commandQueuing) {
  IO_SCSI_CAPABILITIES caps{};
  caps.Length = sizeof(IO_SCSI_CAPABILITIES);
  caps.MaximumTransferLength = maxBurst;
  // One request is one Data-In sequence and one Data-In PDU.
  caps.MaximumPhysicalPages =
      scsi::ChoosePhysicalPages(std::min(maxBurst, kInitiatorDataSegment), blockSize);
  caps.SupportedAsynchronousEvents = 0;
  caps.AlignmentMask = 0;  // the data is received into the buffer, wherever it lies
  caps.TaggedQueuing = commandQueuing ? 1 : 0;
  caps.AdapterScansDown = 0;
  caps.AdapterUsesPio = 0;
  return caps;
}

std::unique_ptr<IscsiTarget> IscsiTarget::Open(const drives::IscsiUrl& url,
                                               const SessionOptions& options, int& error) {
  error = 0;
  if (!drives::ValidInitiatorName(options.initiatorName) || url.target.empty() ||
      url.lun > drives::kMaxLun) {
    error = EINVAL;
    return nullptr;
  }
  std::lock_guard login(LoginMutex());
  iscsi_context* context = iscsi_create_context(options.initiatorName.c_str());
  if (context == nullptr) {
    error = ENOMEM;
    return nullptr;
  }
  // From here on the target owns the context, and outlives it.
  std::unique_ptr<IscsiTarget> target(new IscsiTarget(context, url.lun, options));
  // Everything libiscsi logs goes to the capture, and nowhere else: not
  // even LIBISCSI_DEBUG gets to print a line that could carry a secret.
  LoginCapture capture;
  tLoginCapture = &capture;
  iscsi_set_log_fn(context, &CaptureLoginLog);
  iscsi_set_log_level(context, kLoginLogLevel);

  const std::uint32_t isidBits = ProcessIsidBits();
  const std::uint16_t qualifier = NextIsidQualifier();
  int rc = iscsi_set_isid_random(context, isidBits, qualifier);
  rc = rc != 0 ? rc : iscsi_set_session_type(context, ISCSI_SESSION_NORMAL);
  rc = rc != 0 ? rc : iscsi_set_targetname(context, url.target.c_str());
  if (rc == 0 && !url.user.empty()) {
    rc = iscsi_set_initiator_username_pwd(context, url.user.c_str(), url.secret.c_str());
  }
  if (rc == 0 && !url.targetUser.empty()) {
    rc = iscsi_set_target_username_pwd(context, url.targetUser.c_str(), url.targetSecret.c_str());
  }
  if (rc == 0 && url.headerDigest) {
    rc = iscsi_set_header_digest(context, *url.headerDigest == drives::HeaderDigest::Crc32c
                                              ? ISCSI_HEADER_DIGEST_CRC32C
                                              : ISCSI_HEADER_DIGEST_NONE);
  }
  // A session that fails stays failed: the run reports it and ends.
  iscsi_set_noautoreconnect(context, 1);
  iscsi_set_reconnect_max_retries(context, 0);
  SetPduTimeout(context, options.loginTimeoutMs);
  error = rc != 0 ? EINVAL : target->LogIn(url.Portal(), DeadlineIn(options.loginTimeoutMs));

  iscsi_set_log_level(context, 0);
  iscsi_set_log_fn(context, nullptr);
  tLoginCapture = nullptr;
  ClearCredentials(context, url);
  if (error != 0) {
    target->failed_ = error;  // no logout: the context just goes
    return nullptr;
  }
  if (capture.maxBurst && *capture.maxBurst >= kMinBurst && *capture.maxBurst <= kMaxBurst) {
    target->maxBurst_ = std::min(*capture.maxBurst, kOfferedMaxBurst);
  }
  target->isid_[0] = 0x80;  // the random type, as iscsi_set_isid_random lays it out
  target->isid_[1] = static_cast<std::uint8_t>(isidBits >> 16);
  target->isid_[2] = static_cast<std::uint8_t>(isidBits >> 8);
  target->isid_[3] = static_cast<std::uint8_t>(isidBits);
  target->isid_[4] = static_cast<std::uint8_t>(qualifier >> 8);
  target->isid_[5] = static_cast<std::uint8_t>(qualifier);
  return target;
}

// Connect, login and the LUN's first TEST UNIT READY, step by step rather
// than through iscsi_full_connect_async: that one leaves a block of its own
// behind when a login is abandoned, and it fails a LUN that is not ready,
// which the benchmark reports itself.
int IscsiTarget::LogIn(std::string portal, Clock::time_point deadline) {
  for (int redirects = 0;; ++redirects) {
    connected_ = Completion{};
    if (iscsi_connect_async(context_, portal.c_str(), &Complete, &connected_) != 0) {
      return OpenErrorFromText(iscsi_get_error(context_));
    }
    if (const int error = Pump(context_, connected_, deadline); error != 0) return error;
    if (connected_.status != SCSI_STATUS_GOOD) return OpenErrorFromText(connected_.error);

    loggedIn_ = Completion{};
    if (iscsi_login_async(context_, &Complete, &loggedIn_) != 0) {
      return OpenErrorFromText(iscsi_get_error(context_));
    }
    if (const int error = Pump(context_, loggedIn_, deadline); error != 0) return error;
    if (loggedIn_.status == SCSI_STATUS_REDIRECT && redirects < kMaxRedirects) {
      // The target moved: log in where it says.
      const char* address = iscsi_get_target_address(context_);
      if (address == nullptr || *address == '\0') return EHOSTUNREACH;
      portal = address;
      iscsi_disconnect(context_);
      continue;
    }
    if (loggedIn_.status != SCSI_STATUS_GOOD) return OpenErrorFromText(loggedIn_.error);
    break;
  }

  // A new session first hears of the resets and changes it missed (UNIT
  // ATTENTION, one per TEST UNIT READY): they are taken here, so that the
  // benchmark's own TEST UNIT READY finds the unit as it is.
  const std::uint8_t testUnitReady[6] = {};
  for (int attention = 0; attention <= kMaxUnitAttentions; ++attention) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    const auto r = Run(testUnitReady, {}, static_cast<std::uint32_t>(left));
    if (r.transportError != 0) return r.transportError;
    const int key = SenseKey(r.sense, r.senseLength);
    if (r.status == kCheckCondition && key == kUnitAttention) continue;
    if (r.status == kCheckCondition && key == kIllegalRequest && r.senseLength > 12 &&
        r.sense[12] == kLogicalUnitNotSupported) {
      return ENXIO;  // no such LUN behind the target
    }
    return 0;  // ready or not, the benchmark sees for itself
  }
  return EIO;
}

IscsiTarget::IscsiTarget(iscsi_context* context, std::uint32_t lun, SessionOptions options)
    : context_(context), lun_(lun), options_(std::move(options)) {}

IscsiTarget::~IscsiTarget() {
  std::lock_guard lock(mutex_);
  if (failed_ == 0 && iscsi_is_logged_in(context_)) {
    SetPduTimeout(context_, options_.logoutTimeoutMs);
    Completion loggedOut;
    if (iscsi_logout_async(context_, &Complete, &loggedOut) == 0) {
      Pump(context_, loggedOut, DeadlineIn(options_.logoutTimeoutMs));
    }
  }
  // Cancels whatever is still queued (with its callback) and closes the socket.
  iscsi_destroy_context(context_);
}

ScsiCommandResult IscsiTarget::Execute(std::span<const std::uint8_t> cdb,
                                       std::span<std::uint8_t> data, std::uint32_t timeoutMs) {
  std::lock_guard lock(mutex_);
  return Run(cdb, data, timeoutMs);
}

ScsiCommandResult IscsiTarget::Run(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                                   std::uint32_t timeoutMs) {
  ScsiCommandResult result;
  if (failed_ != 0) {
    result.transportError = failed_;
    return result;
  }
  if (cdb.empty() || cdb.size() > SCSI_CDB_MAX_SIZE || data.size() > INT_MAX) {
    result.transportError = EINVAL;
    return result;
  }
  // DeviceIoControl lets only reading commands through; the session's own
  // callers are held to the same list, since nothing else guards a network LUN.
  if (!scsi::ReadOnlyCommand(cdb)) {
    result.transportError = EPERM;
    return result;
  }
  unsigned char command[SCSI_CDB_MAX_SIZE] = {};
  std::memcpy(command, cdb.data(), cdb.size());
  const int length = static_cast<int>(data.size());
  scsi_task* task = scsi_create_task(static_cast<int>(cdb.size()), command,
                                     length != 0 ? SCSI_XFER_READ : SCSI_XFER_NONE, length);
  if (task == nullptr ||
      (length != 0 && scsi_task_add_data_in_buffer(task, length, data.data()) != 0)) {
    scsi_free_scsi_task(task);
    result.transportError = ENOMEM;
    return result;
  }
  const std::uint32_t timeout =
      std::min(timeoutMs != 0 ? timeoutMs : kDefaultCommandTimeoutMs, options_.commandTimeoutMs);
  SetPduTimeout(context_, timeout);
  Completion completion;
  if (iscsi_scsi_command_async(context_, static_cast<int>(lun_), task, &Complete, nullptr,
                               &completion) != 0) {
    scsi_free_scsi_task(task);
    failed_ = ENOTCONN;
    result.transportError = failed_;
    return result;
  }
  const int waited = Pump(context_, completion, DeadlineIn(timeout));
  if (!completion.done) {
    // The task is still libiscsi's: take it back before it is freed. The
    // session is in an unknown state from now on, and no longer used.
    iscsi_scsi_cancel_task(context_, task);
    scsi_free_scsi_task(task);
    failed_ = waited != 0 ? waited : EIO;
    result.transportError = failed_;
    return result;
  }
  TaskOutcome outcome;
  outcome.status = completion.status;
  outcome.residualStatus = task->residual_status;
  outcome.residual = task->residual;
  outcome.expected = static_cast<std::uint32_t>(length);
  if (completion.status == kCheckCondition && task->datain.data != nullptr &&
      task->datain.size > 0) {
    outcome.response = std::span<const std::uint8_t>(task->datain.data,
                                                     static_cast<std::size_t>(task->datain.size));
  }
  result = MapTaskResult(outcome);
  scsi_free_scsi_task(task);
  if (result.transportError != 0) failed_ = result.transportError;
  return result;
}

int IscsiTarget::LearnInquiry() {
  if (!inquiry_.empty()) return 0;
  std::uint8_t reply[kInquiryAllocation] = {};
  const std::uint8_t cdb[6] = {0x12, 0, 0, 0, static_cast<std::uint8_t>(sizeof reply), 0};
  const auto r = Run(cdb, reply, options_.ownTimeoutMs);
  if (r.transportError != 0) return r.transportError;
  if (r.status != 0 || r.transferred < 5) return EIO;
  inquiry_.assign(reply, reply + std::max<std::size_t>(r.transferred, kStandardInquiryLength));
  return 0;
}

int IscsiTarget::LearnMedium() {
  if (medium_) return 0;
  Medium medium;
  std::uint8_t capacity[32] = {};
  const std::uint8_t readCapacity16[16] = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
  auto r = Run(readCapacity16, capacity, options_.ownTimeoutMs);
  if (r.transportError != 0) return r.transportError;
  if (r.status == 0 && r.transferred >= 12) {
    medium.blocks = GetBe64(capacity) + 1;
    medium.blockSize = GetBe32(capacity + 8);
  } else {
    // A LUN without READ CAPACITY(16) answers the 10-byte one.
    const std::uint8_t readCapacity10[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    r = Run(readCapacity10, std::span(capacity, 8), options_.ownTimeoutMs);
    if (r.transportError != 0) return r.transportError;
    if (r.status != 0 || r.transferred < 8) return EIO;
    medium.blocks = std::uint64_t{GetBe32(capacity)} + 1;
    medium.blockSize = GetBe32(capacity + 4);
  }
  if (medium.blockSize == 0 || medium.blockSize > (1u << 20) || medium.blocks == 0) return EIO;

  // The block limits page may cap one transfer (0: no limit given).
  std::uint64_t limit = kMaxFileChunk;
  std::uint8_t page[64] = {};
  const std::uint8_t blockLimits[6] = {0x12, 0x01, 0xB0, 0, sizeof page, 0};
  r = Run(blockLimits, page, options_.ownTimeoutMs);
  if (r.transportError != 0) return r.transportError;
  if (r.status == 0 && r.transferred >= 12 && page[1] == 0xB0) {
    const std::uint64_t maxBlocks = GetBe32(page + 8);
    if (maxBlocks != 0) limit = std::min(limit, maxBlocks * medium.blockSize);
  }
  medium.maxChunk = std::max<std::uint64_t>(limit - limit % medium.blockSize, medium.blockSize);
  medium_ = medium;
  return 0;
}

int IscsiTarget::ReadBlocks(std::uint64_t lba, std::uint32_t blocks, std::uint8_t* into) {
  std::uint8_t cdb[16] = {0x88};
  PutBe64(cdb + 2, lba);
  PutBe32(cdb + 10, blocks);
  const std::size_t bytes = std::size_t{blocks} * medium_->blockSize;
  const auto r = Run(cdb, std::span(into, bytes), options_.ownTimeoutMs);
  if (r.transportError != 0) return r.transportError;
  if (r.status != 0 || r.transferred != bytes) return EIO;  // as a disk's failed read
  return 0;
}

int IscsiTarget::ReadAt(std::uint64_t offset, std::span<std::uint8_t> data, std::uint64_t& done) {
  std::lock_guard lock(mutex_);
  done = 0;
  if (failed_ != 0) return failed_;
  if (const int error = LearnMedium(); error != 0) return error;
  const std::uint64_t blockSize = medium_->blockSize;
  const std::uint64_t size = medium_->blocks * blockSize;
  if (offset >= size) return 0;
  const std::uint64_t wanted = std::min<std::uint64_t>(data.size(), size - offset);
  std::vector<std::uint8_t> bounce;
  while (done < wanted) {
    const std::uint64_t position = offset + done;
    const std::uint64_t within = position % blockSize;
    const std::uint64_t left = wanted - done;
    std::uint8_t* into = data.data() + done;
    if (within == 0 && left >= blockSize) {
      // Whole blocks straight into the caller's buffer.
      const std::uint64_t bytes = std::min(left - left % blockSize, medium_->maxChunk);
      if (const int error =
              ReadBlocks(position / blockSize, static_cast<std::uint32_t>(bytes / blockSize), into);
          error != 0) {
        return error;
      }
      done += bytes;
    } else {
      // Part of a block, through a copy of the whole one.
      bounce.resize(blockSize);
      if (const int error = ReadBlocks(position / blockSize, 1, bounce.data()); error != 0) {
        return error;
      }
      const std::uint64_t take = std::min(blockSize - within, left);
      std::memcpy(into, bounce.data() + within, take);
      done += take;
    }
  }
  return 0;
}

int IscsiTarget::Size(std::uint64_t& bytes) {
  std::lock_guard lock(mutex_);
  bytes = 0;
  if (failed_ != 0) return failed_;
  if (const int error = LearnMedium(); error != 0) return error;
  bytes = medium_->blocks * medium_->blockSize;
  return 0;
}

int IscsiTarget::Capabilities(IO_SCSI_CAPABILITIES& caps) {
  std::lock_guard lock(mutex_);
  if (failed_ != 0) return failed_;
  // Without a capacity the request sizes assume 512-byte blocks; without
  // INQUIRY data, no queuing.
  std::uint32_t blockSize = 512;
  if (LearnMedium() == 0) blockSize = medium_->blockSize;
  const bool queuing = LearnInquiry() == 0 && inquiry_.size() > 7 && (inquiry_[7] & 0x02) != 0;
  if (failed_ != 0) return failed_;
  caps = SessionCapabilities(maxBurst_, blockSize, queuing);
  return 0;
}

int IscsiTarget::InquiryData(std::span<std::uint8_t> out, std::uint32_t& bytesReturned) {
  std::lock_guard lock(mutex_);
  bytesReturned = 0;
  if (const int error = LearnInquiry(); error != 0) return error;
  // The adapter is the session: one bus, the one LUN.
  const scsi::InquiryListEntry entry{0, 0, static_cast<std::uint8_t>(lun_), true,
                                     std::span<const std::uint8_t>(inquiry_)};
  return scsi::BuildInquiryDataList(std::span(&entry, 1), 1, out, bytesReturned);
}

int IscsiTarget::Address(ScsiAddress& address) {
  address = ScsiAddress{0, 0, static_cast<std::uint8_t>(lun_)};
  return 0;
}

int IscsiTarget::Geometry(DISK_GEOMETRY& geometry) {
  std::lock_guard lock(mutex_);
  if (failed_ != 0) return failed_;
  if (const int error = LearnMedium(); error != 0) return error;
  const bool removable = LearnInquiry() == 0 && inquiry_.size() > 1 && (inquiry_[1] & 0x80) != 0;
  geometry = scsi::DiskGeometry(medium_->blocks, medium_->blockSize, removable);
  return 0;
}

}  // namespace platform::iscsi
