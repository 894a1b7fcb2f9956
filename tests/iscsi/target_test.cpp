// The iSCSI backend against a private tgtd: sessions, the commands and their
// results, the file-level reads, failed logins, timeouts and a target that
// goes away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "iscsi_target.h"
#include "target_common.h"
#include "private_target.h"
#include "program_runner.h"
#include "test_kit.h"

namespace {

using testsupport::Count;

using iscsitest::PrivateTarget;
using platform::iscsi::IscsiTarget;
using platform::iscsi::SessionOptions;
using Clock = std::chrono::steady_clock;

// 24 MiB is 49152 blocks of 512 bytes. That is large enough for the 9 MiB range below to need more
// than one 8 MiB READ(16).
constexpr std::uint64_t kImageBytes = 24u << 20;
// Every session logs in under this name. The EINVAL case in FailedLoginsGiveTheirErrors shows what
// happens when the name is not a valid iSCSI name.
constexpr char kInitiator[] = "iqn.2025-01.org.kelvarin:target-test";

std::vector<std::uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A parse failure is recorded with the offending text but does not stop the test. The URL is still
// returned, so the later Open reports its own error.
platform::drives::IscsiUrl UrlOf(const std::string& text) {
  platform::drives::IscsiUrl url;
  EXPECT_EQ(platform::drives::ParseIscsiUrl(text, url), 0) << text;
  return url;
}

// Ten seconds leaves plenty of room for a local tgtd to answer. Tests that measure timeouts change
// a copy of these options, never the defaults.
SessionOptions Options() {
  SessionOptions options;
  options.initiatorName = kInitiator;
  options.loginTimeoutMs = 10000;
  return options;
}

// This uses EXPECT rather than ASSERT because gtest's ASSERT macros return from the enclosing
// function, which must return void. Callers therefore ASSERT_NE on the handle themselves.
std::unique_ptr<IscsiTarget> OpenOrFail(const platform::drives::IscsiUrl& url,
                                        const SessionOptions& options = Options()) {
  int error = 0;
  auto target = IscsiTarget::Open(url, options, error);
  EXPECT_NE(target, nullptr) << "error " << error;
  return target;
}

// Time is measured on the steady clock, so a wall-clock change cannot push a measurement outside
// the timing bounds below.
double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Each test gets a fresh temporary directory and a 24 MiB image. tgtd is not started in SetUp, so
// a test can pass its own options to Start. Start must run before Url, which dereferences target_.
class IscsiTargetTest : public testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_.File("disk.img");
    testsupport::MakeImage(image_, kImageBytes);
  }
  void Start(const iscsitest::TargetOptions& options = {}) {
    target_ = std::make_unique<PrivateTarget>(image_, dir_.File("tgt"), options);
  }
  platform::drives::IscsiUrl Url() const { return UrlOf(target_->Url()); }

  testsupport::TempDir dir_;
  std::string image_;
  std::unique_ptr<PrivateTarget> target_;
};

