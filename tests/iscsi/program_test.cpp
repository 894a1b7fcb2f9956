// Whole runs of kelvarin against a LUN of a private tgtd, named through the
// Drives key: its reports against what libiscsi's own tools read from the
// same LUN, the mode pages set on the target, complete runs at both levels,
// the credentials, the open failures, and a long path through the key.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "private_target.h"
#include "program_runner.h"
#include "run_support.h"
#include "test_kit.h"

namespace {

using testsupport::Count;
using testsupport::Dword;

using iscsitest::PrivateTarget;
using iscsitest::ReportValue;
using iscsitest::Text;
using iscsitest::ToolValue;
using testsupport::KelvarinPath;
using testsupport::TempDir;

constexpr std::uint64_t kMiB = 1024 * 1024;
// Room for 160 requests of up to 408 KBytes per pass and the 16 MiB kept below the end.
constexpr std::uint64_t kImageBytes = 96 * kMiB;
// Time limit handed to RunProgram for each fixture run; a run still going then comes back with
// timedOut set, which tests assert before anything else.
constexpr int kRunSeconds = 240;

// Pages set with tgt's mode_page= parameter (PAGE:SUBPAGE:LENGTH:byte 2:byte 3:...):
// read-write error recovery, format device, rigid geometry, and a caching
// page in place of tgtd's own.
constexpr char kModePages[] =
    "1:0:10:192:7:0:0:0:0:9:0:1:244 "
    "3:0:22:0:8:0:0:0:0:0:0:0:63:2:0:0:1:0:0:0:0:64 "
    "4:0:22:0:1:0:16:0:0:0:0:0:0:0:0:0:0:0:0:0:0:28:32 "
    "8:0:18:1";
// Handed to the target as its LUN parameters by Start; the reports are expected to show product_id
// padded with blanks to 16 characters, "LUN-UNDER-TEST  ".
constexpr char kIdentity[] = "vendor_id=ACME,product_id=LUN-UNDER-TEST,product_rev=0042";

// The page's section of the report, from its title to the next blank-line title.
std::string PageSection(const std::string& out, const std::string& title) {
  const auto at = out.find(title);
  if (at == std::string::npos) return {};
  const auto next = out.find("\n\n\n", at + title.size());
  return out.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

// Each test owns a TempDir holding the image, the target's state directory, the hive and the
// results file. No target runs until Start is called, so Tool and target_ may only be used after
// it.
class IscsiRuns : public testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_.File("disk.img");
    testsupport::MakeImage(image_, kImageBytes);
  }
  void Start(iscsitest::TargetOptions options) {
    // Every fixture target carries the same mode pages and identity, overwriting those two fields
    // of the caller's options. The PrivateTarget constructor throws when tgtd cannot start, which
    // fails the test.
    options.modePages = kModePages;
    options.lunParams = kIdentity;
    target_ = std::make_unique<PrivateTarget>(image_, dir_.File("tgt"), options);
  }
  // extra and env are taken by value because lun1 and KELVARIN_REGISTRY are added to these copies.
  testsupport::ProgramResult Run(const std::map<std::string, std::string>& overrides,
                                 const std::string& value,
                                 std::vector<testsupport::HiveValue> extra = {},
                                 std::map<std::string, std::optional<std::string>> env = {}) {
    // The drive's own value goes last in the Drives key, after extra values such as
    // IscsiInitiatorName, and DriveToTest names it as lun1.
    extra.push_back({"lun1", Text(value)});
    const std::string hive =
        iscsitest::WriteDrivesHive(dir_.File("settings.reg"), "lun1", overrides, extra);
    // Owner-only access: a hive holding a secret that others may read draws a warning on standard
    // error (see ASecretThatOthersMayReadIsWarnedOf), and CredentialsAreNeverShown checks that
    // none appears.
    chmod(hive.c_str(), 0600);
    env["KELVARIN_REGISTRY"] = hive;
    return testsupport::RunProgram({KelvarinPath()}, dir_.path(), env, kRunSeconds);
  }
  std::string Tool(const std::string& tool) {
    // Runs a libiscsi tool against the target from "/", with no extra environment and 60 seconds.
    // A failed run is only recorded, and its output is still returned so the comparisons that
    // follow show what differs.
    const auto run = testsupport::RunProgram({tool, target_->Url()}, "/", {}, 60);
    EXPECT_EQ(run.exitCode, 0) << tool << ": " << run.out << run.err;
    return run.out;
  }

