/*
 * Scripts a SCSI target for tests: ScsiScript holds rules, a default reply, fixed query answers
 * and a command log under one mutex, and every ScriptedTarget made from it forwards its calls
 * there with its own index. Execute logs each CDB, picks the most recently added rule that
 * matches, and copies that rule's reply into the caller's buffer and result. The other queries
 * return stored values or an injected error until the matching Set call clears it. The script must
 * already be owned by a std::shared_ptr before Factory or NewTarget is called, since both use
 * shared_from_this. The free functions build replies, sense data and SCSI data layouts.
 */
#include "scripted_target.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/scsi_bytes.h"

namespace testsupport {

// The opcode must match first, then each listed byte index; an index beyond the CDB's end fails
// the match. The predicate, if set, is checked last. For example, {kRead10, {{1, 0x08}}} matches
// only READ(10) CDBs whose byte 1 is 0x08.
bool CdbMatch::Matches(std::span<const std::uint8_t> cdb) const {
  if (cdb.empty() || cdb[0] != opcode) return false;
  for (const auto& [index, value] : bytes) {
    if (index >= cdb.size() || cdb[index] != value) return false;
  }
  return !predicate || predicate(cdb);
}

// Unmatched commands get ILLEGAL REQUEST / invalid opcode. The default capabilities and geometry
// let queries succeed without setup. The geometry gives 1024 x 255 x 63 = 16,450,560 sectors of
// 512 bytes, or 8,422,686,720 bytes.
ScsiScript::ScsiScript() : default_(InvalidOpcode()) {
  caps_.Length = sizeof(IO_SCSI_CAPABILITIES);
  caps_.MaximumTransferLength = 0x10000;
  caps_.MaximumPhysicalPages = 17;
  caps_.AlignmentMask = 3;
  geometry_.Cylinders = 1024;
  geometry_.MediaType = FixedMedia;
  geometry_.TracksPerCylinder = 255;
  geometry_.SectorsPerTrack = 63;
  geometry_.BytesPerSector = 512;
}

void ScsiScript::On(std::uint8_t opcode, ScsiReply reply) {
  On(CdbMatch{opcode, {}, {}}, std::move(reply));
}

void ScsiScript::On(CdbMatch match, ScsiReply reply) {
  OnCall(std::move(match), [reply = std::move(reply)](const ScsiCall&) { return reply; });
}

// ruleCall counts this rule's matches from 0. With first = {A, B} and then = C, successive matches
// get A, B, C, C, and so on.
void ScsiScript::OnSequence(CdbMatch match, std::vector<ScsiReply> first, ScsiReply then) {
  OnCall(std::move(match),
         [first = std::move(first), then = std::move(then)](const ScsiCall& call) {
           return call.ruleCall < first.size() ? first[call.ruleCall] : then;
         });
}

void ScsiScript::OnCall(CdbMatch match, ScsiResponder responder) {
  std::lock_guard lock(mutex_);
  // Rules are appended with a call count of 0. Execute searches from the back, so a later rule
  // wins over an earlier one for the same CDB.
  rules_.push_back(Rule{std::move(match), std::move(responder), 0});
}

// This answers every READ(10), including ones a narrower earlier rule would have matched:
// `failure` when the CDB's LBA is in the set, `success` otherwise.
void ScsiScript::FailReadsAt(std::set<std::uint32_t> lbas, ScsiReply failure, ScsiReply success) {
  OnCall(CdbMatch{scsi::kRead10, {}, {}},
         [lbas = std::move(lbas), failure = std::move(failure), success = std::move(success)](
             const ScsiCall& call) { return lbas.count(Read10Lba(call.cdb)) ? failure : success; });
}

void ScsiScript::SetDefault(ScsiReply reply) {
  std::lock_guard lock(mutex_);
  default_ = std::move(reply);
}

void ScsiScript::SetCapabilities(const IO_SCSI_CAPABILITIES& caps) {
  std::lock_guard lock(mutex_);
  caps_ = caps;
  // A Set call clears any injected error. After a Fail call, the query returns that error until
  // the next Set call.
  capsError_ = 0;
}
void ScsiScript::FailCapabilities(int error) {
  std::lock_guard lock(mutex_);
  capsError_ = error;
}
void ScsiScript::SetInquiryData(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  inquiry_ = std::move(bytes);
  inquiryError_ = 0;
}
void ScsiScript::FailInquiryData(int error) {
  std::lock_guard lock(mutex_);
  inquiryError_ = error;
}
void ScsiScript::SetAddress(platform::ScsiAddress address) {
  std::lock_guard lock(mutex_);
  address_ = address;
  addressError_ = 0;
}
void ScsiScript::FailAddress(int error) {
  std::lock_guard lock(mutex_);
  addressError_ = error;
}
void ScsiScript::SetGeometry(const DISK_GEOMETRY& geometry) {
  std::lock_guard lock(mutex_);
  geometry_ = geometry;
  geometryError_ = 0;
}
void ScsiScript::FailGeometry(int error) {
  std::lock_guard lock(mutex_);
  geometryError_ = error;
}

void ScsiScript::SetNvmeLog(std::uint8_t logId, std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  // Entries are appended, and NvmeLogPage uses the first one with a matching id. A second
  // SetNvmeLog for the same id therefore does not replace the first.
  nvmeLogs_.emplace_back(logId, std::move(bytes));
  nvmeLogError_ = 0;
}
void ScsiScript::FailNvmeLog(int error) {
  std::lock_guard lock(mutex_);
  nvmeLogError_ = error;
}
std::vector<ScsiScript::NvmeLogCall> ScsiScript::NvmeLogCalls() const {
  std::lock_guard lock(mutex_);
  return nvmeLogCalls_;
}
int ScsiScript::NvmeLogPage(std::uint8_t logId, std::uint32_t nsid, std::uint32_t offset,
                            std::span<std::uint8_t> out) {
  std::lock_guard lock(mutex_);
  // The request is recorded even when an injected error answers it.
  nvmeLogCalls_.push_back({logId, nsid, offset, out.size()});
  if (nvmeLogError_ != 0) return nvmeLogError_;
  // Zero-filling first makes bytes past the stored log read as zero. For example, reading at
  // offset 256 of a 512-byte log into a 4096-byte buffer copies 256 bytes and leaves the rest
  // zero.
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  for (const auto& [id, bytes] : nvmeLogs_) {
    if (id != logId) continue;
    for (std::size_t i = 0; i < out.size() && offset + i < bytes.size(); ++i) {
      out[i] = bytes[offset + i];
    }
    return 0;
  }
  return EIO;  // a log the controller does not have
}

// The factory holds a shared_ptr to the script, keeping it alive as long as any copy of the
// factory exists.
platform::ScsiTargetFactory ScsiScript::Factory() {
  std::shared_ptr<ScsiScript> self = shared_from_this();
  return [self]() { return self->NewTarget(); };
}

// Targets are numbered from 0 in creation order. Only the counter update is done under the lock.
std::unique_ptr<platform::ScsiTarget> ScsiScript::NewTarget() {
  unsigned index;
  {
    std::lock_guard lock(mutex_);
    index = targets_++;
  }
  return std::make_unique<ScriptedTarget>(shared_from_this(), index);
}

unsigned ScsiScript::TargetsCreated() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

std::vector<LoggedCommand> ScsiScript::Log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::size_t ScsiScript::CountOf(std::uint8_t opcode) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      log_.begin(), log_.end(),
      [opcode](const LoggedCommand& c) { return !c.cdb.empty() && c.cdb[0] == opcode; }));
}

