// One guest, one scsi_debug disk that delays every command by a fixed time
// (ndelay): the times of kelvarin's hardware-level READ(10)s must give that
// delay back as their median, and agree with fio's completion latencies
// (json+) for the same reads of the same disk in the same boot. The
// software level reads through the page cache, whose read-ahead serves many
// reads without the disk: its slowest reads wait for the delay.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "guest_session.h"
#include "run_checks.h"

namespace scsivm {
namespace {

constexpr double kDelayUs = 20000;  // scsi_debug.ndelay, 20 ms
// fio's and kelvarin's medians agree within this share. Under emulation on
// a shared host the two land 2 to 6 % apart from one boot to the next.
constexpr double kAgreement = 0.10;
// Above the delay a request also moves its data: "just above".
constexpr double kAboveDelay = 0.3;

// The JSON of fio's output file (anything it printed before the object skipped).
nlohmann::json FioJson(const std::string& text) {
  const auto brace = text.find('{');
  if (brace == std::string::npos) return nullptr;
  return nlohmann::json::parse(text.substr(brace), nullptr, false);
}

class Latency : public GuestSuite {
 protected:
  static void SetUpTestSuite() {
    auto s = std::make_unique<GuestSession>("Latency");
    s->RunnerArgs({"--ndisks", "0", "--cpus", "2", "--mem", "1024", "--modules", "scsi_debug",
                   "--append",
                   "scsi_debug.dev_size_mb=256 scsi_debug.ndelay=" +
                       std::to_string(static_cast<long>(kDelayUs * 1000))});
    s->Wait("sg0");
    s->Wait("sda");
    // One thread: 4 passes of 32 timed READ(10)s, no cache pass; the scan in 4 MiB steps.
    s->RunWithRecord("hw", "sda",
                     {{"NumberOfThreads", Dword(1)},
                      {"NumberOfIoRequests", Dword(160)},
                      {"ShowCacheSpeed", Dword(0)},
                      {"ShowDefectList", Dword(0)},
                      {"SingleStepInKBytes", Dword(4096)}},
                     200);
    s->DropCaches();
    s->RunWithRecord("sw", "sda",
                     {{"NumberOfThreads", Dword(1)},
                      {"SoftwareIo", Dword(1)},
                      {"NumberOfIoRequests", Dword(24)},
                      {"ShowDefectList", Dword(0)},
                      {"SingleStepInKBytes", Dword(4096)}},
                     200);
    // The same reads through fio: READ commands through the sg driver, and
    // buffered sequential reads of the block device from offset 0 (fio drops
    // the device's cached pages first).
    s->Fio("fio_hw", "hw",
           "--thread --name=hw --filename=/dev/sda --ioengine=sg --rw=read --iodepth=1 "
           "--number_ios=128");
    s->Fio("fio_sw", "hw",
           "--thread --name=sw --filename=/dev/sda --ioengine=psync --rw=read --direct=0 "
           "--invalidate=1 --number_ios=23");
    BootOnce(std::move(s), 400);
  }
  static void TearDownTestSuite() { Release(); }

  // fio's completion latency percentile `key` ("50.000000") in microseconds.
  static double FioUs(const char* name, const char* key) {
    EXPECT_EQ(S().Ref(std::string(name) + ".rc"), "0\n") << S().Ref(std::string(name) + ".out");
    const nlohmann::json fio = FioJson(S().Ref(std::string(name) + ".json"));
    const auto& percentile = fio.at("jobs").at(0).at("read").at("clat_ns").at("percentile");
    return percentile.at(key).get<double>() / 1000.0;
  }
};

TEST_F(Latency, HardwareLevelGivesTheDelayBackAndAgreesWithFio) {
  const CaseResult run = S().Case("hw");
  ASSERT_TRUE(run.present);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const nlohmann::json record = ValidRecord(run);
  ASSERT_TRUE(record.is_object());
  const auto& levels = record.at("latency").at("levels");
  ASSERT_EQ(levels.size(), 1u);
  const auto& level = levels[0];
  EXPECT_EQ(level.at("level"), "hardware");
  EXPECT_EQ(level.at("count"), 128);
  const double p50 = level.at("p50_us").get<double>();
  const double p99 = level.at("p99_us").get<double>();
  EXPECT_GE(p50, kDelayUs);
  EXPECT_LE(p50, kDelayUs * (1 + kAboveDelay));
  EXPECT_GE(level.at("min_us").get<double>(), kDelayUs);

  const double fioP50 = FioUs("fio_hw", "50.000000");
  const double fioP99 = FioUs("fio_hw", "99.000000");
  EXPECT_NEAR(p50, fioP50, fioP50 * kAgreement) << "kelvarin " << p50 << " us, fio " << fioP50;
  // The tails of both wait for the delay; under emulation on a shared host
  // they scatter too widely for the two to agree closely.
  EXPECT_GE(p99, kDelayUs);
  EXPECT_GE(fioP99, kDelayUs);
  std::printf("hardware level: kelvarin p50 %.0f us, p99 %.0f us; fio p50 %.0f us, p99 %.0f us\n",
              p50, p99, fioP50, fioP99);

  // The scan's steps wait for the delay too (a 4 MiB step may be split into
  // commands that the disk delays side by side).
  const auto& scan = record.at("latency").at("scan");
  EXPECT_EQ(scan.at("count"), record.at("scan").at("steps"));
  EXPECT_GE(scan.at("p50_us").get<double>(), kDelayUs);
}

TEST_F(Latency, SoftwareLevelTimesEveryRead) {
  const CaseResult run = S().Case("sw");
  ASSERT_TRUE(run.present);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const nlohmann::json record = ValidRecord(run);
  ASSERT_TRUE(record.is_object());
  const auto& passes = record.at("latency").at("passes");
  ASSERT_EQ(passes.size(), 5u);
  for (const auto& pass : passes) {
    EXPECT_EQ(pass.at("level"), "software");
    EXPECT_EQ(pass.at("count"), 23);
  }
  // Pass 1 reads from offset 0 upwards after the cache was dropped: some of
  // its reads wait for the disk; the cache pass reads the same bytes again.
  EXPECT_GE(passes[0].at("max_us").get<double>(), kDelayUs);
  EXPECT_LT(passes[4].at("p50_us").get<double>(), kDelayUs);

  const double p50 = passes[0].at("p50_us").get<double>();
  const double fioP50 = FioUs("fio_sw", "50.000000");
  std::printf("software level, pass 1: kelvarin p50 %.0f us; fio (buffered, psync) p50 %.0f us\n",
              p50, fioP50);
}

}  // namespace
}  // namespace scsivm
