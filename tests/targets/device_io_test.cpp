// DeviceIoControl: translation of the pass-through records into target
// calls and back, the record checks, and the other control codes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/nt.h"
#include "platform/scsi_port.h"
#include "platform/scsi_target.h"
#include "test_kit.h"

namespace {

using platform::ScsiCommandResult;

// What the fake target saw and what it answers.
struct FakeState {
  // Returned as it stands by every Execute; the tests check how the call under test turns it into
  // the record fields.
  ScsiCommandResult reply;
  std::uint8_t fill = 0x5A;  // data byte written for each transferred byte
  // Counts Execute calls; tests compare it before and after a request to tell whether the request
  // reached the target at all.
  int executed = 0;
  // The CDB, buffer address, buffer size and timeout of the most recent Execute only.
  std::vector<std::uint8_t> cdb;
  std::uint8_t* dataAddress = nullptr;
  std::size_t dataSize = 0;
  std::uint32_t timeoutMs = 0;
  // Factory calls, counted by the fixture's factory lambda.
  int created = 0;
  // Returned by Capabilities after it has filled the fields anyway.
  int capabilitiesError = 0;
  // How many bytes of 0x11 InquiryData writes; an output smaller than this gets ENOSPC instead.
  std::uint32_t inquiryBytes = 0;
  // While false, NvmeLogPage defers to the ScsiTarget base, which the tests expect to fail with
  // ENOTTY.
  bool speaksNvme = false;
  int nvmeError = 0;
  // Arguments of the last NVMe log read that reached the fake; logBytes is the size of its output.
  std::uint8_t logId = 0;
  std::uint32_t nsid = 0, logOffset = 0;
  std::size_t logBytes = 0;
};

// A target that answers from a FakeState shared with the test and writes what each call asked back
// into that state.
class FakeTarget : public platform::ScsiTarget {
 public:
  explicit FakeTarget(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}
  ScsiCommandResult Execute(std::span<const std::uint8_t> cdb, std::span<std::uint8_t> data,
                            std::uint32_t timeoutMs) override {
    ++state_->executed;
    state_->cdb.assign(cdb.begin(), cdb.end());
    state_->dataAddress = data.data();
    state_->dataSize = data.size();
    state_->timeoutMs = timeoutMs;
    // Only min(reported, buffer size) bytes are filled, so the first untouched byte of the
    // caller's area shows how far data went; the reply is returned unclipped, so any capping seen
    // in the record is done by the call under test.
    const std::size_t fill = std::min<std::size_t>(state_->reply.transferred, data.size());
    std::memset(data.data(), state_->fill, fill);
    return state_->reply;
  }
  int Capabilities(IO_SCSI_CAPABILITIES& caps) override {
    // Length is the structure's size, which the capabilities test expects back as the returned
    // byte count.
    caps.Length = sizeof caps;
    caps.MaximumTransferLength = 65536;
    caps.MaximumPhysicalPages = 17;
    caps.AlignmentMask = 3;
    caps.TaggedQueuing = 1;
    return state_->capabilitiesError;
  }
  int InquiryData(std::span<std::uint8_t> out, std::uint32_t& bytesReturned) override {
    if (out.size() < state_->inquiryBytes) return ENOSPC;
    std::memset(out.data(), 0x11, state_->inquiryBytes);
    bytesReturned = state_->inquiryBytes;
    return 0;
  }
  int NvmeLogPage(std::uint8_t logId, std::uint32_t nsid, std::uint32_t offset,
                  std::span<std::uint8_t> out) override {
    if (!state_->speaksNvme) return ScsiTarget::NvmeLogPage(logId, nsid, offset, out);
    state_->logId = logId;
    state_->nsid = nsid;
    state_->logOffset = offset;
    state_->logBytes = out.size();
    std::memset(out.data(), 0x5A, out.size());
    return state_->nvmeError;
  }
  int Address(platform::ScsiAddress& address) override {
    // Path, target and LUN 1, 2, 3, which the tests expect in every pass-through record, refused
    // ones included.
    address = {1, 2, 3};
    return 0;
  }
  int Geometry(DISK_GEOMETRY& geometry) override {
    geometry = {};
    geometry.Cylinders = 1000;
    geometry.MediaType = FixedMedia;
    geometry.TracksPerCylinder = 255;
    geometry.SectorsPerTrack = 63;
    geometry.BytesPerSector = 512;
    return 0;
  }

