// The decoders of device replies: READ CAPACITY, READ DEFECT DATA and MODE
// SENSE. Each input is one reply and the byte count the call reported; the
// reply lies in a heap block of exactly its size, so any read past it is
// caught.
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "fuzz_entries.h"
#include "fuzz_input.h"
#include "health.h"
#include "health_record.h"
#include "kelvarin.h"

namespace fuzzentry {
namespace {

// A report is whole lines of text.
void CheckReport(const std::string& report) {
  if (!report.empty() && report.back() != '\n') std::abort();
}

}  // namespace

int Capacity(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint32_t received = input.U32();
  const std::vector<std::uint8_t> bytes = input.Bytes(input.Remaining());
  const DeviceReply reply{bytes, received};
  CheckReport(CapacityReport(DecodeReadCapacity10(reply)));
  if (const auto capacity16 = DecodeReadCapacity16(reply)) {
    CheckReport(CapacityReport(*capacity16));
  }
  return 0;
}

int DefectList(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t flags = input.Byte();
  const auto list = (flags & 1) != 0 ? DefectListKind::Primary : DefectListKind::Grown;
  const bool recoveredError = (flags & 2) != 0;
  const std::uint32_t received = input.U32();
  const std::vector<std::uint8_t> bytes = input.Bytes(input.Remaining());
  const DefectListFacts facts = DecodeDefectList(DeviceReply{bytes, received}, recoveredError);
  const std::string report = DefectListReport(list, facts);
  CheckReport(report);
  // The same text whichever way it is made, and as many descriptors decoded
  // as printed.
  if (report != DefectListReport(list, DeviceReply{bytes, received}, recoveredError)) std::abort();
  std::size_t printed = 0;
  for (std::size_t at = report.find("Cylinder: "); at != std::string::npos;
       at = report.find("Cylinder: ", at + 1)) {
    ++printed;
  }
  if (printed != facts.defects.size()) std::abort();
  if (DefectListFields(list, facts).size() != 5) std::abort();
  return 0;
}

int ModePages(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t pageCode = input.Byte();
  const std::uint32_t received = input.U32();
  const std::vector<std::uint8_t> bytes = input.Bytes(input.Remaining());
  const DeviceReply reply{bytes, received};
  const std::string report = ModePageReport(pageCode, reply);
  const std::string fault = ModePageFault(pageCode, reply);
  CheckReport(report);
  CheckReport(fault);
  // A reply has its page, or a reason why not; never both.
  if (!report.empty() && !fault.empty()) std::abort();
  if (ModePageBytes(reply).empty() != !fault.empty()) std::abort();
  // One decoded field for each printed line (a line with a colon past the
  // label column), none without a report.
  std::size_t lines = 0;
  for (std::size_t at = report.find(": "); at != std::string::npos;
       at = report.find(": ", at + 1)) {
    ++lines;
  }
  if (ModePageFields(pageCode, reply).size() != lines) std::abort();
  return 0;
}

int Health(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t kind = input.Byte();
  const std::uint8_t pageCode = input.Byte();
  const std::vector<std::uint8_t> bytes = input.Bytes(input.Remaining());
  DriveHealth health;
  switch (kind % 5) {
    case 0: {
      ScsiHealth scsi;
      scsi.supportedPages = DecodeSupportedLogPages(bytes);
      switch (pageCode & 0x3F) {
        case 0x02: scsi.write = DecodeErrorCounterPage(0x02, bytes); break;
        case 0x03: scsi.read = DecodeErrorCounterPage(0x03, bytes); break;
        case 0x05: scsi.verify = DecodeErrorCounterPage(0x05, bytes); break;
        case 0x06: scsi.nonMediumErrors = DecodeNonMediumPage(bytes); break;
        case 0x0D: scsi.temperature = DecodeTemperaturePage(bytes); break;
        case 0x0E: scsi.startStop = DecodeStartStopPage(bytes); break;
        case 0x10: scsi.selfTests = DecodeSelfTestPage(bytes); break;
        case 0x15: scsi.backgroundScan = DecodeBackgroundScanPage(bytes); break;
        default: scsi.informationalExceptions = DecodeInformationalExceptionsPage(bytes); break;
      }
      // Every supported page listed lies inside the page's bytes.
      if (scsi.supportedPages.size() + 4 > std::max<std::size_t>(bytes.size(), 4)) std::abort();
      health.scsi = scsi;
      break;
    }
    case 1: {
      AtaHealth ata;
      ata.identity = DecodeAtaIdentify(bytes);
      if (ata.identity.has_value() != (bytes.size() >= 512)) std::abort();
      health.ata = ata;
      break;
    }
    case 2: {
      // SMART READ DATA, then the rest as READ THRESHOLDS.
      const std::size_t split = std::min<std::size_t>(bytes.size(), 512);
      const std::span<const std::uint8_t> all(bytes);
      AtaHealth ata;
      ata.smart = DecodeAtaSmartData(all.first(split));
      if (ata.smart) {
        ata.thresholdsRead = ApplyAtaSmartThresholds(all.subspan(split), *ata.smart);
        if (ata.smart->attributes.size() > 30) std::abort();
      }
      health.ata = ata;
      break;
    }
    case 3: {
      AtaHealth ata;
      ata.verdict = DecodeAtaReturnStatus(bytes);
      health.ata = ata;
      break;
    }
    default: health.nvme = DecodeNvmeSmartLog(bytes); break;
  }
  CheckReport(HealthReport(health));
  (void)HealthRecord(health).dump();
  return 0;
}

}  // namespace fuzzentry