void ScsiScript::ClearLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// Under the lock, the command is numbered and logged, and the newest matching rule is chosen and
// its count taken. The responder then runs outside the lock, so it may call the script's locked
// methods.
platform::ScsiCommandResult ScsiScript::Execute(std::span<const std::uint8_t> cdb,
                                                std::span<std::uint8_t> data,
                                                std::uint32_t timeoutMs, unsigned targetIndex) {
  ScsiCall call;
  call.cdb = cdb;
  call.bufferSize = static_cast<std::uint32_t>(data.size());
  call.timeoutMs = timeoutMs;
  call.targetIndex = targetIndex;
  ScsiResponder responder;
  ScsiReply reply;
  {
    std::lock_guard lock(mutex_);
    call.scriptCall = commands_++;
    // The log keeps its own copy of the CDB because `cdb` refers to the caller's memory.
    log_.push_back(LoggedCommand{std::vector<std::uint8_t>(cdb.begin(), cdb.end()), call.bufferSize,
                                 timeoutMs, targetIndex});
    for (auto rule = rules_.rbegin(); rule != rules_.rend(); ++rule) {
      if (rule->match.Matches(cdb)) {
        call.ruleCall = rule->calls++;
        responder = rule->responder;
        break;
      }
    }
    if (!responder) reply = default_;
  }
  if (responder) reply = responder(call);

  platform::ScsiCommandResult result;
  result.transportError = reply.transportError;
  result.status = reply.status;
  // Data is cut to the smaller of the reply and the buffer. Unless the reply sets `transferred`,
  // that copied count is reported: a 36-byte reply into a 16-byte buffer copies and reports 16.
  const std::size_t copied = std::min(reply.data.size(), data.size());
  if (copied != 0) std::memcpy(data.data(), reply.data.data(), copied);
  result.transferred = reply.transferred ? *reply.transferred : static_cast<std::uint32_t>(copied);
  // Sense is cut to the size of result.sense. senseLength may report a length other than the bytes
  // supplied.
  const std::size_t senseBytes = std::min(reply.sense.size(), sizeof(result.sense));
  if (senseBytes != 0) std::memcpy(result.sense, reply.sense.data(), senseBytes);
  result.senseLength =
      reply.senseLength ? *reply.senseLength : static_cast<std::uint8_t>(senseBytes);
  return result;
}