 private:
  std::shared_ptr<FakeState> state_;
};

// The two records as the benchmark lays them out.
struct PlainRecord {
  // Header, filler to 48, sense at 48 and data at 80: the offsets FillHeader and ModeSense write,
  // and 44 + 4 + 32 + 512 = 592.
  SCSI_PASS_THROUGH Spt;
  ULONG Filler;
  UCHAR SenseArea[32];
  UCHAR DataArea[512];
};
static_assert(sizeof(PlainRecord) == 592);

struct DirectRecord {
  // The same header, filler and sense as PlainRecord, so the sense area ends at 80 and the pointer
  // follows it.
  SCSI_PASS_THROUGH Sptd;
  ULONG Filler;
  UCHAR SenseArea[32];
  void* DataBufferAddress;
};
// Ties this layout to the offset from which the call reads the buffer pointer.
static_assert(offsetof(DirectRecord, DataBufferAddress) == kDirectAddressOffset);

// Asking 24 sense bytes at offset 48 leaves the last 8 bytes of the 32-byte sense area unused,
// which the clipping tests rely on; TimeOutValue is in seconds and reaches the target as 200000
// ms.
void FillHeader(SCSI_PASS_THROUGH& header, UCHAR cdbLength, ULONG dataLength) {
  header.Length = sizeof(SCSI_PASS_THROUGH);
  header.CdbLength = cdbLength;
  header.SenseInfoLength = 24;
  header.DataIn = SCSI_IOCTL_DATA_IN;
  header.DataTransferLength = dataLength;
  header.TimeOutValue = 200;
  header.SenseInfoOffset = 48;
}

class DeviceIo : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("fake-device");
    // The lambda keeps its own shared pointer, so every target the factory makes shares the
    // fixture's FakeState and bumps created.
    auto state = state_;
    platform::AttachTestDevice(path_,
                               [state] {
                                 ++state->created;
                                 return std::make_unique<FakeTarget>(state);
                               },
                               {});
    handle_ = CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    // An ASSERT in SetUp stops the test before its body would run without a handle.
    ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp assertion, so the handle is closed only when it was
    // opened.
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    platform::DetachTestDevice(path_);
  }

  // A MODE SENSE in the plain record: 192 bytes asked, output 272.
  PlainRecord ModeSense() {
    PlainRecord record;
    std::memset(&record, 0xEE, sizeof record);  // what the call must not touch shows up
    // Header, filler and sense, the first 80 bytes, start zeroed; only the data area keeps 0xEE.
    std::memset(&record, 0, 80);
    FillHeader(record.Spt, 6, 192);
    record.Spt.DataBufferOffset = 80;
    // MODE SENSE(6); CDB byte 4, 0xC0 = 192, is the allocation length, equal to
    // DataTransferLength, and 80 + 192 = 272 is the output length the tests pass.
    record.Spt.Cdb[0] = 0x1A;
    record.Spt.Cdb[2] = 0x08;
    record.Spt.Cdb[4] = 0xC0;
    return record;
  }

  // A READ(10) in the direct record, into `buffer`.
  DirectRecord Read10(std::uint8_t* buffer, ULONG length) {
    DirectRecord record{};
    FillHeader(record.Sptd, 10, length);
    record.Sptd.Cdb[0] = 0x28;
    // A transfer length of one block, in the low byte of the CDB's length field.
    record.Sptd.Cdb[8] = 1;
    // The offset field carries the low 32 bits of the buffer's address, which the call compares
    // with DataBufferAddress.
    record.Sptd.DataBufferOffset = static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(buffer));
    record.DataBufferAddress = buffer;
    return record;
  }

  BOOL Plain(PlainRecord& record, DWORD inLength, DWORD outLength, DWORD& returned) {
    return DeviceIoControl(handle_, IOCTL_SCSI_PASS_THROUGH, &record, inLength, &record, outLength,
                           &returned, nullptr);
  }
  BOOL Direct(DirectRecord& record, DWORD& returned) {
    // Input and output both end at 80, the end of the sense area.
    return DeviceIoControl(handle_, IOCTL_SCSI_PASS_THROUGH_DIRECT, &record, 80, &record, 80,
                           &returned, nullptr);
  }

  testsupport::TempDir dir_;
  std::string path_;
  std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>();
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(DeviceIo, PlainRequestRunsTheCdbAndReturnsData) {
  // The target reports 100 of the 192 bytes asked.
  state_->reply.transferred = 100;
  PlainRecord record = ModeSense();
  DWORD returned = 0;
  ASSERT_EQ(Plain(record, 44, 272, returned), 1);

  ASSERT_EQ(state_->executed, 1);
  EXPECT_EQ(state_->cdb, (std::vector<std::uint8_t>{0x1A, 0, 0x08, 0, 0xC0, 0}));
  EXPECT_EQ(state_->dataAddress, record.DataArea);
  EXPECT_EQ(state_->dataSize, 192u);
  // TimeOutValue 200 seconds becomes 200000 milliseconds.
  EXPECT_EQ(state_->timeoutMs, 200000u);

  EXPECT_EQ(record.Spt.ScsiStatus, 0);
  EXPECT_EQ(record.Spt.DataTransferLength, 100u);
  EXPECT_EQ(record.Spt.SenseInfoLength, 0);
  EXPECT_EQ(record.Spt.PathId, 1);
  EXPECT_EQ(record.Spt.TargetId, 2);
  EXPECT_EQ(record.Spt.Lun, 3);
  // Length and data offset come back unchanged: only result fields are written back.
  EXPECT_EQ(record.Spt.Length, 44);
  EXPECT_EQ(record.Spt.DataBufferOffset, 80u);
  // Returned runs to the end of the data actually moved: data offset 80 plus 100 bytes.
  EXPECT_EQ(returned, 80u + 100u);
  EXPECT_EQ(record.DataArea[0], 0x5A);
  EXPECT_EQ(record.DataArea[99], 0x5A);
  EXPECT_EQ(record.DataArea[100], 0xEE);
  EXPECT_EQ(record.DataArea[192], 0xEE);  // past the output length: untouched
}

