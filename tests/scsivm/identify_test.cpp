// One guest: a 256 MB QEMU disk with its own identity at target id 5, and an
// empty CD-ROM drive at id 6 on the same adapter. kelvarin reports the disk
// through /dev/sg0 and /dev/sda and runs complete tests at both levels through
// both; sg3_utils read the same disk first, and every decoded value is checked
// against their raw replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "guest_session.h"
#include "reference.h"
#include "run_checks.h"

namespace scsivm {
namespace {

// The disk's SCSI target id, given to QEMU through scsi-id; the tests expect it back as the hctl
// target, in the devices line and as the record's identity id.
constexpr int kDiskId = 5;
// The CD-ROM sits on the same adapter at this id; only the adapter section may mention it, never a
// device report.
constexpr int kCdId = 6;
// 256 MB is 268435456 bytes, which is 524288 blocks of 512 bytes; the READ CAPACITY check and
// every complete run are measured against it.
constexpr std::uint64_t kDiskBytes = 256ull << 20;
constexpr int kHwRequests = 130;  // > 128, so that each pass has timed requests
constexpr int kSwRequests = 64;   // (2N - 1) requests of about 1 MB fit the disk
// Mode pages the tests look up in the guest's sg0/mode_XX.rc and .bin references; an rc of "0\n"
// counts a page as answered, anything else as rejected.
constexpr int kPages[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C};

// Two runs without and two with SoftwareIo, through both the sg node and the block node; the last
// sw_sg0 entry uses 4096 KB steps instead of 1024.
const RunShape kRuns[] = {
    {"hw_sg0", "sg0", false, 3, kHwRequests, 1024},
    {"hw_sda", "sda", false, 2, kHwRequests, 1024},
    {"sw_sda", "sda", true, 2, kSwRequests, 1024},
    {"sw_sg0", "sg0", true, 2, kSwRequests, 4096},
};

// One id serves as uid and primary gid, so only the supplementary group decides access after
// Access changes the group.
constexpr unsigned kUser = 1000;
constexpr unsigned kDiskGroup = 6;

// One partition, from 1 MB to the end of the disk.
constexpr std::uint32_t kPartitionStart = 2048;
// 524288 - 2048 = 522240 blocks, so the partition ends exactly at the disk's last block.
constexpr std::uint32_t kPartitionBlocks = kDiskBytes / 512 - kPartitionStart;
const RunShape kPartitionRun = {"hw_sda1", "sda1", false, 1, kHwRequests, 1024};

// All tests share one guest boot: SetUpTestSuite queues every step, BootOnce runs the plan, and
// the tests only read cases and references back through S().
class Identify : public GuestSuite {
 protected:
  static void SetUpTestSuite() {
    auto s = std::make_unique<GuestSession>("Identify");
    const std::string image = s->dir() + "/disk.img";
    // The image is built on the host before boot; the partition table must be in it so the guest
    // kernel creates sda1.
    SparseImage(image, kDiskBytes);
    WritePartitionTable(image, kPartitionStart, kPartitionBlocks);
    // The disk options give the INQUIRY identity and serial that the tests compare byte for byte;
    // the extra scsi-cd goes on bus scsi0.0, the same adapter as the disk.
    s->RunnerArgs({"--cpus", "2", "--disk", image, "--snapshot", "--qemu-disk-opts",
                   "vendor=KELVTEST,product=SCSIVM DISK,ver=4.10,serial=KV0001,scsi-id=" +
                       std::to_string(kDiskId),
                   "--qemu-args", "-device scsi-cd,bus=scsi0.0,scsi-id=" + std::to_string(kCdId)});
    s->Wait("sg0");
    s->Wait("sda");
    s->Wait("sg1");
    // sda1 only exists once the kernel has read the partition table, so the plan waits for it
    // before any step names it.
    s->Wait("sda1");
    s->Devices();
    // The sg0/ references the tests read (inquiry, readcap, hctl, queue, mode pages) are expected
    // from this step.
    s->RefDisk("sg0");
    // Its reply is kept as defect_grown.out and .rc; the defect tests need it to fail and take
    // their expected sense dump from it.
    s->RefCommand("defect_grown", "sg0", "37 00 0d 00 00 00 00 ff ff 00");
    // The sense this rejected page brings back is the dump the debug report must show once for
    // each rejected page.
    s->RefCommand("mode_0a", "sg0", "1a 00 0a 00 c0 00");
    s->Run("report_sg0", "sg0", ReportOnly(false));
    s->RunWithRecord("record_sg0", "sg0", ReportOnly(false));
    // Only this run has debug output, so only it should print sense dumps; the two sg0 runs stay
    // free of them.
    s->Run("report_sda_debug", "sda", ReportOnly(true));
    for (const auto& r : kRuns) {
      s->Run(r.name, r.drive,
             {{"NumberOfThreads", Dword(r.threads)},
              {"SoftwareIo", Dword(r.software)},
              {"NumberOfIoRequests", Dword(r.requests)},
              {"ShowCacheSpeed", Dword(1)},
              {"SingleStepInKBytes", Dword(r.stepKb)}});
    }
    // A partition is no SCSI device: kelvarin emulates one over it.
    s->RunWithRecord("report_sda1", "sda1", ReportOnly(false));
    // Unlike kRuns, SoftwareIo is not set here, so the run on the partition takes the setting's
    // default.
    s->Run(kPartitionRun.name, kPartitionRun.drive,
           {{"NumberOfThreads", Dword(kPartitionRun.threads)},
            {"NumberOfIoRequests", Dword(kPartitionRun.requests)},
            {"ShowCacheSpeed", Dword(1)},
            {"SingleStepInKBytes", Dword(kPartitionRun.stepKb)}});
    // Without root: no access at first, then read access through the "disk"
    // group, as a distribution sets it up.
    const std::map<std::string, std::string> userRun = {{"NumberOfThreads", Dword(1)},
                                                        {"NumberOfIoRequests", Dword(8)},
                                                        {"ShowCacheSpeed", Dword(1)},
                                                        {"ShowDefectList", Dword(1)},
                                                        {"SingleStepInKBytes", Dword(4096)}};
    // Must run before Access below; once the nodes belong to the disk group with mode 0660, this
    // user could open them.
    s->RunAs("user_sg0_no_access", "sg0", userRun, kUser, kUser, "-");
    // Both nodes change, because the user runs below go through sg0 and through sda.
    for (const char* node : {"sg0", "sda"}) s->Access(node, "0660", kDiskGroup);
    s->RunAs("user_sg0_disk_group", "sg0", userRun, kUser, kUser, std::to_string(kDiskGroup));
    s->RunAs("user_sda_disk_group", "sda", userRun, kUser, kUser, std::to_string(kDiskGroup));
    // Nothing runs before this call; a plan of this length gets 300 seconds.
    BootOnce(std::move(s), 300);
  }
  static void TearDownTestSuite() { Release(); }