int ScsiScript::Capabilities(IO_SCSI_CAPABILITIES& caps) const {
  std::lock_guard lock(mutex_);
  if (capsError_ != 0) return capsError_;
  caps = caps_;
  return 0;
}

// bytesReturned stays 0 on every failure. Stored data larger than `out` gives ENOSPC and copies
// nothing.
int ScsiScript::InquiryData(std::span<std::uint8_t> out, std::uint32_t& bytesReturned) const {
  std::lock_guard lock(mutex_);
  bytesReturned = 0;
  if (inquiryError_ != 0) return inquiryError_;
  if (inquiry_.size() > out.size()) return ENOSPC;
  if (!inquiry_.empty()) std::memcpy(out.data(), inquiry_.data(), inquiry_.size());
  bytesReturned = static_cast<std::uint32_t>(inquiry_.size());
  return 0;
}

int ScsiScript::Address(platform::ScsiAddress& address) const {
  std::lock_guard lock(mutex_);
  if (addressError_ != 0) return addressError_;
  address = address_;
  return 0;
}

int ScsiScript::Geometry(DISK_GEOMETRY& geometry) const {
  std::lock_guard lock(mutex_);
  if (geometryError_ != 0) return geometryError_;
  geometry = geometry_;
  return 0;
}

platform::ScsiCommandResult ScriptedTarget::Execute(std::span<const std::uint8_t> cdb,
                                                    std::span<std::uint8_t> data,
                                                    std::uint32_t timeoutMs) {
  // The target's index goes into the log so a test can tell which target sent each command.
  return script_->Execute(cdb, data, timeoutMs, index_);
}
int ScriptedTarget::Capabilities(IO_SCSI_CAPABILITIES& caps) { return script_->Capabilities(caps); }
int ScriptedTarget::InquiryData(std::span<std::uint8_t> out, std::uint32_t& bytesReturned) {
  return script_->InquiryData(out, bytesReturned);
}
int ScriptedTarget::Address(platform::ScsiAddress& address) { return script_->Address(address); }
int ScriptedTarget::Geometry(DISK_GEOMETRY& geometry) { return script_->Geometry(geometry); }
int ScriptedTarget::NvmeLogPage(std::uint8_t logId, std::uint32_t nsid, std::uint32_t offset,
                                std::span<std::uint8_t> out) {
  return script_->NvmeLogPage(logId, nsid, offset, out);
}

// ---- replies ----

ScsiReply Good(std::vector<std::uint8_t> data) {
  // `transferred` is left unset, so Execute reports the number of bytes copied from `data`.
  ScsiReply reply;
  reply.data = std::move(data);
  return reply;
}

// No data is attached: the caller's buffer is left as it was, yet `count` bytes are reported as
// transferred.
ScsiReply GoodTransferred(std::uint32_t count) {
  ScsiReply reply;
  reply.transferred = count;
  return reply;
}

ScsiReply CheckConditionSense(std::vector<std::uint8_t> sense) {
  ScsiReply reply;
  reply.status = scsi::kStatusCheckCondition;
  reply.sense = std::move(sense);
  return reply;
}

ScsiReply CheckCondition(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
  return CheckConditionSense(FixedSense(key, asc, ascq));
}