TEST_F(DeviceIo, CheckConditionIsASuccessfulCallWithSense) {
  state_->reply.status = 2;
  state_->reply.senseLength = 18;
  // The target offers 32 sense bytes but reports only 18 as valid.
  for (int i = 0; i < 32; ++i) state_->reply.sense[i] = static_cast<std::uint8_t>(0x70 + i);
  PlainRecord record = ModeSense();
  record.Spt.DataTransferLength = 0;  // a TEST UNIT READY
  std::memset(record.Spt.Cdb, 0, sizeof record.Spt.Cdb);
  DWORD returned = 0;
  ASSERT_EQ(Plain(record, 44, 80, returned), 1);
  EXPECT_EQ(record.Spt.ScsiStatus, 2);
  EXPECT_EQ(record.Spt.SenseInfoLength, 18);
  EXPECT_EQ(record.Spt.DataTransferLength, 0u);
  EXPECT_EQ(record.SenseArea[0], 0x70);
  EXPECT_EQ(record.SenseArea[17], 0x70 + 17);
  EXPECT_EQ(record.SenseArea[18], 0);  // zeroed by the sender, not written
  // With no data moved, returned stops at the end of the sense: offset 48 plus 18 bytes.
  EXPECT_EQ(returned, 48u + 18u);
  EXPECT_EQ(state_->dataSize, 0u);
}

TEST_F(DeviceIo, SenseIsClippedToTheLengthAsked) {
  state_->reply.status = 2;
  // The target reports 32 sense bytes against the 24 asked, so only 24 are copied and reported.
  state_->reply.senseLength = 32;
  std::memset(state_->reply.sense, 0x33, sizeof state_->reply.sense);
  PlainRecord record = ModeSense();
  // 0xCC marks the sense bytes beyond the 24 asked, which must stay as they are.
  std::memset(record.SenseArea, 0xCC, sizeof record.SenseArea);
  DWORD returned = 0;
  ASSERT_EQ(Plain(record, 44, 272, returned), 1);
  EXPECT_EQ(record.Spt.SenseInfoLength, 24);
  EXPECT_EQ(record.SenseArea[23], 0x33);
  EXPECT_EQ(record.SenseArea[24], 0xCC);
}

TEST_F(DeviceIo, TargetTransferringTooMuchIsCappedToTheLengthAsked) {
  // 100000 reported against 192 asked: the call caps the count at 192, and returned is 80 + 192 =
  // 272.
  state_->reply.transferred = 100000;
  PlainRecord record = ModeSense();
  DWORD returned = 0;
  ASSERT_EQ(Plain(record, 44, 272, returned), 1);
  EXPECT_EQ(record.Spt.DataTransferLength, 192u);
  EXPECT_EQ(returned, 272u);
}