TEST_F(IscsiTargetTest, ReportsTheLunOfItsSession) {
  iscsitest::TargetOptions options;
  options.lunParams = "vendor_id=ACME,product_id=LUN-UNDER-TEST,product_rev=0042";
  Start(options);
  auto lun = OpenOrFail(Url());
  ASSERT_NE(lun, nullptr);
  EXPECT_EQ(lun->MaxBurst(), 262144u);  // tgtd's, below what libiscsi offers

  IO_SCSI_CAPABILITIES caps{};
  ASSERT_EQ(lun->Capabilities(caps), 0);
  EXPECT_EQ(caps.MaximumTransferLength, 262144u);
  // 262144 / 4096 gives 64 pages of 4 KiB for one burst.
  EXPECT_EQ(caps.MaximumPhysicalPages, 64u);
  EXPECT_EQ(caps.TaggedQueuing, 1);  // tgtd's INQUIRY offers command queuing

  // The checks below read the buffer as follows. Byte 0 is the bus count. Bytes 8..11 hold the
  // offset of the first entry, little-endian. Each entry has a next-entry offset at +8 and its 36
  // bytes of INQUIRY data at +12.
  std::uint8_t list[2048] = {};
  std::uint32_t returned = 0;
  ASSERT_EQ(lun->InquiryData(list, returned), 0);
  ASSERT_GT(returned, 12u + 36u);
  EXPECT_EQ(list[0], 1);  // one bus
  const std::uint32_t entry = list[8] | (list[9] << 8) | (list[10] << 16) | (list[11] << 24);
  ASSERT_GT(entry, 0u);
  // This keeps every read of the entry's INQUIRY data inside the 2048-byte buffer.
  ASSERT_LT(entry + 12 + 36, sizeof list);
  EXPECT_EQ(list[entry + 2], 1);  // LUN 1
  // INQUIRY pads the vendor field (8 bytes at 8) and the product field (16 bytes at 16) with
  // spaces, so the comparison includes the trailing blanks.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(list + entry + 12 + 8), 8), "ACME    ");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(list + entry + 12 + 16), 16), "LUN-UNDER-TEST  ");
  EXPECT_EQ(list[entry + 8] | list[entry + 9] | list[entry + 10] | list[entry + 11], 0)
      << "one entry only";

  platform::ScsiAddress address;
  ASSERT_EQ(lun->Address(address), 0);
  EXPECT_EQ(address.lun, 1);

  std::uint64_t size = 0;
  ASSERT_EQ(lun->Size(size), 0);
  EXPECT_EQ(size, kImageBytes);
  DISK_GEOMETRY geometry{};
  ASSERT_EQ(lun->Geometry(geometry), 0);
  EXPECT_EQ(geometry.BytesPerSector, 512u);
  // With 255 heads and 63 sectors, a cylinder is 16065 blocks. 49152 / 16065 gives 3 cylinders,
  // rounded down.
  EXPECT_EQ(geometry.Cylinders, static_cast<LONGLONG>(kImageBytes / 512 / (255 * 63)));
}

TEST_F(IscsiTargetTest, CommandsComeBackAsTheSgBackendReturnsThem) {
  Start();
  auto lun = OpenOrFail(Url());
  ASSERT_NE(lun, nullptr);
  const auto image = FileBytes(image_);

  // READ(10) of two blocks at LBA 7: the image's bytes.
  std::vector<std::uint8_t> data(1024);
  // The LBA sits big-endian in bytes 2..5 (here 7) and the block count in bytes 7..8 (here 2). The
  // expected data is therefore bytes 3584..4607 of the image.
  const std::uint8_t read10[10] = {0x28, 0, 0, 0, 0, 7, 0, 0, 2, 0};
  auto r = lun->Execute(read10, data, 5000);
  ASSERT_EQ(r.transportError, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.transferred, 1024u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin() + 7 * 512));

  // Past the end: CHECK CONDITION, ILLEGAL REQUEST, LBA OUT OF RANGE, nothing moved.
  const std::uint32_t last = kImageBytes / 512 - 1;
  const std::uint8_t beyond[10] = {0x28,
                                   0,
                                   static_cast<std::uint8_t>(last >> 24),
                                   static_cast<std::uint8_t>(last >> 16),
                                   static_cast<std::uint8_t>(last >> 8),
                                   static_cast<std::uint8_t>(last),
                                   0,
                                   0,
                                   2,
                                   0};
  r = lun->Execute(beyond, data, 5000);
  ASSERT_EQ(r.transportError, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.transferred, 0u);
  ASSERT_GE(r.senseLength, 14);
  // In fixed-format sense, the low nibble of byte 2 is the sense key and byte 12 is the additional
  // sense code.
  EXPECT_EQ(r.sense[2] & 0x0F, 0x05);
  EXPECT_EQ(r.sense[12], 0x21);

  // tgtd rejects READ DEFECT DATA without a residual: nothing is vouched for.
  std::vector<std::uint8_t> defects(65535);
  // Bytes 7..8 ask for 0xFFFF bytes, which matches the 65535-byte buffer.
  const std::uint8_t readDefects[10] = {0x37, 0, 0x1D, 0, 0, 0, 0, 0xFF, 0xFF, 0};
  r = lun->Execute(readDefects, defects, 5000);
  ASSERT_EQ(r.transportError, 0);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.transferred, 0u);
  EXPECT_EQ(r.sense[12], 0x20);

  // A short answer is counted by its residual.
  std::vector<std::uint8_t> inquiry(96);
  // Byte 4 of the answer is its additional length, so the real answer is 5 plus that value. For
  // example, an additional length of 61 gives 66 bytes transferred out of the 96 allowed.
  const std::uint8_t inquiry6[6] = {0x12, 0, 0, 0, 96, 0};
  r = lun->Execute(inquiry6, inquiry, 5000);
  ASSERT_EQ(r.transportError, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.transferred, 5u + inquiry[4]);

  // A no-data command.
  const std::uint8_t testUnitReady[6] = {};
  // An empty buffer means no data phase in either direction.
  r = lun->Execute(testUnitReady, {}, 5000);
  EXPECT_EQ(r.transportError, 0);
  EXPECT_EQ(r.status, 0);
}

