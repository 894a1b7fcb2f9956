// A guest with an NVMe disk and no SCSI disk: kelvarin, as root, reaches the
// namespace through its generic device and names it as the NVM Express SCSI
// translation does; the names equal what the guest's sysfs says of the
// controller.
#include <gtest/gtest.h>

#include <string>

#include "guest_session.h"
#include "reference.h"
#include "run_checks.h"

namespace scsivm {
namespace {

// 256 MiB: with 512-byte blocks that is 524288 blocks, the last one numbered 524287, and 256 scan
// steps of 1024 KiB.
constexpr std::uint64_t kNvmeBytes = 256ull << 20;
constexpr const char* kSerial = "KV-NVME-0042";
// The run on nvme0n1 with one thread, 130 I/O requests, 1024-KiB scan steps and the software flag
// off, which makes ExpectCompleteRun check the retry line and block numbers.
const RunShape kNvmeRun = {"hw_nvme", "nvme0n1", false, 1, 130, 1024};

// Drops only trailing newlines and blanks, as sysfs values end in a newline; leading blanks and
// tabs stay.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A field of `width` characters, cut or padded with blanks.
std::string Field(std::string text, std::size_t width) {
  // resize pads with blanks or cuts, so Field("abc", 5) gives "abc  " and Field("abcdefgh", 5)
  // gives "abcde".
  text.resize(width, ' ');
  return text;
}

class Nvme : public GuestSuite {
 protected:
  static void SetUpTestSuite() {
    auto s = std::make_unique<GuestSession>("Nvme");
    const std::string image = s->dir() + "/nvme.img";
    // A sparse file of kNvmeBytes backs the namespace; snapshot=on below keeps the guest's writes
    // out of it.
    SparseImage(image, kNvmeBytes);
    s->RunnerArgs({"--ndisks", "0", "--modules", "nvme", "--qemu-args",
                   "-drive if=none,id=nv,file=" + image +
                       ",format=raw,snapshot=on -device nvme,serial=" + kSerial + ",drive=nv"});
    s->Wait("nvme0n1");
    s->RefSysfs("nvme0n1");
    s->Run("report_nvme", "nvme0n1", {{"NumberOfThreads", Dword(0)}});
    s->RunWithRecord(kNvmeRun.name, kNvmeRun.drive,
                     {{"NumberOfThreads", Dword(kNvmeRun.threads)},
                      {"NumberOfIoRequests", Dword(kNvmeRun.requests)},
                      {"ShowCacheSpeed", Dword(1)},
                      {"SingleStepInKBytes", Dword(kNvmeRun.stepKb)}});
    // The image path sits inside qemu's comma-separated -drive option, so a comma, blank or tab in
    // it makes the suite refuse; returning here leaves the guest unbooted.
    if (image.find_first_of(" \t,") != std::string::npos) {
      Refuse("the temporary directory's path cannot be given to qemu: " + s->dir());
      return;
    }
    BootOnce(std::move(s), 300);
  }
  static void TearDownTestSuite() { Release(); }
};

TEST_F(Nvme, GuestSysfsHasTheNamespaceAndItsController) {
  // The serial must be the one given to qemu's nvme device above; model and firmware are only
  // required to be non-empty, as the test does not set them.
  EXPECT_EQ(Trimmed(S().Ref("nvme0n1/nsid")), "1");
  EXPECT_EQ(Trimmed(S().Ref("nvme0n1/serial")), kSerial);
  EXPECT_NE(Trimmed(S().Ref("nvme0n1/model")), "");
  EXPECT_NE(Trimmed(S().Ref("nvme0n1/firmware_rev")), "");
}

TEST_F(Nvme, DeviceReportShowsTheModelAndFirmwareRevisionOfTheController) {
  const auto r = S().Case("report_nvme");
  ASSERT_TRUE(r.present);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  // The translation: vendor "NVMe", the model's first 16 characters, and the
  // last four of the 8-byte firmware revision after its right-hand padding.
  const std::string model = Trimmed(S().Ref("nvme0n1/model"));
  // Padded to the 8 bytes of the firmware revision field; end then backs over trailing blanks, but
  // not below 4, and the 4 characters ending there are expected. For "8.2.0" end stops at 5,
  // giving ".2.0"; for "1.0" it stops at 4, giving "1.0 ".
  std::string firmware = Field(Trimmed(S().Ref("nvme0n1/firmware_rev")), 8);
  std::size_t end = 8;
  while (end > 4 && firmware[end - 1] == ' ') --end;
  EXPECT_EQ(ValueOf(r.out, "Vendor").value_or("?"), "NVMe    ") << r.out;
  EXPECT_EQ(ValueOf(r.out, "Product").value_or("?"), Field(model, 16)) << r.out;
  EXPECT_EQ(ValueOf(r.out, "Revision").value_or("?"), firmware.substr(end - 4, 4)) << r.out;
  EXPECT_EQ(CountOf(r.out, "EMULATED"), 0) << r.out;
  EXPECT_EQ(ValueOf(r.out, "Device Type").value_or("?"), "Disk");
  // 256 MiB / 512 - 1 = 524287; the line must appear exactly once, leading blanks included.
  const std::string capacity =
      "               Maximum logical block: " + std::to_string(kNvmeBytes / 512 - 1) + "\n";
  EXPECT_EQ(CountOf(r.out, capacity), 1) << r.out;
}

TEST_F(Nvme, CompleteRunOnTheNamespace) {
  ExpectCompleteRun(S().Case(kNvmeRun.name), kNvmeRun, kNvmeBytes, 512);
}

TEST_F(Nvme, RunRecordHoldsTheControllersIdentityAndSerialNumber) {
  const auto r = S().Case(kNvmeRun.name);
  ASSERT_TRUE(r.present);
  const nlohmann::json record = ValidRecord(r);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["device"], nlohmann::json({{"path", "/dev/nvme0n1"}, {"backend", "NVMe"}}));
  const nlohmann::json& id = record["identity"];
  EXPECT_EQ(id["vendor"], "NVMe");
  // The record keeps the product without its padding, so the 16-character field is trimmed again.
  EXPECT_EQ(id["product"], Trimmed(Field(Trimmed(S().Ref("nvme0n1/model")), 16)));
  EXPECT_EQ(id["revision"], Trimmed(ValueOf(r.out, "Revision").value_or("?")));
  EXPECT_EQ(id["serial_number"], kSerial);
  EXPECT_EQ(id["serial_number"], Trimmed(S().Ref("nvme0n1/serial")));
  EXPECT_EQ(record["capacity"]["capacity_bytes"], kNvmeBytes);
  ASSERT_EQ(record["threads"].size(), 1u);
  EXPECT_EQ(record["threads"][0]["completed"], true);
  // 256 MiB in 1 MiB steps gives 256, matching kNvmeRun's stepKb of 1024.
  EXPECT_EQ(record["scan"]["steps"], kNvmeBytes / (1024 * 1024));
  EXPECT_EQ(record["results_file"]["written"], true);
}

}  // namespace
}  // namespace scsivm