TEST_F(DeviceIo, DirectRequestMovesDataIntoTheCallersBuffer) {
  std::vector<std::uint8_t> buffer(65536, 0);
  state_->reply.transferred = 4096;
  // The length is 512 short of the buffer, so the target must see the length asked, not the
  // buffer's size.
  DirectRecord record = Read10(buffer.data(), 65536 - 512);
  DWORD returned = 0;
  ASSERT_EQ(Direct(record, returned), 1);
  EXPECT_EQ(state_->dataAddress, buffer.data());
  EXPECT_EQ(state_->dataSize, 65536u - 512u);
  EXPECT_EQ(state_->cdb.size(), 10u);
  EXPECT_EQ(state_->cdb[0], 0x28);
  EXPECT_EQ(record.Sptd.ScsiStatus, 0);
  EXPECT_EQ(record.Sptd.DataTransferLength, 4096u);
  EXPECT_EQ(record.Sptd.PathId, 1);
  EXPECT_EQ(record.Sptd.TargetId, 2);
  EXPECT_EQ(record.Sptd.Lun, 3);
  // A direct request returns only the 80-byte record; the data went straight into the caller's
  // buffer, not into the output.
  EXPECT_EQ(returned, 80u);
  EXPECT_EQ(buffer[4095], 0x5A);
  EXPECT_EQ(buffer[4096], 0);
}

TEST_F(DeviceIo, DirectRequestWithSense) {
  std::vector<std::uint8_t> buffer(512, 0);
  state_->reply.status = 2;
  // 30 reported sense bytes are clipped to the 24 asked; from byte 24 on the area stays as Read10
  // zeroed it.
  state_->reply.senseLength = 30;
  std::memset(state_->reply.sense, 0x44, sizeof state_->reply.sense);
  DirectRecord record = Read10(buffer.data(), 512);
  DWORD returned = 0;
  ASSERT_EQ(Direct(record, returned), 1);
  EXPECT_EQ(record.Sptd.ScsiStatus, 2);
  EXPECT_EQ(record.Sptd.SenseInfoLength, 24);
  EXPECT_EQ(record.SenseArea[23], 0x44);
  EXPECT_EQ(record.SenseArea[24], 0);
  // The reply reports no transferred bytes, so the record says 0 although 512 were asked.
  EXPECT_EQ(record.Sptd.DataTransferLength, 0u);
  EXPECT_EQ(returned, 80u);
}

TEST_F(DeviceIo, TransportErrorFailsTheCallWithItsErrno) {
  state_->reply.transportError = EIO;
  state_->reply.status = 2;
  PlainRecord record = ModeSense();
  // A non-zero starting value shows that a failed call resets returned to 0.
  DWORD returned = 7;
  SetLastError(0);
  EXPECT_EQ(Plain(record, 44, 272, returned), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EIO));
  EXPECT_EQ(returned, 0u);
  // Status stays 0 although the reply carried 2: a transport failure delivers no SCSI status.
  EXPECT_EQ(record.Spt.ScsiStatus, 0);
  // The address comes back all the same: the sender's zeros would name
  // another device.
  EXPECT_EQ(record.Spt.PathId, 1);
  EXPECT_EQ(record.Spt.TargetId, 2);
  EXPECT_EQ(record.Spt.Lun, 3);

  std::vector<std::uint8_t> buffer(512);
  state_->reply.transportError = ETIMEDOUT;
  DirectRecord direct = Read10(buffer.data(), 512);
  EXPECT_EQ(Direct(direct, returned), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ETIMEDOUT));
  EXPECT_EQ(direct.Sptd.PathId, 1);
  EXPECT_EQ(direct.Sptd.TargetId, 2);
  EXPECT_EQ(direct.Sptd.Lun, 3);
}

