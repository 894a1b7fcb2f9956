// One guest, one scsi_debug disk that delays every command by a fixed time
// (ndelay): the times of kelvarin's hardware-level READ(10)s must give that
// delay back as their median, and agree with fio's completion latencies
// (json+) for the same reads of the same disk in the same boot. The
// software level reads through the page cache: its pass 4 reads backwards
// from below what pass 2 read, where read-ahead never runs ahead of it, so
// each of its reads waits for one command, as fio's random buffered reads do.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "guest_session.h"
#include "run_checks.h"

namespace scsivm {
namespace {

constexpr double kDelayUs = 50000;  // scsi_debug.ndelay, 50 ms
// fio's and kelvarin's medians agree within this share.
constexpr double kAgreement = 0.05;
// The slowest requests of both wait for the delay and for the emulated
// processors, which a loaded host takes away now and then: from one boot to
// the next the p99 of the same tool moves from 1.1 to 1.45 times the delay,
// so the two p99 are held to the delay and at most this share above it.
constexpr double kTail = 1.0;
// Timed requests per pass: enough that p99 is not the slowest one alone.
constexpr int kTimed = 100;
constexpr int kHardwareUntimed = 128;  // the first requests of every hardware pass
// fio without its helper threads, which take the emulated processors from
// its reads, and on the clock kelvarin reads.
constexpr const char* kFioQuiet = "--disk_util=0 --eta=never --clocksource=clock_gettime";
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
    // Small requests: under emulation, moving half a megabyte costs
    // milliseconds of processor that would blur the delay.
    s->QueueSetting("sda", "max_sectors_kb", "64");
    // One thread: 4 passes of kTimed timed READ(10)s, no cache pass; the scan in 4 MiB steps.
    s->RunWithRecord("hw", "sda",
                     {{"NumberOfThreads", Dword(1)},
                      {"NumberOfIoRequests", Dword(kHardwareUntimed + kTimed)},
                      {"ShowCacheSpeed", Dword(0)},
                      {"ShowDefectList", Dword(0)},
                      {"SingleStepInKBytes", Dword(4096)}},
                     200);
    s->DropCaches();
    s->RunWithRecord("sw", "sda",
                     {{"NumberOfThreads", Dword(1)},
                      {"SoftwareIo", Dword(1)},
                      {"NumberOfIoRequests", Dword(kTimed + 1)},
                      {"ShowDefectList", Dword(0)},
                      {"SingleStepInKBytes", Dword(4096)}},
                     200);
    // The same reads through fio: READ commands through SG_IO, and buffered
    // reads of the block device that each miss the page cache (fio drops the
    // device's cached pages first).
    const std::string fio =
        std::string(kFioQuiet) + " --thread --filename=/dev/sda --iodepth=1 --name=";
    // fio runs beside a busy loop, as kelvarin's reads run beside its main
    // thread's busy wait: a reader woken on an idle emulated processor waits
    // for the host to wake that processor's thread first.
    s->Fio("fio_hw", "hw",
           fio + "hw --ioengine=sg --rw=read --number_ios=" + std::to_string(4 * kTimed), true);
    s->Fio("fio_sw", "sw",
           fio + "sw --ioengine=psync --rw=randread --direct=0 --invalidate=1 --number_ios=" +
               std::to_string(kTimed),
           true);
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
  EXPECT_EQ(S().Ref("sda.max_sectors_kb"), "64\n");
  const CaseResult run = S().Case("hw");
  ASSERT_TRUE(run.present);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const nlohmann::json record = ValidRecord(run);
  ASSERT_TRUE(record.is_object());
  const auto& levels = record.at("latency").at("levels");
  ASSERT_EQ(levels.size(), 1u);
  const auto& level = levels[0];
  EXPECT_EQ(level.at("level"), "hardware");
  EXPECT_EQ(level.at("count"), 4 * kTimed);
  const double p50 = level.at("p50_us").get<double>();
  const double p99 = level.at("p99_us").get<double>();
  EXPECT_GE(p50, kDelayUs);
  EXPECT_LE(p50, kDelayUs * (1 + kAboveDelay));
  EXPECT_GE(level.at("min_us").get<double>(), kDelayUs);

  const double fioP50 = FioUs("fio_hw", "50.000000");
  const double fioP99 = FioUs("fio_hw", "99.000000");
  EXPECT_NEAR(p50, fioP50, fioP50 * kAgreement) << "kelvarin " << p50 << " us, fio " << fioP50;
  for (const double tail : {p99, fioP99}) {
    EXPECT_GE(tail, kDelayUs);
    EXPECT_LE(tail, kDelayUs * (1 + kTail)) << "kelvarin " << p99 << " us, fio " << fioP99;
  }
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
    EXPECT_EQ(pass.at("count"), kTimed);
  }
  // Every read of pass 4 misses the page cache and waits for one command;
  // the cache pass reads what is cached.
  const auto& missing = passes[3];
  const double p50 = missing.at("p50_us").get<double>();
  const double p99 = missing.at("p99_us").get<double>();
  EXPECT_GE(missing.at("min_us").get<double>(), kDelayUs);
  EXPECT_LE(p50, kDelayUs * (1 + kAboveDelay));
  EXPECT_LT(passes[4].at("p50_us").get<double>(), kDelayUs);

  const double fioP50 = FioUs("fio_sw", "50.000000");
  const double fioP99 = FioUs("fio_sw", "99.000000");
  EXPECT_NEAR(p50, fioP50, fioP50 * kAgreement) << "kelvarin " << p50 << " us, fio " << fioP50;
  for (const double tail : {p99, fioP99}) {
    EXPECT_GE(tail, kDelayUs);
    EXPECT_LE(tail, kDelayUs * (1 + kTail)) << "kelvarin " << p99 << " us, fio " << fioP99;
  }
  std::printf(
      "software level, pass 4: kelvarin p50 %.0f us, p99 %.0f us; fio (buffered random) "
      "p50 %.0f us, p99 %.0f us\n",
      p50, p99, fioP50, fioP99);
}

}  // namespace
}  // namespace scsivm