  TempDir dir_;
  std::string image_;
  std::unique_ptr<PrivateTarget> target_;
};

TEST_F(IscsiRuns, ReportsAgreeWithWhatLibiscsiToolsRead) {
  Start({});
  // No test threads are asked for; the inquiry, capacity and adapter reports compared below are
  // printed all the same.
  const auto run = Run({{"NumberOfThreads", Dword(0)}}, target_->Url());
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::string& out = run.out;

  const std::string inquiry = Tool("iscsi-inq");
  EXPECT_EQ(ReportValue(out, "Vendor"), ToolValue(inquiry, "Vendor"));
  EXPECT_EQ(ReportValue(out, "Product"), ToolValue(inquiry, "Product"));
  EXPECT_EQ(ReportValue(out, "Revision"), ToolValue(inquiry, "Revision"));
  EXPECT_EQ(ReportValue(out, "Product"), "LUN-UNDER-TEST  ");
  // The tool prints flags as 0 or 1 and kelvarin as Yes or No, so each flag is mapped before the
  // comparison.
  EXPECT_EQ(ReportValue(out, "Tagged command queuing"),
            ToolValue(inquiry, "CmdQue") == "1" ? "Yes" : "No");
  EXPECT_EQ(ReportValue(out, "Removable"), ToolValue(inquiry, "Removable") == "1" ? "Yes" : "No");
  EXPECT_EQ(ToolValue(inquiry, "Peripheral Device Type"), "DIRECT_ACCESS");
  EXPECT_EQ(ReportValue(out, "Device Type"), "Disk");
  EXPECT_EQ(ReportValue(out, "SCSI Revision"), ToolValue(inquiry, "Version").substr(0, 1));
  // The inquiry data list holds the one LUN, at its LUN number.
  EXPECT_EQ(ReportValue(out, "Bus"), "0");
  EXPECT_EQ(ReportValue(out, "ID"), "0");
  EXPECT_EQ(ReportValue(out, "Lun"), "1");

  const std::string capacity = Tool("iscsi-readcapacity16");
  EXPECT_EQ(ReportValue(out, "Bytes per sector"),
            ToolValue(capacity, "LOGICAL BLOCK LENGTH IN BYTES"));
  EXPECT_EQ(ReportValue(out, "Maximum logical block"),
            ToolValue(capacity, "RETURNED LOGICAL BLOCK ADDRESS"));
  // The whole image: 96 MiB is 100663296 bytes.
  EXPECT_EQ(ToolValue(capacity, "Total size"), std::to_string(kImageBytes));

  // The adapter is the session: tgtd's MaxBurstLength of 256 KiB.
  EXPECT_EQ(ReportValue(out, "Maximum transfer size (in Bytes)"), "0x00040000");
  EXPECT_EQ(ReportValue(out, "Maximum physical pages in buffer"), "64");
  EXPECT_EQ(ReportValue(out, "Alignment mask for data transfers"), "BYTE");
  EXPECT_EQ(ReportValue(out, "Supports tagged command queuing"), "Yes");
}