  // One report through sg0 without debug, one through sda with debug; tests that need identical
  // output check both.
  static std::vector<CaseResult> Reports() {
    return {S().Case("report_sg0"), S().Case("report_sda_debug")};
  }
  static Bytes Inquiry() { return ToBytes(S().Ref("sg0/inquiry.bin")); }
};

TEST_F(Identify, GuestHasTheDiskAndTheCdRomOnOneAdapter) {
  const std::string devices = S().Ref("devices");
  EXPECT_NE(devices.find("sg0 0:0:" + std::to_string(kDiskId) + ":0 0 sda"), std::string::npos)
      << devices;
  EXPECT_NE(devices.find("sg1 0:0:" + std::to_string(kCdId) + ":0 5"), std::string::npos)
      << devices;
  EXPECT_EQ(S().Ref("sg0/inquiry.rc"), "0\n");
  EXPECT_EQ(S().Ref("sg0/readcap.rc"), "0\n");
}

TEST_F(Identify, AdapterCapabilitiesKeepTransfersWithinTheQueueLimits) {
  std::string first;
  for (const auto& r : Reports()) {
    ASSERT_TRUE(r.present);
    ExpectCapabilitiesWithinQueueLimits(r.out, S().Ref("sg0/queue"));
    // sg0 and sda are the same drive on the same adapter.
    const auto header = r.out.find("               Information about attached host adapter\n");
    // If the PIO line is missing, the inner find gives npos, the outer find from npos also gives
    // npos, and the assertion below fails.
    const auto end = r.out.find("\n", r.out.find("Uses programmed I/O (PIO)"));
    ASSERT_NE(header, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const std::string adapter = r.out.substr(header, end - header);
    if (first.empty()) {
      first = adapter;
    } else {
      EXPECT_EQ(adapter, first);
    }
  }
}

TEST_F(Identify, DeviceReportShowsTheAddressAndIdentityTheDiskSends) {
  const Bytes inquiry = Inquiry();
  ASSERT_GE(inquiry.size(), 36u);
  auto hctl = ParseHctl(S().Ref("sg0/hctl"));
  ASSERT_TRUE(hctl.has_value()) << S().Ref("sg0/hctl");
  // The address must be the one configured, so the report checked below is the one for target 5.
  ASSERT_EQ(hctl->target, kDiskId);
  const std::string expected =
      ExpectedDeviceReport(inquiry, hctl->channel, hctl->target, hctl->lun);
  // What was configured reached the report through the disk's own INQUIRY data.
  EXPECT_NE(expected.find("Vendor: KELVTEST\n"), std::string::npos);
  // The product is padded with blanks to the 16 characters INQUIRY sends, so "SCSIVM DISK" carries
  // five.
  EXPECT_NE(expected.find("Product: SCSIVM DISK     \n"), std::string::npos);
  EXPECT_NE(expected.find("Revision: 4.10\n"), std::string::npos);
  EXPECT_NE(expected.find("Device Type: Disk\n"), std::string::npos);
  for (const auto& r : Reports()) {
    EXPECT_EQ(CountOf(r.out, expected), 1) << "expected:\n" << expected << "\nin:\n" << r.out;
    // The CD-ROM on the same adapter is listed by the adapter, not reported.
    EXPECT_EQ(CountOf(r.out, "Information about device\n"), 1) << r.out;
    EXPECT_EQ(CountOf(r.out, "CD-ROM"), 0) << r.out;
  }
}

TEST_F(Identify, CapacityIsWhatReadCapacityReturns) {
  const Bytes cap = ToBytes(S().Ref("sg0/readcap.bin"));
  ASSERT_EQ(cap.size(), 8u);
  // The reply holds the last block address and the block length, both big-endian: (524287 + 1) *
  // 512 = 268435456.
  EXPECT_EQ((std::uint64_t{Be32(cap, 0)} + 1) * Be32(cap, 4), kDiskBytes);
  const std::string expected = ExpectedCapacity(cap);
  for (const auto& r : Reports())
    EXPECT_EQ(CountOf(r.out, expected), 1) << expected << "\nin:\n" << r.out;
}

TEST_F(Identify, DefectListsTheDiskRejectsLeaveNoTraceWithoutDebugOutput) {
  // QEMU's disk does not know READ DEFECT DATA.
  ASSERT_NE(S().Ref("defect_grown.rc"), "0\n");
  ASSERT_NE(S().Ref("defect_grown.out").find("Illegal Request"), std::string::npos);
  const auto r = S().Case("report_sg0");
  // The disk rejects READ DEFECT DATA, and without debug output that rejection must not show at
  // all, not even as a failure line.
  EXPECT_EQ(CountOf(r.out, "Grown defect list"), 0) << r.out;
  EXPECT_EQ(CountOf(r.out, "Primary defect list"), 0) << r.out;
  EXPECT_EQ(CountOf(r.out, "refused by User"), 0) << r.out;
  EXPECT_EQ(CountOf(r.out, "Strange reaction"), 0) << r.out;
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(Identify, DefectListDiagnosticsShowTheSenseTheDiskSent) {
  const Bytes sense = RawSense(S().Ref("defect_grown.out"));
  ASSERT_GE(sense.size(), 14u) << S().Ref("defect_grown.out");
  EXPECT_EQ(sense[2] & 0x0F, 0x05);  // ILLEGAL REQUEST
  // Both lists: the sense dump, then the data the disk sent with it (none).
  const std::string expected =
      ExpectedSenseDump(sense) +
      "      00  01  02  03  04  05  06  07   08  09  0A  0B  0C  0D  0E  0F\n"
      "      ---------------------------------------------------------------\n"
      "\n\n";
  const auto r = S().Case("report_sda_debug");
  // The dump appears twice because both the grown and the primary list were asked for and both
  // were rejected.
  EXPECT_EQ(CountOf(r.out, expected), 2) << "expected twice:\n"
                                         << expected << "\nin:\n"
                                         << r.out.substr(0, 6000);
  EXPECT_EQ(CountOf(r.out, "Grown defect list"), 0);
  EXPECT_EQ(CountOf(r.out, "Primary defect list"), 0);
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(Identify, ModePagesAreDecodedFromTheBytesTheDiskSends) {
  int answered = 0;
  for (int page : kPages) {
    char name[16];
    std::snprintf(name, sizeof name, "sg0/mode_%02x", page);
    const bool supported = S().Ref(std::string(name) + ".rc") == "0\n";
    const Bytes reply = ToBytes(S().Ref(std::string(name) + ".bin"));
    SCOPED_TRACE(name);
    // A rejected page must not appear; an answered page appears once, as its full decoded text
    // when one is expected, otherwise by its title alone.
    for (const auto& r : Reports()) {
      if (!supported) {
        EXPECT_EQ(CountOf(r.out, ModePageTitle(page)), 0) << r.out;
        continue;
      }
      ASSERT_GE(reply.size(), 14u);
      EXPECT_EQ(reply[3], 8) << "a QEMU disk sends one block descriptor";
      const auto expected = ExpectedModePage(page, reply);
      if (expected) {
        EXPECT_EQ(CountOf(r.out, *expected), 1) << "expected:\n" << *expected << "\nin:\n" << r.out;
      } else {
        EXPECT_EQ(CountOf(r.out, ModePageTitle(page)), 1) << r.out;
      }
    }
    // The bool counts as 0 or 1.
    answered += supported;
  }
  // QEMU answers pages 0x01, 0x04, 0x05 and 0x08 and rejects the others.
  EXPECT_GE(answered, 4);
}

TEST_F(Identify, RejectedModePagesShowTheirSenseWithDebugOutputExceptPeripheral) {
  const Bytes sense = RawSense(S().Ref("mode_0a.out"));
  ASSERT_GE(sense.size(), 14u) << S().Ref("mode_0a.out");
  EXPECT_EQ(sense[2] & 0x0F, 0x05);  // ILLEGAL REQUEST, invalid field in CDB
  int rejected = 0;
  for (int page : kPages) {
    char rc[32];
    std::snprintf(rc, sizeof rc, "sg0/mode_%02x.rc", page);
    // Page 0x09 is left out because its rejection does not get a sense dump in the debug report.
    if (page != 0x09 && S().Ref(rc) != "0\n") ++rejected;
  }
  ASSERT_GT(rejected, 0);
  const auto debug = S().Case("report_sda_debug");
  EXPECT_EQ(CountOf(debug.out, ExpectedSenseDump(sense)), rejected) << debug.out.substr(0, 8000);
  // Two defect lists and the rejected pages but 0x09: nothing else failed.
  EXPECT_EQ(CountOf(debug.out, "Strange reaction"), rejected + 2);
}

TEST_F(Identify, RunRecordThroughSgHoldsTheReportAndTheUnitSerialNumber) {
  const auto r = S().Case("record_sg0");
  ASSERT_TRUE(r.present);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const nlohmann::json record = ValidRecord(r);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["device"], nlohmann::json({{"path", "/dev/sg0"}, {"backend", "SG_IO"}}));
  const nlohmann::json& id = record["identity"];
  EXPECT_EQ(id["vendor"], "KELVTEST");
  EXPECT_EQ(id["product"], "SCSIVM DISK");
  EXPECT_EQ(id["revision"], "4.10");
  EXPECT_EQ(id["serial_number"], "KV0001");
  EXPECT_EQ(id["id"], kDiskId);
  const Bytes cap = ToBytes(S().Ref("sg0/readcap.bin"));
  ASSERT_EQ(cap.size(), 8u);
  EXPECT_EQ(record["capacity"]["last_block"], Be32(cap, 0));
  EXPECT_EQ(record["capacity"]["capacity_bytes"], kDiskBytes);
  // One entry for each page the disk answered, each as printed.
  int answered = 0;
  for (int page : kPages) {
    char name[32];
    std::snprintf(name, sizeof name, "sg0/mode_%02x.rc", page);
    // Pages with an empty title are not counted, since the record has no entry for them.
    if (S().Ref(name) == "0\n" && ModePageTitle(page) != "") ++answered;
  }
  ASSERT_EQ(record["mode_pages"].size(), static_cast<std::size_t>(answered));
  for (const auto& page : record["mode_pages"]) {
    EXPECT_NE(CountOf(r.out, page["title"].get<std::string>()), 0) << page;
    const auto labels = ModePageLabels(page["page"].get<int>());
    for (const auto& [key, value] : page["fields"].items()) {
      ASSERT_EQ(labels.count(key), 1u) << key;
      // Several lines may share a label, so the recorded value only has to match one of the
      // printed values.
      const auto printed = ValuesOf(r.out, labels.at(key));
      EXPECT_TRUE(
          std::any_of(printed.begin(), printed.end(),
                      [&](const std::string& text) { return RecordedAsPrinted(value, text); }))
          << key << ": " << value;
    }
  }
  // A report-only run starts no test thread and writes no results file.
  EXPECT_EQ(record["threads"], nlohmann::json::array());
  EXPECT_EQ(record["results_file"]["written"], false);
}

TEST_F(Identify, CompleteRunsAtBothLevelsThroughSgAndSd) {
  // Each run is checked against the whole 256 MB disk with 512-byte blocks.
  for (const auto& shape : kRuns) ExpectCompleteRun(S().Case(shape.name), shape, kDiskBytes, 512);
}

TEST_F(Identify, APartitionOfTheDiskIsTestedThroughTheEmulatedDisk) {
  const auto r = S().Case("report_sda1");
  ASSERT_TRUE(r.present);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The emulated disk at address 0, named as the disk it is part of.
  EXPECT_EQ(ValueOf(r.out, "ID").value_or(""), "0") << r.out;
  EXPECT_EQ(ValueOf(r.out, "Vendor").value_or(""), "KELVTEST") << r.out;
  EXPECT_EQ(ValueOf(r.out, "Product").value_or(""), "SCSIVM DISK     ") << r.out;
  EXPECT_EQ(ValueOf(r.out, "Revision").value_or(""), "4.10") << r.out;
  const nlohmann::json record = ValidRecord(r);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["device"]["backend"], "emulated disk");
  EXPECT_EQ(record["identity"]["serial_number"], "KV0001");
  // Builds the READ CAPACITY reply the emulated disk should give: last block 522239 and block
  // length 512, each big-endian.
  Bytes capacity(8);
  for (int i = 0; i < 4; ++i) {
    capacity[i] = static_cast<std::uint8_t>((kPartitionBlocks - 1) >> (24 - 8 * i));
    capacity[4 + i] = static_cast<std::uint8_t>(512u >> (24 - 8 * i));
  }
  EXPECT_EQ(CountOf(r.out, ExpectedCapacity(capacity)), 1) << r.out;
  ExpectCompleteRun(S().Case(kPartitionRun.name), kPartitionRun,
                    std::uint64_t{kPartitionBlocks} * 512, 512);
}

TEST_F(Identify, AUserWithoutAccessToTheDeviceIsToldSo) {
  const auto r = S().Case("user_sg0_no_access");
  ASSERT_TRUE(r.present);
  // Only an error from opening the node is expected, at the very end of the output, with exit code
  // 1.
  EXPECT_TRUE(r.out.ends_with("error opening sg0. Error: 13\nPermission denied\n")) << r.out;
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(Identify, ReadAccessWithoutRootIsEnoughForEveryCommand) {
  // The kernel lets any user who can open the device for reading send the
  // read-only commands kelvarin uses (TEST UNIT READY, INQUIRY, READ
  // CAPACITY, READ DEFECT DATA, MODE SENSE, READ(10)); no CAP_SYS_RAWIO needed.
  const Bytes inquiry = Inquiry();
  auto hctl = ParseHctl(S().Ref("sg0/hctl"));
  ASSERT_TRUE(hctl.has_value());
  for (const char* name : {"user_sg0_disk_group", "user_sda_disk_group"}) {
    SCOPED_TRACE(name);
    const auto r = S().Case(name);
    ASSERT_TRUE(r.present);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(CountOf(r.out, ExpectedDeviceReport(inquiry, hctl->channel, hctl->target, hctl->lun)),
              1)
        << r.out;
    EXPECT_EQ(CountOf(r.out, ExpectedCapacity(ToBytes(S().Ref("sg0/readcap.bin")))), 1) << r.out;
    EXPECT_EQ(CountOf(r.out, ModePageTitle(0x08)), 1) << r.out;
    // One thread with 8 requests must print exactly this index line; a different thread count
    // changes it.
    EXPECT_EQ(ValueOf(r.out, "thread index").value_or(""), "1 0 0(1) 0(2) 0(3) 0(4) 0(5)") << r.out;
    EXPECT_EQ(CountOf(r.out, "Cache-to-Host (in KBytes/sec)"), 1) << r.out;
    EXPECT_EQ(CountOf(r.out, "\n            000000"), 64) << r.out;  // 64 steps of 4 MB
    // The results file is written into the run's working directory, which comes back in the case's
    // dir.
    EXPECT_TRUE(std::filesystem::exists(r.dir + "/kelvarin.rst"));
  }
}

}  // namespace
}  // namespace scsivm
