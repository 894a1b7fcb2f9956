// A guest with a QEMU NVMe controller: kelvarin reaches the namespace through
// its generic device (/dev/ng0n1) as NVMe commands. The identity, capacity
// and transfer limit it reports equal what nvme-cli reads from the same
// controller; QEMU's own trace shows the hardware-level threads' reads
// arriving as NVMe Reads, one per READ(10); an unreadable block answers
// MEDIUM ERROR; and where the kernel refuses the commands (an ordinary user
// on Debian 12's kernel, a missing generic device) the emulated disk takes
// over and standard error says why. Two boots: 512-byte and 4096-byte blocks.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "guest_session.h"
#include "reference.h"
#include "run_checks.h"

namespace scsivm {
namespace {

constexpr std::uint64_t kBytes = 256ull << 20;
constexpr const char* kSerial = "KV-NG-4711";
// Blocks of the second namespace that fail every read (QEMU's blkdebug).
constexpr std::uint32_t kBadSector = 4096;
constexpr unsigned kNobody = 65534;

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

nlohmann::json Json(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// The reads QEMU's NVMe controller received for namespace `nsid` of `blocks`
// blocks each (its trace event pci_nvme_read).
int TracedReads(const std::string& trace, std::uint32_t nsid, std::uint32_t blocks) {
  const std::regex line("pci_nvme_read cid [0-9]+ nsid ([0-9]+) nlb ([0-9]+) count");
  int n = 0;
  std::istringstream in(trace);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line) && std::stoul(m[1]) == nsid && std::stoul(m[2]) == blocks)
      ++n;
  }
  return n;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What both boots check: the report against nvme-cli, and the threads' reads
// against the controller's trace.
class NvmeGuest : public GuestSuite {
 protected:
  static std::string Trace() { return ReadAll(S().dir() + "/nvme-trace.log"); }
  static std::string TraceArg(const GuestSession& s) {
    return " -trace pci_nvme_read,file=" + s.dir() + "/nvme-trace.log";
  }

  static void ExpectIdentityOfNvmeCli(const CaseResult& r, std::uint32_t blockSize) {
    ASSERT_TRUE(r.present);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto ctrl = Json(S().Ref("nvme0.id-ctrl.json"));
    const auto ns = Json(S().Ref("nvme0n1.id-ns.json"));
    ASSERT_TRUE(ctrl.is_object()) << S().Ref("nvme0.id-ctrl.json");
    ASSERT_TRUE(ns.is_object()) << S().Ref("nvme0n1.id-ns.json");
    std::string model = ctrl["mn"].get<std::string>().substr(0, 16);
    std::string firmware = ctrl["fr"].get<std::string>();
    firmware.resize(8, ' ');
    std::size_t end = 8;
    while (end > 4 && firmware[end - 1] == ' ') --end;
    EXPECT_EQ(ValueOf(r.out, "Vendor").value_or("?"), "NVMe    ");
    EXPECT_EQ(ValueOf(r.out, "Product").value_or("?"), model) << r.out;
    EXPECT_EQ(ValueOf(r.out, "Revision").value_or("?"), firmware.substr(end - 4, 4));
    const std::uint64_t nsze = ns["nsze"].get<std::uint64_t>();
    const int format = ns["flbas"].get<int>() & 0x0F;
    const int lbads = ns["lbafs"][format]["ds"].get<int>();
    EXPECT_EQ(1u << lbads, blockSize);
    EXPECT_EQ(nsze * blockSize, kBytes);
    EXPECT_EQ(ValueOf(r.out, "Bytes per sector").value_or("?"), std::to_string(blockSize));
    EXPECT_EQ(ValueOf(r.out, "Maximum logical block").value_or("?"), std::to_string(nsze - 1));
    // MDTS in 4 KiB pages (the guest's max_hw_sectors_kb is the same 512 KiB).
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", 4096u << ctrl["mdts"].get<int>());
    EXPECT_EQ(ValueOf(r.out, "Maximum transfer size (in Bytes)").value_or("?"), hex);
    // No mode page: the drive has none.
    EXPECT_EQ(CountOf(r.out, ModePageTitle(8)), 0) << r.out;
    EXPECT_EQ(CountOf(r.err, "no NVMe commands"), 0) << r.err;

    const nlohmann::json record = ValidRecord(r);
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["device"]["backend"], "NVMe");
    std::string sn = ctrl["sn"].get<std::string>();
    EXPECT_EQ(record["identity"]["serial_number"], Trimmed(sn));
    EXPECT_EQ(Trimmed(sn), kSerial);
  }