TEST_F(IscsiTargetTest, FileReadsServeAnyRangeOfBytes) {
  Start();
  SessionOptions options = Options();
  auto lun = OpenOrFail(Url(), options);
  ASSERT_NE(lun, nullptr);
  const auto image = FileBytes(image_);
  struct Range {
    std::uint64_t offset;
    std::uint64_t length;
  };
  // Aligned, unaligned at either end, within one block, across the 8 MiB
  // of one READ(16), up to and past the end.
  const Range ranges[] = {{0, 4096},
                          {511, 2},
                          {100, 300},
                          {1000, 70000},
                          {512, (9u << 20) + 513},
                          {kImageBytes - 100, 1000},
                          {kImageBytes, 10},
                          {kImageBytes + 4096, 10}};
  for (const Range& range : ranges) {
    SCOPED_TRACE(testing::Message() << "offset " << range.offset << ", " << range.length);
    std::vector<std::uint8_t> data(range.length, 0xEE);
    std::uint64_t done = 0;
    ASSERT_EQ(lun->ReadAt(range.offset, data, done), 0);
    // Examples: offset kImageBytes - 100 with length 1000 yields 100 bytes. Offsets at or past the
    // end yield 0 bytes and still return 0.
    const std::uint64_t expected =
        range.offset >= kImageBytes ? 0 : std::min(range.length, kImageBytes - range.offset);
    ASSERT_EQ(done, expected);
    // Only the first done bytes are compared. Anything beyond that count is not vouched for.
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(done),
                           image.begin() + static_cast<std::ptrdiff_t>(range.offset)));
  }
}

TEST_F(IscsiTargetTest, EachHandleIsASessionOfItsOwn) {
  Start();
  auto first = OpenOrFail(Url());
  auto second = OpenOrFail(Url());
  auto third = OpenOrFail(Url());
  ASSERT_TRUE(first && second && third);
  std::set<std::string> isids;
  for (const auto* lun : {first.get(), second.get(), third.get()}) {
    // Each handle must carry its own 6-byte ISID. Three distinct values mean three logins, not one
    // shared session.
    isids.insert(std::string(reinterpret_cast<const char*>(lun->Isid()), 6));
  }
  EXPECT_EQ(isids.size(), 3u);
  // The target's Show text lists one "I_T nexus: " line per live session.
  EXPECT_EQ(Count(target_->Show(), "I_T nexus: "), 3u) << target_->Show();

  // A login never ends another session: all three still read, and closing
  // one leaves the others.
  std::vector<std::uint8_t> data(512);
  std::uint64_t done = 0;
  for (auto* lun : {first.get(), second.get(), third.get()}) {
    EXPECT_EQ(lun->ReadAt(512, data, done), 0);
  }
  // Destroying the handle closes that session, so one nexus must disappear while the other two
  // stay usable.
  second.reset();
  EXPECT_EQ(Count(target_->Show(), "I_T nexus: "), 2u) << target_->Show();
  EXPECT_EQ(first->ReadAt(0, data, done), 0);
  EXPECT_EQ(third->ReadAt(0, data, done), 0);
}