ScsiReply TransportFailure(int error) {
  ScsiReply reply;
  reply.transportError = error;
  return reply;
}

// Passing the LBA as the information field makes FixedSense set the VALID bit and store the LBA in
// bytes 3 to 6.
ScsiReply MediumError(std::uint32_t lba) {
  return CheckConditionSense(
      FixedSense(scsi::kMediumError, scsi::kAscUnrecoveredReadError, 0, lba));
}
ScsiReply InvalidOpcode() {
  return CheckCondition(scsi::kIllegalRequest, scsi::kAscInvalidOpcode, 0);
}
ScsiReply LbaOutOfRange() {
  return CheckCondition(scsi::kIllegalRequest, scsi::kAscLbaOutOfRange, 0);
}
ScsiReply InvalidFieldInCdb() {
  return CheckCondition(scsi::kIllegalRequest, scsi::kAscInvalidFieldInCdb, 0);
}

// ---- data builders ----

namespace {
void PutText(std::vector<std::uint8_t>& out, std::size_t at, const std::string& text,
             std::size_t width) {
  // Pads with spaces to `width` and cuts longer text. For example, "ABC" in width 8 becomes "ABC"
  // followed by five spaces.
  for (std::size_t i = 0; i < width; ++i)
    out[at + i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
}
}  // namespace

std::vector<std::uint8_t> FixedSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq,
                                     std::optional<std::uint32_t> information) {
  // The high bit of byte 0 is set only when information is given. The sense key is kept to its low
  // four bits. Byte 7, the additional length, is 10, so the described fields end at byte 17.
  std::vector<std::uint8_t> sense(scsi::kFixedSenseLength, 0);
  sense[0] = information ? (0x80 | scsi::kFixedSenseCurrent) : scsi::kFixedSenseCurrent;
  sense[scsi::kFixedSenseKeyByte] = key & 0x0F;
  if (information) scsi::PutBe32(sense.data() + 3, *information);
  sense[7] = 10;
  sense[12] = asc;
  sense[13] = ascq;
  return sense;
}

// READ CAPACITY(10) reports the last LBA, not the block count: a 1000-block disk is described with
// lastLba 999.
std::vector<std::uint8_t> ReadCapacity10Data(std::uint32_t lastLba, std::uint32_t blockLength) {
  std::vector<std::uint8_t> data(8, 0);
  scsi::PutBe32(data.data(), lastLba);
  scsi::PutBe32(data.data() + 4, blockLength);
  return data;
}

// The 32-byte reply holds an 8-byte last LBA, then the block length in bytes 8 to 11. The
// remaining bytes are zero.
std::vector<std::uint8_t> ReadCapacity16Data(std::uint64_t lastLba, std::uint32_t blockLength) {
  std::vector<std::uint8_t> data(32, 0);
  scsi::PutBe64(data.data(), lastLba);
  scsi::PutBe32(data.data() + 8, blockLength);
  return data;
}

std::vector<std::uint8_t> ModeSense6Reply(std::vector<std::uint8_t> page,
                                          std::optional<BlockDescriptor> descriptor,
                                          std::uint8_t deviceSpecific, std::uint8_t mediumType) {
  // The reply is a 4-byte header, an optional 8-byte block descriptor and then the page. Byte 0
  // excludes itself and is capped at 255: with no descriptor and a 12-byte page, the reply is 16
  // bytes and byte 0 is 15.
  const std::size_t descriptorLength = descriptor ? 8 : 0;
  std::vector<std::uint8_t> reply(4 + descriptorLength, 0);
  reply[1] = mediumType;
  reply[2] = deviceSpecific;
  reply[3] = static_cast<std::uint8_t>(descriptorLength);
  if (descriptor) {
    reply[4] = descriptor->density;
    scsi::PutBe24(reply.data() + 5, descriptor->blocks & 0xFFFFFFu);
    scsi::PutBe24(reply.data() + 9, descriptor->blockLength & 0xFFFFFFu);
  }
  reply.insert(reply.end(), page.begin(), page.end());
  reply[0] = static_cast<std::uint8_t>(std::min<std::size_t>(reply.size() - 1, 255));
  return reply;
}

std::vector<std::uint8_t> ModePage(std::uint8_t code, std::vector<std::uint8_t> body) {
  // The page starts with its code byte, then a length byte holding the body size.
  std::vector<std::uint8_t> page{code, static_cast<std::uint8_t>(body.size())};
  page.insert(page.end(), body.begin(), body.end());
  return page;
}