// Only reading commands reach a target, through either record: the rest
// fail the call before the target sees them.
TEST_F(DeviceIo, OnlyReadingCommandsReachTheTarget) {
  struct Case {
    std::vector<std::uint8_t> cdb;
    bool passes;
  };
  // Each CDB goes through both records: a passing one reaches the target twice, a refused one
  // fails with EPERM and never reaches it; 0x9E passes only with 0x10 in byte 1.
  const Case cases[] = {
      {{0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, false},                        // WRITE(10)
      {{0x0A, 0, 0, 0, 1, 0}, false},                                    // WRITE(6)
      {{0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, false},      // WRITE(16)
      {{0x04, 0, 0, 0, 0, 0}, false},                                    // FORMAT UNIT
      {{0x15, 0x10, 0, 0, 12, 0}, false},                                // MODE SELECT(6)
      {{0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},                        // SYNCHRONIZE CACHE
      {{0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, false},  // another action
      {{0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, true},   // READ CAPACITY(16)
      {{0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, true},                         // READ(10)
      {{0x12, 0, 0, 0, 36, 0}, true},                                    // INQUIRY
  };
  std::vector<std::uint8_t> buffer(512);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "opcode 0x" << std::hex << int{c.cdb[0]});
    const int before = state_->executed;
    PlainRecord plain = ModeSense();
    // CdbLength follows each CDB, so 6, 10 and 16 byte CDBs replace the MODE SENSE in the same
    // record.
    plain.Spt.CdbLength = static_cast<UCHAR>(c.cdb.size());
    std::memcpy(plain.Spt.Cdb, c.cdb.data(), c.cdb.size());
    DWORD returned = 7;
    SetLastError(0);
    EXPECT_EQ(Plain(plain, 44, 272, returned) != 0, c.passes);
    if (!c.passes) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(EPERM));
    }

    DirectRecord direct = Read10(buffer.data(), 512);
    direct.Sptd.CdbLength = static_cast<UCHAR>(c.cdb.size());
    std::memcpy(direct.Sptd.Cdb, c.cdb.data(), c.cdb.size());
    SetLastError(0);
    EXPECT_EQ(Direct(direct, returned) != 0, c.passes);
    if (!c.passes) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(EPERM));
    }
    EXPECT_EQ(state_->executed - before, c.passes ? 2 : 0);
  }
}

// One malformed plain record: how to spoil a valid MODE SENSE, and the input and output lengths to
// pass with it.
struct PlainCheck {
  const char* name;
  void (*spoil)(PlainRecord&);
  DWORD inLength;
  DWORD outLength;
};