TEST_F(IscsiTargetTest, OnlyReadingCommandsLeave) {
  iscsitest::TargetOptions options;
  options.debug = 1;  // tgtd logs every command it receives
  Start(options);
  auto lun = OpenOrFail(Url());
  ASSERT_NE(lun, nullptr);
  const auto before = FileBytes(image_);
  std::vector<std::uint8_t> data(512, 0x55);
  // Each of these opcodes must be refused by the backend with EPERM.
  for (std::uint8_t opcode : {0x2A, 0x0A, 0x8A, 0x41, 0x04, 0x15, 0x35, 0x42}) {
    // Byte 8 is set to 1, which asks for a one-block transfer in the 10-byte forms.
    std::uint8_t cdb[16] = {opcode, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    // Opcodes below 0x20 belong to SCSI group 0 and use 6-byte CDBs. 0x8A uses 16 bytes, and the
    // rest here use 10.
    const std::size_t length = opcode == 0x8A ? 16 : opcode < 0x20 ? 6 : 10;
    const auto r = lun->Execute(std::span(cdb, length), data, 5000);
    EXPECT_EQ(r.transportError, EPERM) << std::hex << int{opcode};
  }
  // The session goes on.
  const std::uint8_t testUnitReady[6] = {};
  EXPECT_EQ(lun->Execute(testUnitReady, {}, 5000).transportError, 0);
  // The image is compared only after the session is closed.
  lun.reset();
  EXPECT_EQ(FileBytes(image_), before);
  // The list must not be empty. Otherwise the loop below would pass without checking anything.
  const auto received = iscsitest::CommandsInLog(target_->Log());
  ASSERT_FALSE(received.empty()) << target_->Log();
  for (unsigned opcode : received) {
    const std::uint8_t cdb[2] = {static_cast<std::uint8_t>(opcode), 0x10};
    // Every opcode the target logged must pass the same read-only check the backend applies before
    // sending.
    EXPECT_TRUE(platform::scsi::ReadOnlyCommand(cdb)) << "tgtd received 0x" << std::hex << opcode;
  }
}

TEST_F(IscsiTargetTest, FailedLoginsGiveTheirErrors) {
  iscsitest::TargetOptions options;
  options.chapUser = "bench";
  options.chapSecret = "correct-secret-1";
  Start(options);
  const std::string portal = target_->Portal();
  const std::string iqn = iscsitest::kTargetName;
  struct Case {
    const char* name;
    std::string url;
    int error;
  };
  // In the URL, the CHAP user and secret are joined by %. A wrong secret and an absent CHAP login
  // both give EACCES. An unknown target and an unknown LUN both give ENXIO. A free port gives
  // ECONNREFUSED.
  const Case cases[] = {
      {"RightSecret", "iscsi://bench%correct-secret-1@" + portal + "/" + iqn + "/1", 0},
      {"WrongSecret", "iscsi://bench%wrong-secret-12@" + portal + "/" + iqn + "/1", EACCES},
      {"NoChap", "iscsi://" + portal + "/" + iqn + "/1", EACCES},
      {"NoSuchTarget",
       "iscsi://bench%correct-secret-1@" + portal + "/iqn.2024-01.test.local:none/1", ENXIO},
      {"NoSuchLun", "iscsi://bench%correct-secret-1@" + portal + "/" + iqn + "/7", ENXIO},
      {"NothingListens",
       "iscsi://127.0.0.1:" + std::to_string(iscsitest::FreePort()) + "/" + iqn + "/1",
       ECONNREFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting at -1 makes the RightSecret case prove that Open sets error to 0 on success.
    int error = -1;
    auto lun = IscsiTarget::Open(UrlOf(c.url), Options(), error);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(lun != nullptr, c.error == 0);
  }
  SessionOptions badName = Options();
  badName.initiatorName = "not an iscsi name";
  int error = 0;
  // The credentials are correct here, so EINVAL can only come from the initiator name.
  EXPECT_EQ(IscsiTarget::Open(UrlOf(cases[0].url), badName, error), nullptr);
  EXPECT_EQ(error, EINVAL);
}

TEST(IscsiLogin, TimesOutWhenTheTargetNeverAnswers) {
  // A listener that never accepts: the kernel completes the connection, and
  // the login request is never answered.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays 0 so the kernel picks a port. getsockname then reads that port back into
  // address.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  SessionOptions options = Options();
  // With 700 ms, the bounds of 0.6 s to 5 s show the login waited about its own timeout and not
  // the 10 s default.
  options.loginTimeoutMs = 700;
  const auto start = Clock::now();
  int error = 0;
  auto lun =
      IscsiTarget::Open(UrlOf("iscsi://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                              "/iqn.2024-01.test.local:silent/1"),
                        options, error);
  const double took = Seconds(start);
  // The listener stays open until timing ends, so the connection stays pending the whole time.
  close(listener);
  EXPECT_EQ(lun, nullptr);
  EXPECT_EQ(error, ETIMEDOUT);
  EXPECT_GE(took, 0.6);
  EXPECT_LT(took, 5.0);
}

TEST_F(IscsiTargetTest, RequestsTimeOutAndTheSessionStaysDown) {
  Start();
  SessionOptions options = Options();
  options.ownTimeoutMs = 700;
  options.logoutTimeoutMs = 300;
  auto lun = OpenOrFail(Url(), options);
  ASSERT_NE(lun, nullptr);
  std::vector<std::uint8_t> data(4096);
  std::uint64_t done = 0;
  ASSERT_EQ(lun->ReadAt(0, data, done), 0);

  target_->Pause();
  auto start = Clock::now();
  const std::uint8_t read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0};
  // The paused target never answers this 8-block READ(10), so the call must end on its own 700 ms
  // timeout.
  auto r = lun->Execute(read10, data, 700);
  double took = Seconds(start);
  EXPECT_EQ(r.transportError, ETIMEDOUT);
  EXPECT_GE(took, 0.6);
  EXPECT_LT(took, 5.0);
  target_->Resume();

  // No reconnect: the session stays failed, and says so at once.
  start = Clock::now();
  // After Resume, the same handle still fails. Both calls must return ETIMEDOUT within 0.5 s
  // without waiting again.
  r = lun->Execute(read10, data, 700);
  EXPECT_EQ(r.transportError, ETIMEDOUT);
  EXPECT_EQ(lun->ReadAt(0, data, done), ETIMEDOUT);
  EXPECT_LT(Seconds(start), 0.5);

  // The file-level reads have their own timeout.
  auto other = OpenOrFail(Url(), options);
  ASSERT_NE(other, nullptr);
  target_->Pause();
  start = Clock::now();
  EXPECT_EQ(other->ReadAt(4096, data, done), ETIMEDOUT);
  took = Seconds(start);
  target_->Resume();
  EXPECT_GE(took, 0.6);
  EXPECT_LT(took, 5.0);
}

// kill chooses Kill over Stop, so each way the target can vanish is run as its own instance.
struct Vanish {
  const char* name;
  bool kill;
};

// This makes gtest print the case name instead of the raw bytes of the struct.
void PrintTo(const Vanish& c, std::ostream* os) { *os << c.name; }

class TargetGoneTest : public IscsiTargetTest, public testing::WithParamInterface<Vanish> {};

TEST_P(TargetGoneTest, EveryRequestFailsAndNoneWaits) {
  Start();
  auto lun = OpenOrFail(Url());
  ASSERT_NE(lun, nullptr);
  std::vector<std::uint8_t> data(65536);
  std::uint64_t done = 0;
  ASSERT_EQ(lun->ReadAt(0, data, done), 0);
  if (GetParam().kill) {
    target_->Kill();
  } else {
    target_->Stop();
  }
  const auto start = Clock::now();
  const std::uint8_t read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 128, 0};
  // The 60 s timeout means that finishing under 5 s shows the failure was noticed from the
  // connection, not waited out.
  const auto r = lun->Execute(read10, data, 60000);
  EXPECT_NE(r.transportError, 0);
  EXPECT_NE(lun->ReadAt(0, data, done), 0);
  std::uint64_t size = 0;
  EXPECT_NE(lun->Size(size), 0);
  EXPECT_NE(lun->Execute(read10, data, 60000).transportError, 0);
  EXPECT_LT(Seconds(start), 5.0);
  // Nor does closing it wait for a logout that cannot come.
  const auto closing = Clock::now();
  // Destroying the handle must not wait out a logout that can no longer be answered.
  lun.reset();
  EXPECT_LT(Seconds(closing), 3.0);
}

// The two instances are named Orderly and Killed.
INSTANTIATE_TEST_SUITE_P(Stops, TargetGoneTest,
                         testing::Values(Vanish{"Orderly", false}, Vanish{"Killed", true}),
                         [](const testing::TestParamInfo<Vanish>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