std::vector<std::uint8_t> StandardInquiry(std::uint8_t peripheral, const std::string& vendor,
                                          const std::string& product, const std::string& revision,
                                          std::uint8_t flags7, bool removable,
                                          std::uint8_t version) {
  // The 36-byte standard layout: byte 1 bit 7 marks removable media, and vendor (bytes 8-15),
  // product (bytes 16-31) and revision (bytes 32-35) are space-padded.
  std::vector<std::uint8_t> data(36, 0);
  data[0] = peripheral;
  data[1] = removable ? 0x80 : 0x00;
  data[2] = version;
  data[3] = 0x02;  // response data format 2
  data[4] = 31;    // additional length
  data[7] = flags7;
  PutText(data, 8, vendor, 8);
  PutText(data, 16, product, 16);
  PutText(data, 32, revision, 4);
  return data;
}

std::vector<std::uint8_t> InquiryDataList(const std::vector<InquiryEntry>& entries,
                                          std::optional<std::uint8_t> buses) {
  // The bus count is the highest bus in the entries plus 1, unless `buses` overrides it. Entries
  // on buses 0 and 2 give three bus records, with bus 1 left at zero units.
  std::size_t busCount = 0;
  for (const auto& e : entries) busCount = std::max<std::size_t>(busCount, e.bus + 1u);
  if (buses) busCount = *buses;
  std::vector<std::uint8_t> out(kBusInfoBusDataOffset + kBusDataSize * busCount, 0);
  out[0] = static_cast<std::uint8_t>(busCount);
  // Offset 0 can mean "none" because entries always start after the bus records.
  std::vector<std::size_t> lastEntry(256, 0);  // offset of the last entry per bus, 0 = none
  for (const auto& e : entries) {
    const std::size_t at = out.size();
    out.resize(at + kInquiryEntryHeaderSize + e.inquiry.size(), 0);
    out[at + 0] = e.bus;
    out[at + 1] = e.target;
    out[at + 2] = e.lun;
    out[at + 3] = e.claimed ? 1 : 0;
    scsi::PutLe32(out.data() + at + 4, static_cast<std::uint32_t>(e.inquiry.size()));
    std::copy(e.inquiry.begin(), e.inquiry.end(),
              out.begin() + static_cast<std::ptrdiff_t>(at + kInquiryEntryHeaderSize));
    // Each bus record counts its units and holds the offset of its first entry at +4. Each entry
    // holds the offset of the next entry on the same bus at +8, which chains the bus's entries
    // into a list. Entries on a bus at or beyond the count are written but not linked.
    if (e.bus < busCount) {
      const std::size_t busEntry = kBusInfoBusDataOffset + kBusDataSize * e.bus;
      out[busEntry] = static_cast<std::uint8_t>(out[busEntry] + 1);  // logical units
      out[busEntry + 1] = 7;                                         // initiator id
      if (lastEntry[e.bus] == 0) {
        scsi::PutLe32(out.data() + busEntry + 4, static_cast<std::uint32_t>(at));
      } else {
        scsi::PutLe32(out.data() + lastEntry[e.bus] + 8, static_cast<std::uint32_t>(at));
      }
    }
    lastEntry[e.bus] = at;
  }
  return out;
}

// READ(10) holds a big-endian LBA in bytes 2 to 5 and a block count in bytes 7 and 8. `byte1`
// fills the flag byte as given.
std::vector<std::uint8_t> Read10Cdb(std::uint32_t lba, std::uint16_t blocks, std::uint8_t byte1) {
  std::vector<std::uint8_t> cdb(10, 0);
  cdb[0] = scsi::kRead10;
  cdb[1] = byte1;
  scsi::PutBe32(cdb.data() + 2, lba);
  scsi::PutBe16(cdb.data() + 7, blocks);
  return cdb;
}

// A CDB shorter than 6 bytes gives 0, the same value as LBA 0.
std::uint32_t Read10Lba(std::span<const std::uint8_t> cdb) {
  if (cdb.size() < 6) return 0;
  return scsi::GetBe32(cdb.data() + 2);
}

std::uint16_t Read10Blocks(std::span<const std::uint8_t> cdb) {
  if (cdb.size() < 9) return 0;
  return static_cast<std::uint16_t>(scsi::GetBe16(cdb.data() + 7));
}

}  // namespace testsupport