TEST_F(DeviceIo, PlainRecordChecks) {
  // Limits traced from ModeSense: data ends at 80 + 192 = 272, so 193 bytes or offset 81 overrun
  // the output; 0xFFFFFF00 + 0x200 wraps to 0x100 in 32 bits, under 272, yet must be refused;
  // sense at 260 + 24 = 284 overruns 272.
  const PlainCheck cases[] = {
      {"header length not 44", [](PlainRecord& r) { r.Spt.Length = 40; }, 44, 272},
      {"no CDB", [](PlainRecord& r) { r.Spt.CdbLength = 0; }, 44, 272},
      {"CDB longer than 16", [](PlainRecord& r) { r.Spt.CdbLength = 17; }, 44, 272},
      {"data past the output", [](PlainRecord& r) { r.Spt.DataTransferLength = 193; }, 44, 272},
      {"data offset past the output", [](PlainRecord& r) { r.Spt.DataBufferOffset = 81; }, 44, 272},
      {"offset and length wrap around",
       [](PlainRecord& r) {
         r.Spt.DataBufferOffset = 0xFFFFFF00u;
         r.Spt.DataTransferLength = 0x200;
       },
       44, 272},
      {"sense past the output", [](PlainRecord& r) { r.Spt.SenseInfoOffset = 260; }, 44, 272},
      {"input shorter than the header", [](PlainRecord&) {}, 43, 272},
      {"output shorter than the header",
       [](PlainRecord& r) {
         r.Spt.DataTransferLength = 0;
         // With no data and no sense, only the 40-byte output against the 44-byte header is wrong.
         r.Spt.SenseInfoLength = 0;
       },
       44, 40},
  };
  for (const PlainCheck& c : cases) {
    SCOPED_TRACE(c.name);
    PlainRecord record = ModeSense();
    c.spoil(record);
    DWORD returned = 0;
    SetLastError(0);
    EXPECT_EQ(Plain(record, c.inLength, c.outLength, returned), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    // The address is checked only when the whole header could be read and written back.
    if (c.inLength >= 44 && c.outLength >= 44) {
      // A refused record still learns the address.
      EXPECT_EQ(record.Spt.PathId, 1);
      EXPECT_EQ(record.Spt.TargetId, 2);
      EXPECT_EQ(record.Spt.Lun, 3);
    }
  }
  // No refused record reached the target.
  EXPECT_EQ(state_->executed, 0);
}

struct DirectCheck {
  const char* name;
  void (*spoil)(DirectRecord&);
  DWORD inLength;
  DWORD outLength;
};

TEST_F(DeviceIo, DirectRecordChecks) {
  // Sense at offset 60 plus 24 bytes ends at 84, past the 80-byte record; 79 bytes of input or
  // output cut the record short by one.
  const DirectCheck cases[] = {
      {"header length not 44", [](DirectRecord& r) { r.Sptd.Length = 80; }, 80, 80},
      {"no CDB", [](DirectRecord& r) { r.Sptd.CdbLength = 0; }, 80, 80},
      {"low half does not match the address", [](DirectRecord& r) { r.Sptd.DataBufferOffset += 4; },
       80, 80},
      {"no buffer for data",
       [](DirectRecord& r) {
         r.DataBufferAddress = nullptr;
         r.Sptd.DataBufferOffset = 0;
       },
       80, 80},
      {"sense past the record", [](DirectRecord& r) { r.Sptd.SenseInfoOffset = 60; }, 80, 80},
      {"input shorter than the record", [](DirectRecord&) {}, 79, 80},
      {"output shorter than the record", [](DirectRecord&) {}, 80, 79},
  };
  std::vector<std::uint8_t> buffer(512);
  for (const DirectCheck& c : cases) {
    SCOPED_TRACE(c.name);
    DirectRecord record = Read10(buffer.data(), 512);
    c.spoil(record);
    DWORD returned = 0;
    SetLastError(0);
    EXPECT_EQ(DeviceIoControl(handle_, IOCTL_SCSI_PASS_THROUGH_DIRECT, &record, c.inLength, &record,
                              c.outLength, &returned, nullptr),
              0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
  }
  EXPECT_EQ(state_->executed, 0);
}

TEST_F(DeviceIo, TargetIsMadeOnFirstUseOnly) {
  // Opening the handle in SetUp made no target; the factory runs at the first request, and the
  // second request reuses that target.
  EXPECT_EQ(state_->created, 0);
  PlainRecord record = ModeSense();
  DWORD returned = 0;
  ASSERT_EQ(Plain(record, 44, 272, returned), 1);
  record = ModeSense();
  ASSERT_EQ(Plain(record, 44, 272, returned), 1);
  EXPECT_EQ(state_->created, 1);
}

TEST_F(DeviceIo, CapabilitiesGeometryAndInquiryData) {
  IO_SCSI_CAPABILITIES caps{};
  DWORD returned = 0;
  ASSERT_EQ(DeviceIoControl(handle_, IOCTL_SCSI_GET_CAPABILITIES, nullptr, 0, &caps, sizeof caps,
                            &returned, nullptr),
            1);
  // 24 is the whole structure, the Length FakeTarget sets; 23 bytes of output are refused with
  // EINVAL.
  EXPECT_EQ(returned, 24u);
  EXPECT_EQ(caps.MaximumPhysicalPages, 17u);
  EXPECT_EQ(caps.AlignmentMask, 3u);
  EXPECT_EQ(DeviceIoControl(handle_, IOCTL_SCSI_GET_CAPABILITIES, nullptr, 0, &caps, 23, &returned,
                            nullptr),
            0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));

  // FakeTarget still fills the fields, but its error fails the call.
  state_->capabilitiesError = ENOTTY;
  EXPECT_EQ(DeviceIoControl(handle_, IOCTL_SCSI_GET_CAPABILITIES, nullptr, 0, &caps, sizeof caps,
                            &returned, nullptr),
            0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOTTY));

  DISK_GEOMETRY geometry{};
  ASSERT_EQ(DeviceIoControl(handle_, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                            sizeof geometry, &returned, nullptr),
            1);
  EXPECT_EQ(returned, 24u);
  EXPECT_EQ(geometry.Cylinders, 1000);
  EXPECT_EQ(geometry.BytesPerSector, 512u);

  // The list starts zeroed, so list[300] shows that only the 300 reported bytes were written.
  std::uint8_t list[2048] = {};
  state_->inquiryBytes = 300;
  ASSERT_EQ(DeviceIoControl(handle_, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, list, sizeof list,
                            &returned, nullptr),
            1);
  EXPECT_EQ(returned, 300u);
  EXPECT_EQ(list[299], 0x11);
  EXPECT_EQ(list[300], 0);
  // 200 bytes are fewer than the 300 the target holds; the target's ENOSPC becomes the call's
  // error.
  EXPECT_EQ(DeviceIoControl(handle_, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0, list, 200, &returned,
                            nullptr),
            0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOSPC));
}