  // Every READ(10) of the threads reached the controller as one NVMe Read of
  // the request's blocks: four passes of the requests per thread.
  // (The run has no cache-to-host pass, whose reads of the same size would
  // reach the controller through the block device.)
  static void ExpectThreadsReadThroughNvme(const RunShape& shape, std::uint32_t blockSize) {
    const auto r = S().Case(shape.name);
    ASSERT_TRUE(r.present);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(CountOf(r.out, "thread index: "), shape.threads) << r.out;
    EXPECT_EQ(CountOf(r.out, " 0(1) 0(2) 0(3) 0(4) 0(5)\n"), shape.threads) << r.out;
    EXPECT_EQ(CountOf(r.out, "Surface-to-Cache (in KBytes/sec): "), 4 * shape.threads);
    EXPECT_EQ(CountOf(r.out, "failed"), 0) << r.out;
    const std::uint32_t pages = ReportedPhysicalPages(r.out);
    ASSERT_GT(pages, 0u) << r.out;
    const std::uint32_t blocks = (pages * 4096 - blockSize) / blockSize;
    const std::string trace = Trace();
    EXPECT_EQ(TracedReads(trace, 1, blocks), 4 * shape.threads * shape.requests)
        << blocks << " blocks\n"
        << trace.substr(0, 2000);
  }
};

const RunShape kRun512 = {"hw_ng", "ng0n1", false, 2, 130, 1024};

class NvmePassthrough : public NvmeGuest {
 protected:
  static void SetUpTestSuite() {
    auto s = std::make_unique<GuestSession>("NvmePassthrough");
    const std::string image = s->dir() + "/nvme.img";
    const std::string bad = s->dir() + "/bad.img";
    const std::string rules = s->dir() + "/bad.conf";
    SparseImage(image, kBytes);
    SparseImage(bad, 128ull << 20);
    testsupport::WriteText(rules,
                           "[inject-error]\nevent = \"read_aio\"\nerrno = \"5\"\nsector = \"" +
                               std::to_string(kBadSector) + "\"\nonce = \"off\"\n");
    s->RunnerArgs({"--ndisks", "0", "--modules", "nvme", "--qemu-args",
                   "-drive if=none,id=nv,file=" + image +
                       ",format=raw,snapshot=on -drive if=none,id=bad,file=blkdebug:" + rules +
                       ":" + bad +
                       ",format=raw,rerror=report -device nvme,id=nvme0,serial=" + kSerial +
                       " -device nvme-ns,bus=nvme0,drive=nv,nsid=1 -device "
                       "nvme-ns,bus=nvme0,drive=bad,nsid=2" +
                       TraceArg(*s)});
    s->Wait("ng0n1");
    s->Wait("nvme0n2");
    s->RefNvme("nvme0", "nvme0n1");
    s->RunWithRecord("report_ng", "ng0n1", ReportOnly(false));
    s->Run(kRun512.name, kRun512.drive,
           {{"NumberOfThreads", Dword(kRun512.threads)},
            {"NumberOfIoRequests", Dword(kRun512.requests)},
            {"ShowCacheSpeed", Dword(0)},
            {"SingleStepInKBytes", Dword(kRun512.stepKb)}});
    // Every read of the same blocks, which hold an unreadable one.
    s->Run("unreadable", "nvme0n2",
           {{"NumberOfThreads", Dword(1)},
            {"NumberOfIoRequests", Dword(130)},
            {"SameSectorIo", Dword(1)},
            {"DebugOutput", Dword(1)}});
    // An ordinary user who may read the block device but not the generic one,
    // then both: Debian 12's kernel sends NVMe commands for root only.
    s->Access("nvme0n1", "0644", 0);
    s->RunAs("user_block", "nvme0n1", ReportOnly(false), kNobody, kNobody, "-");
    s->Access("ng0n1", "0644", 0);
    s->RunAs("user_ng", "ng0n1", ReportOnly(false), kNobody, kNobody, "-");
    s->RunAs("user_ng_again", "ng0n1",
             {{"NumberOfThreads", Dword(2)},
              {"NumberOfIoRequests", Dword(130)},
              {"SingleStepInKBytes", Dword(16384)}},
             kNobody, kNobody, "-");
    s->Unlink("ng0n1");
    s->Run("no_generic", "nvme0n1", ReportOnly(false));
    for (const std::string& path : {image, bad, rules}) {
      if (path.find_first_of(" \t,:") != std::string::npos) {
        Refuse("the temporary directory's path cannot be given to qemu: " + s->dir());
        return;
      }
    }
    BootOnce(std::move(s), 400);
  }
  static void TearDownTestSuite() { Release(); }
};

TEST_F(NvmePassthrough, IdentityCapacityAndTransferLimitAreTheControllers) {
  EXPECT_EQ(Trimmed(S().Ref("nvme0.id-ctrl.rc")), "0") << S().Ref("nvme0.id-ctrl.json");
  ExpectIdentityOfNvmeCli(S().Case("report_ng"), 512);
}

TEST_F(NvmePassthrough, HardwareThreadsSendNvmeReads) {
  ExpectThreadsReadThroughNvme(kRun512, 512);
}