TEST_F(IscsiRuns, ModePagesAreThoseSetOnTheTarget) {
  Start({});
  const auto run = Run({{"NumberOfThreads", Dword(0)}}, target_->Url());
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

  // Each page is checked only within its own section, because ReportValue takes the first line
  // with a label. Labels such as Heads also appear elsewhere in the report.
  const std::string recovery = PageSection(run.out, "Read/Write error recovery page (0x01)");
  EXPECT_EQ(ReportValue(recovery, "Auto write reallocation enabled"), "Yes") << recovery;
  EXPECT_EQ(ReportValue(recovery, "Auto read reallocation enabled"), "Yes");
  EXPECT_EQ(ReportValue(recovery, "Unrecovered block transferred"), "No");
  EXPECT_EQ(ReportValue(recovery, "Read retry count"), "7");
  EXPECT_EQ(ReportValue(recovery, "Write retry count"), "9");
  EXPECT_EQ(ReportValue(recovery, "Recovery time limit"), "0x01F4");

  const std::string format = PageSection(run.out, "Format device page (0x03)");
  EXPECT_EQ(ReportValue(format, "Valid data in page (in Bytes)"), "22") << format;
  EXPECT_EQ(ReportValue(format, "Tracks per zone"), "8");
  EXPECT_EQ(ReportValue(format, "Sectors per track (average)"), "63");
  EXPECT_EQ(ReportValue(format, "Data Bytes per physical sector"), "512");
  EXPECT_EQ(ReportValue(format, "Interleave"), "1");
  EXPECT_EQ(ReportValue(format, "Supports hard sector format"), "Yes");
  EXPECT_EQ(ReportValue(format, "Supports soft sector format"), "No");

  const std::string geometry = PageSection(run.out, "Rigid geometry page (0x04)");
  EXPECT_EQ(ReportValue(geometry, "Cylinders"), "256") << geometry;
  EXPECT_EQ(ReportValue(geometry, "Heads"), "16");
  EXPECT_EQ(ReportValue(geometry, "Medium rotation rate (in RPM)"), "7200");

  const std::string caching = PageSection(run.out, "Caching page (0x08)");
  EXPECT_EQ(ReportValue(caching, "Read-cache disabled"), "Yes") << caching;
  EXPECT_EQ(ReportValue(caching, "Write-cache enabled"), "No");
  EXPECT_EQ(ReportValue(caching, "Maximum prefetch (in Bytes)"), "0x0000");

  // tgtd's own pages stay; the pages it does not have are left out.
  EXPECT_NE(run.out.find("Disconnect/Reconnect page (0x02)"), std::string::npos);
  EXPECT_NE(run.out.find("Control page (0x0A)"), std::string::npos);
  // The bare page codes are searched in the whole output, so any line containing one of these
  // texts fails the test.
  for (const char* absent : {"(0x05)", "(0x07)", "(0x09)", "(0x0B)", "(0x0C)"}) {
    EXPECT_EQ(run.out.find(absent), std::string::npos) << absent;
  }
}

// Bytes and modification time of the LUN's backing file.
struct Backing {
  std::string sha256;
  std::int64_t mtimeNs = 0;
  // Both fields must match: the digest catches changed bytes, and the modification time catches a
  // write that left the bytes as they were.
  bool operator==(const Backing&) const = default;
};

