// Failing drives in the guest: the kernel's scsi_debug disk with blocks that
// answer MEDIUM ERROR, and QEMU disks (an NVMe namespace, a scsi-hd disk)
// whose reads fail with EIO at chosen sectors through QEMU's blkdebug. The
// scan goes on past every failing step, prints every step, writes the
// results file, and maps exactly the injected blocks; ddrescue's own reader
// agrees with the map, and the run record lists the same ranges.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "guest_session.h"
#include "reference.h"
#include "run_checks.h"

namespace scsivm {
namespace {

constexpr std::uint32_t kStepKb = 1024;
constexpr std::uint64_t kStep = kStepKb * 1024;
constexpr std::uint64_t kBlocksPerStep = kStep / 512;

// scsi_debug: 128 MiB, 16 blocks from 150000 answer MEDIUM ERROR.
constexpr std::uint64_t kDebugBytes = 128ull << 20;
constexpr std::uint64_t kDebugFirstBad = 150000;
constexpr std::uint64_t kDebugBadCount = 16;

// The QEMU disks: 64 whole steps and a tail of 200 blocks; EIO at block 0,
// at the last block of the last whole step, and at three blocks of step 19.
constexpr std::uint64_t kQemuBytes = 64 * kStep + 200 * 512;
const std::vector<std::uint64_t> kQemuBad = {0, 40000, 40001, 40500, 64 * kBlocksPerStep - 1};

std::string Rules(const std::vector<std::uint64_t>& sectors) {
  std::string rules;
  for (std::uint64_t sector : sectors) {
    rules += "[inject-error]\nevent = \"read_aio\"\nerrno = \"5\"\nsector = \"" +
             std::to_string(sector) + "\"\nonce = \"off\"\n\n";
  }
  return rules;
}

std::map<std::string, std::string> ScanOnly() {
  return {{"NumberOfThreads", "dword:ffffffff"}, {"SingleStepInKBytes", Dword(kStepKb)}};
}

std::vector<std::uint32_t> Samples(const std::string& out) {
  std::vector<std::uint32_t> samples;
  const std::regex line("            ([0-9]{8}) \\(in KBytes/sec\\): ([0-9]{8})\n");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    samples.push_back(static_cast<std::uint32_t>(std::stoul((*it)[2])));
  }
  return samples;
}

class FailingDisks : public GuestSuite {
 protected:
  static void SetUpTestSuite() {
    auto s = std::make_unique<GuestSession>("FailingDisks");
    const std::string image = s->dir() + "/disk.img";
    const std::string rules = s->dir() + "/rules.cfg";
    SparseImage(image, kQemuBytes);
    std::ofstream(rules) << Rules(kQemuBad);
    const std::string blkdebug = "-drive if=none,id=bad0,file=blkdebug:" + rules + ":" + image +
                                 ",format=raw,snapshot=on,rerror=report";
    // scsi_debug is /dev/sda; the NVMe namespace does not shift it.
    s->RunnerArgs({"--ndisks", "0", "--modules", "scsi_debug nvme", "--append",
                   "scsi_debug.dev_size_mb=128 scsi_debug.opts=2 scsi_debug.medium_error_start=" +
                       std::to_string(kDebugFirstBad) +
                       " scsi_debug.medium_error_count=" + std::to_string(kDebugBadCount),
                   "--qemu-args", blkdebug + " -device nvme,serial=KVBAD1,drive=bad0"});
    s->Wait("sda");
    s->Wait("nvme0n1");
    s->RunWithRecord("debug_sda", "sda", ScanOnly(), 200);
    s->RunWithRecord("nvme", "nvme0n1", ScanOnly(), 200);
    if ((image + rules).find_first_of(" \t,:") != std::string::npos) {
      Refuse("the temporary directory's path cannot be given to blkdebug: " + s->dir());
      return;
    }
    BootOnce(std::move(s), 420);
  }
  static void TearDownTestSuite() { Release(); }
};

class FailingQemuDisk : public GuestSuite {
 protected:
  static void SetUpTestSuite() {
    auto s = std::make_unique<GuestSession>("FailingQemuDisk");
    const std::string image = s->dir() + "/disk.img";
    const std::string rules = s->dir() + "/rules.cfg";
    SparseImage(image, kQemuBytes);
    std::ofstream(rules) << Rules(kQemuBad);
    s->RunnerArgs({"--ndisks", "0", "--qemu-args",
                   "-drive if=none,id=bad0,file=blkdebug:" + rules + ":" + image +
                       ",format=raw,snapshot=on,rerror=report "
                       "-device scsi-hd,bus=scsi0.0,drive=bad0,scsi-id=0"});
    s->Wait("sda");
    s->RunWithRecord("scsi_hd", "sda", ScanOnly(), 200);
    if ((image + rules).find_first_of(" \t,:") != std::string::npos) {
      Refuse("the temporary directory's path cannot be given to blkdebug: " + s->dir());
      return;
    }
    BootOnce(std::move(s), 420);
  }
  static void TearDownTestSuite() { Release(); }
};

// What a scan of a failing disk must give, whatever the disk.
void ExpectMapped(const CaseResult& r, const std::string& device, std::uint64_t volumeBytes,
                  const std::vector<std::uint64_t>& bad) {
  ASSERT_TRUE(r.present);
  EXPECT_EQ(r.exitCode, 16) << r.out << r.err;
  const std::uint64_t steps = volumeBytes / kStep;
  std::set<std::uint64_t> failedSteps;
  for (std::uint64_t block : bad) failedSteps.insert(block / kBlocksPerStep);

  // One error line for each failing step, then every step's line.
  const std::regex errorLine("error [0-9]+ reading /dev/" + device + "\n");
  EXPECT_EQ(
      static_cast<std::size_t>(std::distance(
          std::sregex_iterator(r.out.begin(), r.out.end(), errorLine), std::sregex_iterator())),
      failedSteps.size())
      << r.out;
  const auto samples = Samples(r.out);
  ASSERT_EQ(samples.size(), steps) << r.out;
  for (std::uint64_t i = 0; i < steps; ++i) {
    EXPECT_EQ(samples[i] == 0, failedSteps.count(i) != 0) << "step " << i;
  }
  EXPECT_EQ(std::filesystem::file_size(r.dir + "/kelvarin.rst"), 4 + 4 * steps);

  std::string expected;
  for (std::uint64_t block : bad) expected += std::to_string(block) + "\n";
  EXPECT_EQ(UnreadableInMap(r.dir + "/kelvarin.map"), expected);
  EXPECT_NE(r.err.find("kelvarin: the scan met " + std::to_string(bad.size()) +
                       " unreadable blocks of 512 bytes; their map is kelvarin.map\n"),
            std::string::npos)
      << r.err;

  const nlohmann::json record = ValidRecord(r);
  ASSERT_TRUE(record.is_object());
  const auto& scan = record["scan"];
  EXPECT_EQ(scan["unreadable_blocks"], bad.size());
  EXPECT_EQ(scan["map"], "kelvarin.map");
  std::string listed;
  for (const auto& range : scan["unreadable"]) {
    const std::uint64_t first = range["first_block"];
    const std::uint64_t count = range["blocks"];
    for (std::uint64_t b = first; b < first + count; ++b) listed += std::to_string(b) + "\n";
    EXPECT_TRUE(range["errno"].is_number()) << range;
  }
  EXPECT_EQ(listed, expected);
  ASSERT_EQ(scan["samples"].size(), steps);
  for (std::uint64_t i = 0; i < steps; ++i) {
    EXPECT_EQ(scan["samples"][i]["state"], failedSteps.count(i) != 0 ? "unreadable" : "read") << i;
  }
}

TEST_F(FailingDisks, ScsiDebugMediumErrorsAreMappedAndTheScanGoesOn) {
  std::vector<std::uint64_t> bad;
  for (std::uint64_t b = kDebugFirstBad; b < kDebugFirstBad + kDebugBadCount; ++b) {
    bad.push_back(b);
  }
  const auto r = S().Case("debug_sda");
  ExpectMapped(r, "sda", kDebugBytes, bad);
  // The kernel's sd driver fails the medium error with ENODATA.
  EXPECT_EQ(CountOf(r.out, "error 61 reading /dev/sda\n"), 1) << r.out;
  const nlohmann::json record =
      nlohmann::json::parse(testsupport::ReadFileBytes(r.dir + "/run.json"), nullptr, false);
  ASSERT_TRUE(record.is_object());
  ASSERT_EQ(record["scan"]["unreadable"].size(), 1u);
  EXPECT_EQ(record["scan"]["unreadable"][0]["errno"], 61);
}

TEST_F(FailingDisks, NvmeBlocksFailingWithEioAreMapped) {
  ExpectMapped(S().Case("nvme"), "nvme0n1", kQemuBytes, kQemuBad);
}

TEST_F(FailingQemuDisk, ScsiHdBlocksFailingWithEioAreMapped) {
  ExpectMapped(S().Case("scsi_hd"), "sda", kQemuBytes, kQemuBad);
}

}  // namespace
}  // namespace scsivm
