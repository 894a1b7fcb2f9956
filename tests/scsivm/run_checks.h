// Checks shared by the suites: the shape of a complete run (thread reports,
// the linear scan, the results file) and a fixture base that boots one guest
// per suite.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <map>
#include <string>

#include "guest_session.h"

namespace scsivm {

// What a complete run was asked to do.
struct RunShape {
  const char* name;
  const char* drive;  // DriveToTest
  bool software;
  int threads;
  int requests;  // NumberOfIoRequests
  std::uint32_t stepKb;
};

// Checks a run that must complete: exit code 0, one report per thread with the
// transfer size the adapter capabilities allow, the geometry and one rate line
// per step of a volume of `volumeBytes` bytes of `sectorSize`-byte sectors,
// and a results file that holds the same samples.
void ExpectCompleteRun(const CaseResult& run, const RunShape& shape, std::uint64_t volumeBytes,
                       std::uint32_t sectorSize);

// The adapter capabilities report against the queue limits the guest read from
// sysfs (ref_disk's "queue" file): the threads' READ(10) of
// MaximumPhysicalPages x 4096 - sector size bytes must pass the block layer.
void ExpectCapabilitiesWithinQueueLimits(const std::string& out, const std::string& queue);

// The run record a RunWithRecord case brought back, checked against the
// published schema (by python3-jsonschema) and the run's exit code; null
// (with a failure) when it is missing or invalid.
nlohmann::json ValidRecord(const CaseResult& run);
// The printed label of each field of a mode page in the record, as the
// schema's descriptions name them ("'Write-cache enabled'").
std::map<std::string, std::string> ModePageLabels(int page);
// Whether a recorded mode page value is the one printed (numbers in decimal
// or hexadecimal, 0 for "Unlimited", a looked-up value by its text).
bool RecordedAsPrinted(const nlohmann::json& value, const std::string& printed);

// The unreadable blocks of a map, one number a line, as ddrescuelog lists
// them (`ddrescuelog -l- -b<blockLength>`, Debian gddrescue); a failure when
// the map's own lines, read here, list other blocks.
std::string UnreadableInMap(const std::string& mapPath, std::uint32_t blockLength = 512);

// The adapter's MaximumPhysicalPages as the report printed it (0 if missing).
std::uint32_t ReportedPhysicalPages(const std::string& out);

// Fixture base: Boot() runs once per suite; every test of the suite fails
// (never skips) when the guest could not run.
class GuestSuite : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ok_) << why_; }

  static void BootOnce(std::unique_ptr<GuestSession> session, int timeoutSeconds);
  static void Refuse(const std::string& why) {
    ok_ = false;
    why_ = why;
  }
  static const GuestSession& S() { return *session_; }
  static void Release() { session_.reset(); }

 private:
  static inline std::unique_ptr<GuestSession> session_;
  static inline bool ok_ = false;
  static inline std::string why_;
};

}  // namespace scsivm