TEST_F(DeviceIo, NvmeLogPageReachesTheTargetOrFailsWithItsErrno) {
  NVME_GET_LOG_PAGE_REQUEST request{};
  request.LogId = 0x02;
  request.NamespaceId = 0xFFFFFFFFu;
  request.Offset = 8;
  std::uint8_t log[512] = {};
  DWORD returned = 0;
  // Each call clears the last error first, so every check sees only that call's errno.
  const auto call = [&](DWORD inLength, DWORD outLength) {
    SetLastError(0);
    return DeviceIoControl(handle_, IOCTL_STORAGE_NVME_GET_LOG_PAGE, &request, inLength, log,
                           outLength, &returned, nullptr);
  };

  // A target that speaks no NVMe says so.
  EXPECT_EQ(call(sizeof request, sizeof log), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOTTY));

  // From here FakeTarget records the request and fills the whole output with 0x5A.
  state_->speaksNvme = true;
  ASSERT_EQ(call(sizeof request, sizeof log), 1);
  // Returned is the full output size, 512.
  EXPECT_EQ(returned, 512u);
  EXPECT_EQ(state_->logId, 0x02);
  EXPECT_EQ(state_->nsid, 0xFFFFFFFFu);
  EXPECT_EQ(state_->logOffset, 8u);
  EXPECT_EQ(state_->logBytes, 512u);
  EXPECT_EQ(log[511], 0x5A);

  state_->nvmeError = EACCES;
  EXPECT_EQ(call(sizeof request, sizeof log), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EACCES));
  // A failed log read reports no bytes.
  EXPECT_EQ(returned, 0u);
  state_->nvmeError = 0;

  // Requests the controller could not take never reach the target.
  state_->logBytes = 0;
  // A short request, an empty output, a 510-byte output and an offset of 6, neither a multiple of
  // 4, are each refused with EINVAL; logBytes still 0 afterwards shows none reached the target.
  const struct {
    const char* what;
    DWORD inLength, outLength;
    ULONG offset;
  } refused[] = {
      {"short request", sizeof request - 1, 512, 0},
      {"no output", sizeof request, 0, 0},
      {"output not whole dwords", sizeof request, 510, 0},
      {"offset not a whole dword", sizeof request, 512, 6},
  };
  for (const auto& c : refused) {
    request.Offset = c.offset;
    EXPECT_EQ(call(c.inLength, c.outLength), 0) << c.what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL)) << c.what;
  }
  EXPECT_EQ(state_->logBytes, 0u);
}

TEST_F(DeviceIo, UnknownCodeIsEinval) {
  std::uint8_t out[64];
  DWORD returned = 0;
  // 0x12345678 is no control code the call handles.
  EXPECT_EQ(DeviceIoControl(handle_, 0x12345678u, nullptr, 0, out, sizeof out, &returned, nullptr),
            0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
}

TEST_F(DeviceIo, OnlyDeviceHandlesTakeRequests) {
  const std::string file = dir_.File("results");
  HANDLE fileHandle = CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(fileHandle, INVALID_HANDLE_VALUE);
  // A null handle, the invalid handle value and a handle to a regular file all fail a pass-through
  // request with EBADF.
  for (HANDLE handle : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE, fileHandle}) {
    PlainRecord record = ModeSense();
    DWORD returned = 0;
    SetLastError(0);
    EXPECT_EQ(DeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH, &record, 44, &record, 272, &returned,
                              nullptr),
              0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
  }
  CloseHandle(fileHandle);
}

TEST(DeviceIoTarget, FactoryWithoutTargetFailsRequestsWithEnxio) {
  testsupport::TempDir dir;
  const std::string path = dir.File("no-target");
  // The factory yields an empty pointer, so no target exists; opening still succeeds, and the
  // first request fails with ENXIO.
  platform::AttachTestDevice(path, [] { return std::unique_ptr<platform::ScsiTarget>(); });
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  IO_SCSI_CAPABILITIES caps{};
  DWORD returned = 0;
  EXPECT_EQ(DeviceIoControl(handle, IOCTL_SCSI_GET_CAPABILITIES, nullptr, 0, &caps, sizeof caps,
                            &returned, nullptr),
            0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENXIO));
  CloseHandle(handle);
  platform::DetachTestDevice(path);
}

}  // namespace
