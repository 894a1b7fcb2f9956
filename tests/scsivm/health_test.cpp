// Drive health in the guest: kelvarin's record of what each drive reports of
// itself against smartctl's JSON of the same drive in the same boot, field
// for field wherever both report one. An ATA disk behind libata (QEMU ide-hd
// on AHCI, which emulates SMART), the kernel's scsi_debug disk (log pages) and
// a QEMU NVMe controller with a critical warning set (its SMART / Health log).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "guest_session.h"
#include "program_runner.h"
#include "test_kit.h"
#include "run_checks.h"

namespace scsivm {
namespace {

using Json = nlohmann::json;

const std::map<std::string, std::string> kHealthRun = {{"NumberOfThreads", Dword(0)},
                                                       {"ShowHealth", Dword(1)}};

// smartctl's JSON of a drive (its exit code is a mask of findings, so only
// the document is checked).
Json SmartctlJson(const GuestSession& s, const std::string& name) {
  const std::string text = s.Ref(name + ".json");
  Json j = Json::parse(text, nullptr, false);
  return j.is_discarded() ? Json() : j;
}

// Every leaf both documents hold under the same path is equal; arrays of
// objects with an "id" pair up by it. `skip` names leaf paths left out
// ("/ata_smart_attributes/table/*/raw/string"). Returns the leaves compared.
int CompareCommon(const Json& ours, const Json& theirs, const std::string& path,
                  const std::string& pattern, const std::set<std::string>& skip) {
  if (skip.count(pattern) != 0) return 0;
  if (ours.is_object() && theirs.is_object()) {
    int n = 0;
    for (const auto& [key, value] : ours.items()) {
      if (theirs.contains(key)) {
        n += CompareCommon(value, theirs[key], path + "/" + key, pattern + "/" + key, skip);
      }
    }
    return n;
  }
  if (ours.is_array() && theirs.is_array()) {
    int n = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      const Json* other = nullptr;
      if (ours[i].is_object() && ours[i].contains("id")) {
        for (const Json& t : theirs) {
          if (t.is_object() && t.value("id", Json()) == ours[i]["id"]) other = &t;
        }
      } else if (i < theirs.size()) {
        other = &theirs[i];
      }
      if (other != nullptr) {
        n += CompareCommon(ours[i], *other, path + "/" + std::to_string(i), pattern + "/*", skip);
      }
    }
    return n;
  }
  EXPECT_EQ(ours, theirs) << "at " << path;
  return 1;
}

// ---- an ATA disk behind libata ----

class HealthAta : public GuestSuite {
 protected:
  static void SetUpTestSuite() {
    auto s = std::make_unique<GuestSession>("HealthAta");
    const std::string image = s->dir() + "/ata.img";
    SparseImage(image, 64ull << 20);
    s->RunnerArgs(
        {"--ndisks", "0", "--modules", "ahci", "--qemu-args",
         "-drive if=none,id=ad,file=" + image +
             ",format=raw,snapshot=on -device ahci,id=ahci0 "
             "-device ide-hd,bus=ahci0.0,drive=ad,serial=KV-ATA-0007,model=KELVARIN-ATA"});
    s->Wait("sda");
    s->Smartctl("smart_sda", "sda");
    s->RunWithRecord("health_sda", "sda", kHealthRun);
    // A user of the disk group, without CAP_SYS_RAWIO.
    s->Access("sda", "0660", 6);
    s->RunAs("health_user", "sda", kHealthRun, 1000, 1000, "6");
    if (image.find_first_of(" \t,") != std::string::npos) {
      Refuse("the temporary directory's path cannot be given to qemu: " + s->dir());
      return;
    }
    BootOnce(std::move(s), 300);
  }
  static void TearDownTestSuite() { Release(); }
};

TEST_F(HealthAta, WithoutRawIoTheSectionSaysWhyAndTheRunGoesOn) {
  const auto root = S().Case("health_sda");
  const auto user = S().Case("health_user");
  ASSERT_TRUE(root.present);
  ASSERT_TRUE(user.present);
  EXPECT_EQ(user.exitCode, 0) << user.out << user.err;
  const std::string why =
      "                 ATA health not read: ATA PASS-THROUGH failed: Operation not permitted "
      "(the kernel lets it through only for a process with CAP_SYS_RAWIO)\n";
  EXPECT_NE(user.out.find(why), std::string::npos) << user.out;
  // Everything before the section is as root saw it.
  const auto head = [](const std::string& out) { return out.substr(0, out.find("Drive health")); };
  EXPECT_EQ(head(user.out), head(root.out));
}

TEST_F(HealthAta, RecordEqualsSmartctlOnEveryFieldBothReport) {
  const auto r = S().Case("health_sda");
  ASSERT_TRUE(r.present);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const Json record = ValidRecord(r);
  ASSERT_TRUE(record.is_object());
  const Json& health = record["health"];
  const Json smart = SmartctlJson(S(), "smart_sda");
  ASSERT_TRUE(smart.is_object()) << S().Ref("smart_sda.err");
  EXPECT_EQ(health["not_read"], Json::object());
  // The parts both hold, each one there.
  for (const char* key : {"model_name", "serial_number", "firmware_version", "user_capacity",
                          "smart_status", "ata_smart_data", "ata_smart_attributes"}) {
    EXPECT_TRUE(health.contains(key)) << key << "\n" << health.dump(2);
    EXPECT_TRUE(smart.contains(key)) << key;
  }
  EXPECT_EQ(health["model_name"], "KELVARIN-ATA");
  EXPECT_EQ(health["serial_number"], "KV-ATA-0007");
  EXPECT_EQ(health["smart_status"]["passed"], true);
  ASSERT_FALSE(health["ata_smart_attributes"]["table"].empty());
  // The raw value's text is formatted per attribute by smartctl; its number is compared.
  const int compared =
      CompareCommon(health, smart, "", "", {"/ata_smart_attributes/table/*/raw/string"});
  EXPECT_GT(compared, 30);
  // The section is printed after the mode pages.
  EXPECT_NE(r.out.find("                            Drive health\n"), std::string::npos);
  EXPECT_NE(r.out.find("                               Model: KELVARIN-ATA\n"), std::string::npos)
      << r.out;
}

// ---- a SCSI disk with log pages: scsi_debug ----

class HealthScsi : public GuestSuite {
 protected:
  static void SetUpTestSuite() {
    auto s = std::make_unique<GuestSession>("HealthScsi");
    s->RunnerArgs(
        {"--ndisks", "0", "--modules", "scsi_debug", "--append", "scsi_debug.dev_size_mb=64"});
    s->Wait("sda");
    s->Smartctl("smart_sda", "sda");
    s->RunWithRecord("health_sda", "sda", kHealthRun);
    BootOnce(std::move(s), 300);
  }
  static void TearDownTestSuite() { Release(); }
};

TEST_F(HealthScsi, RecordEqualsSmartctlOnEveryFieldBothReport) {
  const auto r = S().Case("health_sda");
  ASSERT_TRUE(r.present);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const Json record = ValidRecord(r);
  ASSERT_TRUE(record.is_object());
  const Json& health = record["health"];
  const Json smart = SmartctlJson(S(), "smart_sda");
  ASSERT_TRUE(smart.is_object()) << S().Ref("smart_sda.err");
  ASSERT_TRUE(health.contains("scsi_log_pages")) << health.dump(2);
  // scsi_debug keeps the temperature and informational exceptions pages.
  EXPECT_TRUE(health.contains("temperature")) << health.dump(2);
  EXPECT_TRUE(health.contains("scsi_informational_exceptions")) << health.dump(2);
  EXPECT_TRUE(smart.contains("temperature"));
  const int compared = CompareCommon(health, smart, "", "", {});
  EXPECT_GE(compared, 3) << health.dump(2);
  // No ATA behind this SCSI disk: nothing of it, and nothing refused.
  EXPECT_FALSE(health.contains("ata_smart_attributes"));
  EXPECT_EQ(health["not_read"], Json::object());
  EXPECT_NE(r.out.find("                  Temperature (in C): "), std::string::npos) << r.out;
}

// ---- an NVMe controller with a critical warning ----

class HealthNvme : public GuestSuite {
 protected:
  static void SetUpTestSuite() {
    auto s = std::make_unique<GuestSession>("HealthNvme");
    const std::string image = s->dir() + "/nvme.img";
    SparseImage(image, 64ull << 20);
    // Bit 2: the drive's reliability is degraded.
    s->RunnerArgs({"--ndisks", "0", "--modules", "nvme", "--qemu-args",
                   "-drive if=none,id=nv,file=" + image +
                       ",format=raw,snapshot=on -device "
                       "nvme,serial=KV-NVME-HEALTH,drive=nv,smart_critical_warning=4"});
    s->Wait("nvme0n1");
    // smartctl after kelvarin: the log's command counters count kelvarin's reads.
    s->RunWithMetrics("health_nvme", "nvme0n1", kHealthRun);
    s->Smartctl("smart_nvme", "nvme0n1");
    if (image.find_first_of(" \t,") != std::string::npos) {
      Refuse("the temporary directory's path cannot be given to qemu: " + s->dir());
      return;
    }
    BootOnce(std::move(s), 300);
  }
  static void TearDownTestSuite() { Release(); }
};

TEST_F(HealthNvme, RecordEqualsSmartctlOnEveryFieldBothReport) {
  const auto r = S().Case("health_nvme");
  ASSERT_TRUE(r.present);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const Json record = ValidRecord(r);
  ASSERT_TRUE(record.is_object());
  const Json& health = record["health"];
  const Json smart = SmartctlJson(S(), "smart_nvme");
  ASSERT_TRUE(smart.is_object()) << S().Ref("smart_nvme.err");
  ASSERT_TRUE(health.contains("nvme_smart_health_information_log")) << health.dump(2);
  ASSERT_TRUE(smart.contains("nvme_smart_health_information_log"));
  EXPECT_EQ(health["nvme_smart_health_information_log"]["critical_warning"], 4);
  EXPECT_EQ(health["smart_status"]["passed"], false);
  const int compared = CompareCommon(health, smart, "", "", {});
  EXPECT_GE(compared, 18) << health.dump(2);
  EXPECT_NE(r.out.find("                    Critical warning: 0x04\n"), std::string::npos) << r.out;
}

TEST_F(HealthNvme, MetricsHoldTheHealthGauges) {
  const auto r = S().Case("health_nvme");
  ASSERT_TRUE(r.present);
  const std::string metrics = testsupport::ReadFileBytes(r.dir + "/metrics.prom");
  const Json smart = SmartctlJson(S(), "smart_nvme");
  ASSERT_TRUE(smart.is_object());
  const Json& log = smart["nvme_smart_health_information_log"];
  auto gauge = [&metrics](const std::string& name) -> std::string {
    const auto at = metrics.find("\n" + name + "{");
    if (at == std::string::npos) return "missing";
    const auto space = metrics.find("} ", at);
    return metrics.substr(space + 2, metrics.find('\n', space) - space - 2);
  };
  EXPECT_EQ(gauge("kelvarin_drive_temperature_celsius"),
            std::to_string(smart["temperature"]["current"].get<int>()));
  EXPECT_EQ(gauge("kelvarin_drive_critical_warning"), "4");
  EXPECT_EQ(gauge("kelvarin_drive_percentage_used"),
            std::to_string(log["percentage_used"].get<int>()));
  EXPECT_EQ(gauge("kelvarin_drive_media_errors"), std::to_string(log["media_errors"].get<int>()));
  const auto check =
      testsupport::RunProgram({"sh", "-c", "promtool check metrics < metrics.prom"}, r.dir);
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
}

}  // namespace
}  // namespace scsivm