TEST_F(NvmePassthrough, UnreadableBlockIsAMediumErrorInTheSenseDump) {
  const auto r = S().Case("unreadable");
  ASSERT_TRUE(r.present);
  EXPECT_EQ(r.exitCode, 1) << r.out;
  // Unrecovered Read Error: MEDIUM ERROR 11/00, no block named (NVMe names none).
  EXPECT_GE(CountOf(r.out, "70 00 03 00 00 00 00 0A 00 00 00 00 11 00 "), 1) << r.out;
  EXPECT_GE(CountOf(r.out, "MEDIUM ERROR"), 1) << r.out;
  EXPECT_GE(CountOf(r.out, "Unrecovered read error"), 1) << r.out;
  EXPECT_EQ(CountOf(r.out, "number of read retries exceeded maximum allowed"), 1) << r.out;
}

TEST_F(NvmePassthrough, OrdinaryUserGetsTheEmulatedDiskAndOneLineWhy) {
  for (const char* name : {"user_block", "user_ng", "user_ng_again"}) {
    SCOPED_TRACE(name);
    const auto r = S().Case(name);
    ASSERT_TRUE(r.present);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(CountOf(r.err, "no NVMe commands through the generic device ("), 1) << r.err;
    EXPECT_EQ(CountOf(r.err, "Permission denied"), 1) << r.err;
    EXPECT_EQ(CountOf(r.err, "the emulated disk reads /dev/nvme0n1 instead"), 1) << r.err;
    // The emulated disk names the namespace from sysfs, with the same identity.
    EXPECT_EQ(ValueOf(r.out, "Vendor").value_or("?"), "NVMe    ") << r.out;
    EXPECT_EQ(ValueOf(r.out, "Maximum logical block").value_or("?"),
              std::to_string(kBytes / 512 - 1));
  }
  // The emulated disk has the mode pages that the NVMe target does not.
  EXPECT_EQ(CountOf(S().Case("user_ng").out, ModePageTitle(8)), 1);
  EXPECT_EQ(CountOf(S().Case("report_ng").out, ModePageTitle(8)), 0);
  EXPECT_EQ(CountOf(S().Case("user_block").err, "/dev/ng0n1: Permission denied"), 1);
  EXPECT_EQ(CountOf(S().Case("user_ng").err, "/dev/ng0n1 refuses Identify (Permission denied)"), 1);
  // The threads' reads went through the block device, none as passthrough.
  ExpectCompleteRun(S().Case("user_ng_again"), {"user_ng_again", "ng0n1", false, 2, 130, 16384},
                    kBytes, 512);
}

TEST_F(NvmePassthrough, MissingGenericDeviceFallsBackAndSaysSo) {
  const auto r = S().Case("no_generic");
  ASSERT_TRUE(r.present);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(CountOf(r.err,
                    "kelvarin: /dev/nvme0n1: no NVMe commands through the generic device "
                    "(there is no generic device /dev/ng0n1)"),
            1)
      << r.err;
  EXPECT_EQ(ValueOf(r.out, "Vendor").value_or("?"), "NVMe    ");
}

const RunShape kRun4k = {"hw_ng_4k", "ng0n1", false, 1, 130, 1024};

class NvmePassthrough4k : public NvmeGuest {
 protected:
  static void SetUpTestSuite() {
    auto s = std::make_unique<GuestSession>("NvmePassthrough4k");
    const std::string image = s->dir() + "/nvme.img";
    SparseImage(image, kBytes);
    s->RunnerArgs({"--ndisks", "0", "--modules", "nvme", "--qemu-args",
                   "-drive if=none,id=nv,file=" + image +
                       ",format=raw,snapshot=on -device nvme,id=nvme0,serial=" + kSerial +
                       " -device nvme-ns,bus=nvme0,drive=nv,nsid=1,logical_block_size=4096,"
                       "physical_block_size=4096" +
                       TraceArg(*s)});
    s->Wait("ng0n1");
    s->RefNvme("nvme0", "nvme0n1");
    s->RunWithRecord("report_ng", "ng0n1", ReportOnly(false));
    s->Run(kRun4k.name, kRun4k.drive,
           {{"NumberOfThreads", Dword(kRun4k.threads)},
            {"NumberOfIoRequests", Dword(kRun4k.requests)},
            {"ShowCacheSpeed", Dword(0)},
            {"SingleStepInKBytes", Dword(kRun4k.stepKb)}});
    if (image.find_first_of(" \t,:") != std::string::npos) {
      Refuse("the temporary directory's path cannot be given to qemu: " + s->dir());
      return;
    }
    BootOnce(std::move(s), 300);
  }
  static void TearDownTestSuite() { Release(); }
};

TEST_F(NvmePassthrough4k, IdentityAndCapacityOfA4096ByteFormat) {
  ExpectIdentityOfNvmeCli(S().Case("report_ng"), 4096);
}

TEST_F(NvmePassthrough4k, HardwareThreadsSendNvmeReadsOfWholeBlocks) {
  ExpectThreadsReadThroughNvme(kRun4k, 4096);
}

}  // namespace
}  // namespace scsivm