Backing BackingOf(const std::string& path) {
  // A failed stat is recorded without ending the test; the zeroed st then gives a time of 0.
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  // Seconds and nanoseconds combine into one count: 12 s and 345 ns give 12000000345, so two
  // writes within one second still differ.
  return {testsupport::Sha256OfFile(path),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// One instantiation of CompleteIscsiRuns: name is the test-name suffix and what PrintTo shows.
// softwareIo is the SoftwareIo setting, where 0 expects the Hardware level and any other value
// Software.
struct Level {
  const char* name;
  std::uint32_t softwareIo;
};

void PrintTo(const Level& c, std::ostream* os) { *os << c.name; }

class CompleteIscsiRuns : public IscsiRuns, public testing::WithParamInterface<Level> {};

TEST_P(CompleteIscsiRuns, EndWithTheResultsFileAndTheLunUnchanged) {
  iscsitest::TargetOptions options;
  options.debug = 1;  // tgtd logs every command it receives
  Start(options);
  // Taken after the target has started and before kelvarin runs.
  const Backing before = BackingOf(image_);
  // Two threads of 160 requests each, with steps of 1024 KBytes; the step size sets how many
  // samples the results file holds, checked below.
  const auto run = Run({{"NumberOfThreads", Dword(2)},
                        {"NumberOfIoRequests", Dword(160)},
                        {"SoftwareIo", Dword(GetParam().softwareIo)},
                        {"ShowCacheSpeed", Dword(1)},
                        {"ShowDefectList", Dword(1)},
                        {"DebugOutput", Dword(1)},
                        {"SingleStepInKBytes", Dword(1024)}},
                       target_->Url());
  ASSERT_FALSE(run.timedOut) << run.out;
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::string& out = run.out;
  EXPECT_EQ(ReportValue(out, "Testing drive mapped name"), target_->Url());
  EXPECT_EQ(ReportValue(out, "I/O Level"), GetParam().softwareIo ? "Software" : "Hardware");
  // Both threads reported, each from a session of its own.
  if (GetParam().softwareIo) {
    // The needle includes the label's leading blanks, so it matches the right-aligned label line.
    EXPECT_EQ(Count(out, "                        thread index: "), 2u) << out;
    EXPECT_EQ(Count(out, "Single transfer size (in KBytes): 255.0"), 2u) << out;
  } else {
    EXPECT_EQ(Count(out, "thread exec time: "), 2u) << out;
    // The single transfer size printed differs between the two levels; each is printed once per
    // thread.
    EXPECT_EQ(Count(out, "Single transfer size (in KBytes): 255.5"), 2u) << out;
    EXPECT_EQ(Count(out, "Cache-to-Host (in KBytes/sec): "), 2u) << out;
    EXPECT_EQ(out.find("pass 0 failed"), std::string::npos) << out;
  }
  // The scan: the LUN's geometry and size, as READ CAPACITY(16) gives them.
  const auto geometry = out.find("Logical drive geometry");
  ASSERT_NE(geometry, std::string::npos) << out;
  EXPECT_EQ(ReportValue(out.substr(geometry), "Logical capacity (in Bytes)"),
            "0x0000000006000000 (100663296)");
  EXPECT_EQ(ReportValue(out.substr(geometry), "Heads"), "255");
  EXPECT_EQ(ReportValue(out.substr(geometry), "Sectors"), "63");
  EXPECT_NE(out.find("CPU Utilization (in percent): "), std::string::npos);

  const auto results = iscsitest::ReadResults(dir_.File("kelvarin.rst"));
  ASSERT_TRUE(results.read);
  // One sample per 1 MiB step: 96 MiB gives 96 steps, a header word of 4 × 96 = 384 and a file of
  // 4 + 384 = 388 bytes.
  const std::uint32_t steps = kImageBytes / kMiB;
  EXPECT_EQ(results.length, 4 * steps);
  EXPECT_EQ(results.fileSize, 4u + 4 * steps);
  // Asserted, so the loop below never indexes past the samples read.
  ASSERT_EQ(results.samples.size(), steps);
  for (std::uint32_t i = 0; i < steps; ++i) {
    EXPECT_GT(results.samples[i], 0u) << "step " << i;
    // Each sample must appear in the output as its own line. For example, step 3 at 51234
    // KBytes/sec gives twelve blanks, then "00000003 (in KBytes/sec): 00051234" and a newline,
    // well within the 64 bytes.
    char line[64];
    std::snprintf(line, sizeof line, "            %08u (in KBytes/sec): %08u\n", i,
                  results.samples[i]);
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }

  // The stop comes first, so the image and the log are read once tgtd has exited.
  target_->Stop();
  EXPECT_EQ(BackingOf(image_), before) << "the LUN was written";
  // Nothing but reading commands reached the target.
  const auto received = iscsitest::CommandsInLog(target_->Log());
  // More commands than the two threads' 320 requests must be logged, which shows the debug log
  // recorded the run.
  EXPECT_GT(received.size(), 2u * 160);
  // Every opcode in the log must be one of these; any other is reported in hex.
  const std::set<unsigned> readOnly = {0x00, 0x12, 0x1A, 0x25, 0x28, 0x37, 0x88, 0x9E};
  for (unsigned opcode : received) {
    EXPECT_EQ(readOnly.count(opcode), 1u) << "tgtd received 0x" << std::hex << opcode;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, CompleteIscsiRuns,
                         testing::Values(Level{"Hardware", 0}, Level{"Software", 1}),
                         [](const testing::TestParamInfo<Level>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(IscsiRuns, CredentialsAreNeverShown) {
  iscsitest::TargetOptions options;
  options.chapUser = "bench-user";
  options.chapSecret = "Sec-5ecret-Zq9";
  Start(options);
  // The URL without credentials; the name kelvarin shows must be this, with the user and secret
  // removed from the value.
  const std::string portal = target_->Portal() + "/" + iscsitest::kTargetName + "/1";
  // Asks libiscsi for its debug output, so anything it prints lands in the streams checked below.
  const std::map<std::string, std::optional<std::string>> chatty = {{"LIBISCSI_DEBUG", "10"}};
  // The correct secret first, then a wrong one. The expected exit code depends on which: 0 for the
  // one beginning with "Sec", 1 otherwise.
  for (const std::string& secret : {std::string("Sec-5ecret-Zq9"), std::string("Wrong-5ecret-1")}) {
    SCOPED_TRACE(secret);
    const auto run = Run({{"NumberOfThreads", Dword(1)},
                          {"NumberOfIoRequests", Dword(130)},
                          {"DebugOutput", Dword(1)}},
                         "iscsi://bench-user%" + secret + "@" + portal, {}, chatty);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, secret.starts_with("Sec") ? 0 : 1) << run.out << run.err;
    EXPECT_EQ(ReportValue(run.out, "Testing drive mapped name"), "iscsi://" + portal);
    // Neither the secret nor the user name may appear in either stream, whether the login
    // succeeded or not.
    for (const std::string& stream : {run.out, run.err}) {
      EXPECT_EQ(stream.find(secret), std::string::npos) << stream;
      EXPECT_EQ(stream.find("bench-user"), std::string::npos) << stream;
    }
    // The hive is its owner's alone: no warning. (libiscsi's own debug log
    // says what it does before a session is set up, and nothing after.)
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Login"), std::string::npos) << run.err;
  }
}

TEST_F(IscsiRuns, OpenFailuresAreTheUsualMessageWithTheirCode) {
  iscsitest::TargetOptions options;
  options.chapUser = "bench-user";
  options.chapSecret = "Sec-5ecret-Zq9";
  Start(options);
  const std::string portal = target_->Portal();
  const std::string iqn = iscsitest::kTargetName;
  const std::string chap = "bench-user%Sec-5ecret-Zq9@";
  // A hive value that must fail to open, the errno the output must end with, and extra Drives
  // values for the case.
  struct Case {
    const char* name;
    std::string value;
    int error;
    std::vector<testsupport::HiveValue> extra;
  };
  // MalformedUrl lacks the LUN part, and NothingListens uses a free port. WrongSecret and NoChap
  // fail at the CHAP login, while NoSuchTarget and NoSuchLun reach the target with good
  // credentials. BadInitiatorName sets an initiator name with a blank through the extra hive
  // value.
  const Case cases[] = {
      {"MalformedUrl", "iscsi://" + portal + "/" + iqn, EINVAL, {}},
      {"OtherScheme", "nfs://" + portal + "/export/1", EPROTONOSUPPORT, {}},
      {"NothingListens",
       "iscsi://127.0.0.1:" + std::to_string(iscsitest::FreePort()) + "/" + iqn + "/1",
       ECONNREFUSED,
       {}},
      {"WrongSecret", "iscsi://bench-user%Wrong-5ecret-1@" + portal + "/" + iqn + "/1", EACCES, {}},
      {"NoChap", "iscsi://" + portal + "/" + iqn + "/1", EACCES, {}},
      {"NoSuchTarget", "iscsi://" + chap + portal + "/iqn.2024-01.test.local:none/1", ENXIO, {}},
      {"NoSuchLun", "iscsi://" + chap + portal + "/" + iqn + "/9", ENXIO, {}},
      {"BadInitiatorName",
       "iscsi://" + chap + portal + "/" + iqn + "/1",
       EINVAL,
       {{"IscsiInitiatorName", Text("bench host")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = Run({{"NumberOfThreads", Dword(1)}}, c.value, c.extra);
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1);
    // The output must end with this message: the errno in decimal, then std::strerror's text for
    // it, each on its own line.
    const std::string expected = "error opening lun1. Error: " + std::to_string(c.error) + "\n" +
                                 std::strerror(c.error) + "\n";
    // The size guard keeps substr from throwing on a short output.
    ASSERT_GE(run.out.size(), expected.size()) << run.out;
    EXPECT_EQ(run.out.substr(run.out.size() - expected.size()), expected) << run.out;
    EXPECT_EQ(run.out.find("Sec-5ecret"), std::string::npos);
  }
}

// Whether the warning comes depends on who may read the hive and whether it holds a secret.
TEST(IscsiHive, ASecretThatOthersMayReadIsWarnedOf) {
  struct Case {
    mode_t mode;
    bool secret;
    bool warned;
  };
  // A secret with any read access for group or others draws the warning: 0644, 0640 and 0604.
  // Neither 0600 with a secret nor 0644 without one does.
  const Case cases[] = {{0644, true, true},
                        {0640, true, true},
                        {0604, true, true},
                        {0600, true, false},
                        {0644, false, false}};
  // A free port, so nothing listens and each run ends at the open with exit code 1.
  const std::string where =
      "127.0.0.1:" + std::to_string(iscsitest::FreePort()) + "/" + iscsitest::kTargetName + "/1";
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << (c.secret ? " secret" : ""));
    TempDir dir;
    const std::string value =
        c.secret ? "iscsi://bench%Sec-5ecret-Zq9@" + where : "iscsi://" + where;
    const std::string hive = iscsitest::WriteDrivesHive(
        dir.File("settings.reg"), "lun1", {{"NumberOfThreads", Dword(0)}}, {{"lun1", Text(value)}});
    ASSERT_EQ(chmod(hive.c_str(), c.mode), 0);
    const auto run =
        testsupport::RunProgram({KelvarinPath()}, dir.path(), {{"KELVARIN_REGISTRY", hive}}, 60);
    EXPECT_EQ(run.exitCode, 1) << run.out;  // nothing listens there
    // The warning names the hive's path; its presence is compared with the case's expectation in
    // both directions.
    EXPECT_EQ(run.err.find("warning: " + hive + " holds an iSCSI secret") != std::string::npos,
              c.warned)
        << run.err;
    EXPECT_EQ(run.err.find("Sec-5ecret"), std::string::npos);
    EXPECT_EQ(run.out.find("Sec-5ecret"), std::string::npos);
  }
}

// A stable name that DriveToTest cannot hold, through the key.
TEST(IscsiHive, ALongPathThroughTheKey) {
  TempDir dir;
  const std::string image = dir.File("disk.img");
  // A plain 32 MiB file stands for the drive; kelvarin reports it as an emulated disk.
  testsupport::MakeImage(image, 32 * kMiB);
  ASSERT_EQ(mkdir(dir.File("by-id").c_str(), 0755), 0);
  // The symlink's path under by-id is the long name in the Drives key; the name kelvarin shows
  // must be this path, not the image's.
  const std::string longName = dir.File("by-id/wwn-0x5000c500a1b2c3d4");
  ASSERT_EQ(symlink(image.c_str(), longName.c_str()), 0);
  const std::string hive =
      iscsitest::WriteDrivesHive(dir.File("settings.reg"), "disk",
                                 {{"NumberOfThreads", Dword(1)}, {"NumberOfIoRequests", Dword(8)}},
                                 {{"disk", Text(longName)}});
  const auto run =
      testsupport::RunProgram({KelvarinPath()}, dir.path(), {{"KELVARIN_REGISTRY", hive}}, 120);
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(ReportValue(run.out, "Testing drive mapped name"), longName);
  EXPECT_EQ(ReportValue(run.out, "Product"), "EMULATED DISK   ");
  EXPECT_EQ(ReportValue(run.out, "Logical capacity (in Bytes)"), "0x0000000002000000 (33554432)");
  const auto results = iscsitest::ReadResults(dir.File("kelvarin.rst"));
  // A header of 4 × 32 = 128: one four-byte sample for each 1 MiB of the image.
  EXPECT_EQ(results.length, 4u * 32);
  // Standard error must be empty once the probe note and the slow-place lines are taken out.
  EXPECT_EQ(testsupport::WithoutProbeNote(testsupport::WithoutSlowPlaces(run.err)), "");
}

// The sanitizer settings of a sanitized build, for a program run as `user`,
// who may not enter the build tree: reports go to standard error instead of
// the tree's log files (a report still fails the run through its exit code),
// and a suppressions file is read from a copy in `dir`.
std::map<std::string, std::optional<std::string>> SanitizerSettingsFor(
    const std::string& dir, std::pair<uid_t, gid_t> user) {
  std::map<std::string, std::optional<std::string>> settings;
  // Only variables set in the tests' own environment are passed on. Each is split at ':' and
  // log_path and log_exe_name are dropped. A suppressions path is replaced by a copy in dir named
  // after the variable. For example, "log_path=L:suppressions=S:halt_on_error=1" in ASAN_OPTIONS
  // becomes "suppressions=DIR/ASAN_OPTIONS.supp:halt_on_error=1".
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::string kept;
    std::stringstream options(value);
    for (std::string option; std::getline(options, option, ':');) {
      if (option.starts_with("log_path=") || option.starts_with("log_exe_name=")) continue;
      if (option.starts_with("suppressions=")) {
        const std::string copy = dir + "/" + name + ".supp";
        iscsitest::CopyForUser(option.substr(std::strlen("suppressions=")), copy, user);
        option = "suppressions=" + copy;
      }
      kept += (kept.empty() ? "" : ":") + option;
    }
    // A variable whose options were all dropped is still set, to an empty string.
    settings[name] = kept;
  }
  return settings;
}

// The README's example: tgtd and kelvarin run by a user who is not root (a
// run as root takes the user nobody for it).
TEST(IscsiAsUser, ACompleteRunNeedsNoRoot) {
  TempDir dir;
  std::optional<std::pair<uid_t, gid_t>> user;
  std::vector<std::string> asUser;
  // As root, tgtd runs as uid and gid 65534 through options.user, and kelvarin runs through
  // setpriv with its supplementary groups cleared. Otherwise both run as the tests' own user.
  if (getuid() == 0) {
    user = std::make_pair(uid_t{65534}, gid_t{65534});
    asUser = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  const uid_t uid = user ? user->first : getuid();
  const std::string image = dir.File("disk.img");
  testsupport::MakeImage(image, kImageBytes);
  if (user) {
    // The user must own the directory and the image, so it can create the target's state and the
    // results file there and open the image.
    for (const std::string& path : {dir.path(), image}) {
      ASSERT_EQ(chown(path.c_str(), user->first, user->second), 0);
    }
  }
  iscsitest::TargetOptions options;
  options.user = user;
  PrivateTarget target(image, dir.File("tgt"), options);
  const std::string status =
      testsupport::ReadFileBytes("/proc/" + std::to_string(target.Pid()) + "/status");
  EXPECT_NE(status.find("\nUid:\t" + std::to_string(uid) + "\t"), std::string::npos) << status;
  EXPECT_NE(uid, 0u);

  const std::string hive = iscsitest::WriteDrivesHive(
      dir.File("settings.reg"), "lun1",
      {{"NumberOfThreads", Dword(2)}, {"NumberOfIoRequests", Dword(160)}},
      {{"lun1", Text(target.Url())}});
  if (user) {
    // The hive is handed to the user, then made owner-only, so the user who runs kelvarin can read
    // it.
    ASSERT_EQ(chown(hive.c_str(), user->first, user->second), 0);
  }
  ASSERT_EQ(chmod(hive.c_str(), 0600), 0);
  std::vector<std::string> argv = asUser;
  std::map<std::string, std::optional<std::string>> environment = {{"KELVARIN_REGISTRY", hive}};
  if (user) {
    const std::string program = dir.File("kelvarin");
    // kelvarin runs from a copy in the user's directory, since that user may not reach the build
    // tree.
    iscsitest::CopyForUser(KelvarinPath(), program, *user);
    argv.push_back(program);
    // merge leaves existing keys alone, so KELVARIN_REGISTRY keeps its value.
    environment.merge(SanitizerSettingsFor(dir.path(), *user));
  } else {
    argv.push_back(KelvarinPath());
  }
  const auto run = testsupport::RunProgram(argv, dir.path(), environment, 240);
  ASSERT_FALSE(run.timedOut);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(Count(run.out, "thread exec time: "), 2u);
  struct stat st {};
  ASSERT_EQ(stat(dir.File("kelvarin.rst").c_str(), &st), 0);
  // The results file belongs to the expected uid, which shows kelvarin itself ran as that user.
  EXPECT_EQ(st.st_uid, uid);
}

}  // namespace
