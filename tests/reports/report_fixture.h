// A scripted drive behind main's device handle, and the report's output
// captured byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelvarin.h"
#include "platform/nt.h"
#include "platform/scsi_target.h"
#include "run_state.h"
#include "scripted_target.h"
#include "test_kit.h"

#if defined(__SANITIZE_ADDRESS__)
#define REPORTS_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define REPORTS_LEAK_CHECKER 1
#endif
#endif
#ifdef REPORTS_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

namespace reports {

// Transfer buffers live for the whole run and are never released. A test
// process runs a phase many times, so the leak checker is told to let the
// buffers of this scope be.
class RunLifetimeBuffers {
#ifdef REPORTS_LEAK_CHECKER
  __lsan::ScopedDisabler disabler_;
#endif
};

using testsupport::CaptureOutput;

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRunState();
    static std::atomic<int> serial{0};
    path_ = "/dev/kelvarin-reports-" + std::to_string(serial++);
    script_ = std::make_shared<testsupport::ScsiScript>();
    platform::AttachTestDevice(path_, script_->Factory());
    ScsiPortHandMain = CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(ScsiPortHandMain, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  }

  // A fresh run state and a fresh handle on the same scripted drive.
  void Reopen() {
    if (ScsiPortHandMain != nullptr && ScsiPortHandMain != INVALID_HANDLE_VALUE) {
      CloseHandle(ScsiPortHandMain);
    }
    ResetRunState();
    ScsiPortHandMain = CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(ScsiPortHandMain, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  }

  void TearDown() override {
    if (ScsiPortHandMain != nullptr && ScsiPortHandMain != INVALID_HANDLE_VALUE) {
      CloseHandle(ScsiPortHandMain);
    }
    platform::DetachTestDevice(path_);
    ResetRunState();
  }

  template <class Phase>
  static std::string Capture(Phase&& phase) {
    return CaptureOutput(std::forward<Phase>(phase));
  }

  std::string path_;
  std::shared_ptr<testsupport::ScsiScript> script_;
};

// A report line whose label is right-aligned so that its colon stands in
// column `colon` (37 for nearly every line).
inline std::string Row(const std::string& label, const std::string& value, std::size_t colon = 37) {
  std::string line = label + ": " + value + "\n";
  if (label.size() + 1 < colon) line.insert(0, colon - 1 - label.size(), ' ');
  return line;
}

// The sense lines that a CHECK CONDITION shows with DebugOutput set: the
// bytes, then what they mean.
inline std::string SenseDiagnostics(const std::string& senseBytes, const std::string& meaning) {
  return "\nStrange reaction: SCSI Status: 02h\n\n"
         "SCSI Sense Info:\n"
         "--------------------------------------------------------------\n" +
         senseBytes + "\n" + meaning + "\n\n";
}

// Fixed-format sense of ILLEGAL REQUEST as the scripted drive sends it.
inline std::string IllegalRequestSenseBytes(unsigned asc) {
  char ascText[4];
  std::snprintf(ascText, sizeof ascText, "%02X", asc);
  return std::string("70 00 05 00 00 00 00 0A 00 00 00 00 ") + ascText + " 00 00 00 00 00 ";
}

// A request record as a report fills it in and a failed call leaves it,
// field by field at the offsets the port defines: `size` bytes, the transfer
// length, the data field (the data area's offset, or the low half of a
// direct buffer's address) and the CDB.
inline std::vector<std::uint8_t> FilledRecord(std::size_t size, std::uint8_t cdbLength,
                                              std::uint32_t transferLength, std::uint32_t dataField,
                                              const std::vector<std::uint8_t>& cdb) {
  std::vector<std::uint8_t> record(size, 0x00);
  record[0] = 44;  // Length
  record[6] = cdbLength;
  record[7] = 24;  // SenseInfoLength
  record[8] = 1;   // DataIn
  scsi::PutLe32(record.data() + 12, transferLength);
  record[16] = 200;  // TimeOutValue
  scsi::PutLe32(record.data() + 20, dataField);
  record[24] = 48;  // SenseInfoOffset
  std::copy(cdb.begin(), cdb.end(), record.begin() + 28);
  return record;
}

// The low half of a buffer's address, as a direct record shows it.
inline std::uint32_t AddressField(const void* buffer) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buffer));
}

inline constexpr const char* kDumpHeader =
    "      00  01  02  03  04  05  06  07   08  09  0A  0B  0C  0D  0E  0F\n"
    "      ---------------------------------------------------------------\n";

// The hex dump of `bytes` as the diagnostics print it: 16 bytes a row.
inline std::string Dump(const std::vector<std::uint8_t>& bytes) {
  std::string out = kDumpHeader;
  char cell[32];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) {
      std::snprintf(cell, sizeof cell, " %03zX  ", i);
      out += cell;
    }
    std::snprintf(cell, sizeof cell, "%02X  ", bytes[i]);
    out += cell;
    if ((i + 1) % 8 == 0) out += " ";
    if ((i + 1) % 16 == 0) out += "\n";
  }
  return out + "\n\n";
}

}  // namespace reports
