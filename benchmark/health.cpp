// Drive health: reads what the drive reports about itself with commands that
// only read (LOG SENSE; ATA IDENTIFY DEVICE and SMART READ DATA, READ
// THRESHOLDS and RETURN STATUS through ATA PASS-THROUGH(16); the NVMe SMART /
// Health log), then prints it when ShowHealth is set and hands it to the
// record and the metrics. Nothing here prints unless asked and nothing
// changes the run's outcome: a part the drive does not answer is left out.
#include "health.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kelvarin.h"
#include "latency.h"
#include "run_record.h"
#include "run_state.h"

namespace {

constexpr std::uint32_t kHealthBufferSize = 4096;
constexpr ULONG kHealthTimeOutSeconds = 30;

// A pass-through record with room for a long log page.
struct HealthRequest {
  SCSI_PASS_THROUGH Spt;
  // Pads the header so that the sense area starts at the offset Send writes into SenseInfoOffset;
  // the first assert below checks this.
  ULONG Filler;
  UCHAR SenseArea[scsi::kSenseAreaSize];
  UCHAR DataArea[kHealthBufferSize];
};
// If the layout moved, the offsets written into each header would point the sense and data bytes
// at other parts of the record.
static_assert(offsetof(HealthRequest, SenseArea) == scsi::kSenseAreaOffset);
static_assert(offsetof(HealthRequest, DataArea) == scsi::kRequestRecordSize);

// The two spans point into the shared Request record, so they are only good until the next Send.
// Every caller decodes the bytes it needs before it sends again.
struct Outcome {
  int error = 0;  // the call failed with this errno
  std::uint8_t status = 0;
  std::span<const std::uint8_t> data;   // the bytes received
  std::span<const std::uint8_t> sense;  // the sense bytes delivered
  bool Good() const { return error == 0 && status == scsi::kStatusGood; }
};

// One record serves every health command, and each Send zeroes it first, so no byte of an earlier
// reply leaks into the next one.
HealthRequest Request;

// Builds a data-in or non-data command. When dataLength is 0, DataBufferOffset stays 0 and no data
// area is named; RETURN STATUS goes out that way.
Outcome Send(const std::uint8_t* cdb, UCHAR cdbLength, ULONG dataLength) {
  std::memset(&Request, 0, sizeof Request);
  SCSI_PASS_THROUGH& h = Request.Spt;
  h.Length = scsi::kRequestHeaderSize;
  h.TargetId = TargetId;
  h.Lun = Lun;
  h.SenseInfoLength = scsi::kSenseAreaSize;
  h.DataIn = SCSI_IOCTL_DATA_IN;
  h.TimeOutValue = kHealthTimeOutSeconds;
  h.SenseInfoOffset = scsi::kSenseAreaOffset;
  h.DataBufferOffset = dataLength != 0 ? scsi::kRequestRecordSize : 0;
  h.CdbLength = cdbLength;
  h.DataTransferLength = dataLength;
  std::memcpy(h.Cdb, cdb, cdbLength);
  DWORD returned = 0;
  Outcome outcome;
  // Only the header goes in, but the whole record is the output, so the sense and data areas can
  // be filled.
  if (DeviceIoControl(ScsiPortHandMain, IOCTL_SCSI_PASS_THROUGH, &Request, scsi::kRequestHeaderSize,
                      &Request, sizeof Request, &returned, nullptr) == 0) {
    outcome.error = static_cast<int>(GetLastError());
    // A failed call that leaves no error code still counts as failed. EIO keeps error nonzero, so
    // Good() and the callers' error checks see it.
    if (outcome.error == 0) outcome.error = EIO;
    return outcome;
  }
  // A call that worked may still carry a non-good device status. Callers keep the two apart: error
  // is about the call, status is about the device.
  outcome.status = h.ScsiStatus;
  // Both counts come back from the device side; the areas hold no more.
  outcome.data = std::span<const std::uint8_t>(
      Request.DataArea, std::min<std::size_t>(h.DataTransferLength, dataLength));
  outcome.sense = std::span<const std::uint8_t>(
      Request.SenseArea, std::min<std::size_t>(h.SenseInfoLength, sizeof Request.SenseArea));
  return outcome;
}

// ---- SCSI log pages ----

Outcome LogSense(std::uint8_t page) {
  std::uint8_t cdb[10] = {0x4D};
  // The page number goes in the low six bits, with 0x40 above them. For example, page 0x0D gives
  // 0x4D; any higher bits of page are dropped.
  cdb[2] = static_cast<std::uint8_t>(0x40 | (page & 0x3F));  // cumulative values
  scsi::PutBe16(cdb + 7, kHealthBufferSize);
  return Send(cdb, sizeof cdb, kHealthBufferSize);
}

void ReadScsiHealth(DriveHealth& health) {
  // Page 0x00 lists the pages the drive has. It is decoded into supportedPages before the loop,
  // because each later LogSense overwrites the shared record.
  const Outcome supported = LogSense(0x00);
  if (supported.error != 0) {
    // A failed call becomes an "unread" line in the report. A non-good status only leaves
    // health.scsi empty, with nothing reported.
    health.unread.push_back(
        {"scsi", std::string("LOG SENSE failed: ") + std::strerror(supported.error)});
    return;
  }
  if (!supported.Good()) return;  // a drive without log pages
  ScsiHealth scsi;
  scsi.supportedPages = DecodeSupportedLogPages(supported.data);
  // Only listed pages that have a decoder below are fetched; any other listed page costs no
  // command.
  for (std::uint8_t page : scsi.supportedPages) {
    switch (page) {
      case 0x02:
      case 0x03:
      case 0x05:
      case 0x06:
      case 0x0D:
      case 0x0E:
      case 0x10:
      case 0x15:
      case 0x2F: break;
      default: continue;
    }
    const Outcome reply = LogSense(page);
    // A page that fails leaves its field empty, and the remaining pages are still read.
    if (!reply.Good()) continue;
    switch (page) {
      case 0x02: scsi.write = DecodeErrorCounterPage(page, reply.data); break;
      case 0x03: scsi.read = DecodeErrorCounterPage(page, reply.data); break;
      case 0x05: scsi.verify = DecodeErrorCounterPage(page, reply.data); break;
      case 0x06: scsi.nonMediumErrors = DecodeNonMediumPage(reply.data); break;
      case 0x0D: scsi.temperature = DecodeTemperaturePage(reply.data); break;
      case 0x0E: scsi.startStop = DecodeStartStopPage(reply.data); break;
      case 0x10: scsi.selfTests = DecodeSelfTestPage(reply.data); break;
      case 0x15: scsi.backgroundScan = DecodeBackgroundScanPage(reply.data); break;
      case 0x2F:
        scsi.informationalExceptions = DecodeInformationalExceptionsPage(reply.data);
        break;
    }
  }
  health.scsi = std::move(scsi);
}

// ---- ATA behind a SCSI/ATA translation layer ----

constexpr std::uint8_t kAtaPassThrough16 = 0x85;
// The protocol sits one bit up in byte 1, so the shift puts the value in place.
constexpr std::uint8_t kProtocolNonData = 3 << 1;
constexpr std::uint8_t kProtocolPioDataIn = 4 << 1;
// T_DIR from the device, BYTE_BLOCK, T_LENGTH in the count field: one sector.
constexpr std::uint8_t kOneSectorIn = 0x0E;
constexpr std::uint8_t kCheckCondition = 0x20;  // CK_COND: the registers come back in sense

Outcome AtaCommand(std::uint8_t command, std::uint8_t feature, bool dataIn) {
  std::uint8_t cdb[16] = {kAtaPassThrough16};
  cdb[1] = dataIn ? kProtocolPioDataIn : kProtocolNonData;
  cdb[2] = dataIn ? kOneSectorIn : kCheckCondition;
  cdb[4] = feature;
  // A count of one sector matches the 512-byte transfer that Send is asked to make for data-in
  // commands.
  cdb[6] = dataIn ? 1 : 0;
  // Only 0xB0 commands carry these two signature bytes; IDENTIFY goes out without them.
  if (command == 0xB0) {
    cdb[10] = 0x4F;  // the SMART signature in LBA mid and high
    cdb[12] = 0xC2;
  }
  cdb[14] = command;
  return Send(cdb, sizeof cdb, dataIn ? 512 : 0);
}

// Permission errors get a note about CAP_SYS_RAWIO; every other errno gets only its strerror text.
std::string AtaRefusal(int error) {
  std::string why = std::string("ATA PASS-THROUGH failed: ") + std::strerror(error);
  if (error == EPERM || error == EACCES) {
    why += " (the kernel lets it through only for a process with CAP_SYS_RAWIO)";
  }
  return why;
}

void ReadAtaHealth(DriveHealth& health) {
  // IDENTIFY goes first, and if it fails or does not decode, nothing more is sent. Thresholds are
  // asked for only after the SMART data decodes, because ApplyAtaSmartThresholds writes into that
  // decoded copy.
  const Outcome identify = AtaCommand(0xEC, 0, true);
  if (identify.error != 0) {
    health.unread.push_back({"ata", AtaRefusal(identify.error)});
    return;
  }
  // A device that refuses the command speaks no ATA behind its SCSI.
  if (!identify.Good()) return;
  AtaHealth ata;
  ata.identity = DecodeAtaIdentify(identify.data);
  if (!ata.identity) return;
  if (const Outcome data = AtaCommand(0xB0, 0xD0, true); data.Good()) {
    ata.smart = DecodeAtaSmartData(data.data);
    if (ata.smart) {
      if (const Outcome thresholds = AtaCommand(0xB0, 0xD1, true); thresholds.Good()) {
        ata.thresholdsRead = ApplyAtaSmartThresholds(thresholds.data, *ata.smart);
      }
    }
  }
  // RETURN STATUS answers CHECK CONDITION on purpose: the registers are in the sense.
  if (const Outcome status = AtaCommand(0xB0, 0xDA, false); status.error == 0) {
    // Only the call error is checked, not the status, since this command answers with CHECK
    // CONDITION and its result is read from the sense bytes.
    ata.verdict = DecodeAtaReturnStatus(status.sense);
  }
  // health.ata is set once the identity decodes, even if the SMART reads and the verdict all
  // failed.
  health.ata = std::move(ata);
}

// ---- NVMe ----

// True when the handle reaches an NVMe controller (the log read or not).
bool ReadNvmeHealth(DriveHealth& health) {
  NVME_GET_LOG_PAGE_REQUEST request{};
  request.LogId = 0x02;
  request.NamespaceId = 0xFFFFFFFFu;
  std::uint8_t log[kNvmeSmartLogSize] = {};
  DWORD returned = 0;
  if (DeviceIoControl(ScsiPortHandMain, IOCTL_STORAGE_NVME_GET_LOG_PAGE, &request, sizeof request,
                      log, sizeof log, &returned, nullptr) == 0) {
    const int error = static_cast<int>(GetLastError());
    // These two errors mean the handle is not an NVMe controller, so the function returns false
    // and ShowDriveHealth tries SCSI and ATA instead. Any other failure is recorded and still
    // counts as NVMe, so SCSI and ATA are skipped.
    if (error == ENOTTY || error == EINVAL) return false;
    std::string why = std::string("Get Log Page failed: ") + std::strerror(error);
    if (error == EPERM || error == EACCES) {
      why += " (the controller's admin commands are refused to this process)";
    }
    health.unread.push_back({"nvme", why});
    return true;
  }
  // The whole log buffer is decoded, however many bytes the call says it returned.
  health.nvme = DecodeNvmeSmartLog(std::span<const std::uint8_t>(log, sizeof log));
  return true;
}

// ---- the report ----

void Line(std::string& out, const char* label, const std::string& value) {
  // The label is right-aligned in 36 columns so the colons line up; a longer label pushes its line
  // out.
  AppendFormat(out, "%36s: %s\n", label, value.c_str());
}
std::string Number(std::uint64_t n) { return std::to_string(n); }

void ScsiLines(std::string& out, const ScsiHealth& s) {
  if (s.temperature) {
    if (s.temperature->current) Line(out, "Temperature (in C)", Number(*s.temperature->current));
    if (s.temperature->reference) {
      Line(out, "Reference temperature (in C)", Number(*s.temperature->reference));
    }
  }
  if (s.informationalExceptions) {
    const auto& ie = *s.informationalExceptions;
    // The ASC and ASCQ are printed in both cases; for example, asc 0 and ascq 0 give "None (ASC
    // 0x00, ASCQ 0x00)".
    std::string text = ie.asc == 0 ? "None" : "FAILURE PREDICTED";
    AppendFormat(text, " (ASC 0x%02X, ASCQ 0x%02X)", ie.asc, ie.ascq);
    Line(out, "Failure prediction", text);
  }
  // The members are references into s, so no counters are copied; each log with no decoded value
  // is skipped.
  const struct {
    const char* name;
    const std::optional<ScsiErrorCounters>& counters;
  } kLogs[] = {{"Read", s.read}, {"Write", s.write}, {"Verify", s.verify}};
  for (const auto& log : kLogs) {
    if (!log.counters) continue;
    char label[64];
    // Each counter is printed only when the decoder produced it; a missing one leaves out its
    // line, not the whole log.
    if (log.counters->counter[3]) {
      std::snprintf(label, sizeof label, "%s errors corrected", log.name);
      Line(out, label, Number(*log.counters->counter[3]));
    }
    if (log.counters->counter[6]) {
      std::snprintf(label, sizeof label, "%s errors uncorrected", log.name);
      Line(out, label, Number(*log.counters->counter[6]));
    }
  }
  if (s.nonMediumErrors) Line(out, "Non-medium errors", Number(*s.nonMediumErrors));
  if (s.startStop) {
    if (s.startStop->accumulatedCycles) {
      Line(out, "Start-stop cycles", Number(*s.startStop->accumulatedCycles));
    }
    if (s.startStop->accumulatedLoadUnload) {
      Line(out, "Load-unload cycles", Number(*s.startStop->accumulatedLoadUnload));
    }
  }
  if (s.selfTests) {
    Line(out, "Self-tests logged", Number(s.selfTests->size()));
    if (!s.selfTests->empty()) {
      // The first entry of the decoded list is what is printed as the last self-test.
      Line(out, "Last self-test", SelfTestResultText(s.selfTests->front().result));
    }
  }
  if (s.backgroundScan && s.backgroundScan->status) {
    Line(out, "Background scan", BackgroundScanStatusText(*s.backgroundScan->status));
  }
}

void AtaLines(std::string& out, const AtaHealth& a) {
  if (a.identity) {
    Line(out, "Model", a.identity->model);
    Line(out, "Serial number", a.identity->serial);
    Line(out, "Firmware", a.identity->firmware);
    // This is the sector count times the logical sector size; for example, 1000 sectors of 512
    // bytes print as 512000.
    Line(out, "Capacity (in Bytes)", Number(a.identity->sectors * a.identity->logicalSectorBytes));
  }
  if (a.verdict) {
    Line(out, "SMART overall health",
         *a.verdict == AtaSmartVerdict::Passed   ? "PASSED"
         : *a.verdict == AtaSmartVerdict::Failed ? "FAILED"
                                                 : "Unknown");
  }
  if (!a.smart) return;
  for (const AtaAttribute& attribute : a.smart->attributes) {
    std::string text;
    // For example, id 5, value 100, worst 100, threshold 10 and raw 0 print as "  5 value 100
    // worst 100 thresh  10 raw 0". The thresh part is left out when no threshold was read.
    AppendFormat(text, "%3d value %3d worst %3d", attribute.id, attribute.value, attribute.worst);
    if (attribute.threshold) AppendFormat(text, " thresh %3d", *attribute.threshold);
    AppendFormat(text, " raw %llu", static_cast<unsigned long long>(attribute.raw));
    const std::string failed = AtaWhenFailed(attribute);
    if (!failed.empty()) text += " FAILING " + failed;
    Line(out, AtaAttributeName(attribute.id), text);
  }
}

// Every field is printed with no check, since a decoded log always has all of them. The
// temperature is turned from kelvin into Celsius first.
void NvmeLines(std::string& out, const NvmeSmartLog& n) {
  std::string warning;
  AppendFormat(warning, "0x%02X", n.criticalWarning);
  Line(out, "Critical warning", warning);
  Line(out, "Temperature (in C)", std::to_string(KelvinToCelsius(n.temperatureKelvin)));
  Line(out, "Available spare (in %)", Number(n.availableSpare));
  Line(out, "Available spare threshold (in %)", Number(n.availableSpareThreshold));
  Line(out, "Percentage used", Number(n.percentageUsed));
  Line(out, "Data units read", Uint128Text(n.dataUnitsRead));
  Line(out, "Data units written", Uint128Text(n.dataUnitsWritten));
  Line(out, "Media and data integrity errors", Uint128Text(n.mediaErrors));
  Line(out, "Error log entries", Uint128Text(n.errorLogEntries));
  Line(out, "Unsafe shutdowns", Uint128Text(n.unsafeShutdowns));
  Line(out, "Power cycles", Uint128Text(n.powerCycles));
  Line(out, "Power-on hours", Uint128Text(n.powerOnHours));
}

}  // namespace

std::string HealthReport(const DriveHealth& health) {
  std::string out = "\n\n                            Drive health\n\n";
  // This marks where the title ends, so the check at the end can tell whether any line was added.
  const std::size_t titleEnd = out.size();
  // Order of the report: NVMe, then SCSI, then ATA, then one line for each part that could not be
  // read.
  if (health.nvme) NvmeLines(out, *health.nvme);
  if (health.scsi) ScsiLines(out, *health.scsi);
  if (health.ata) AtaLines(out, *health.ata);
  for (const DriveHealth::Unread& unread : health.unread) {
    const std::string part = unread.part;
    // Any part other than "ata" or "nvme" is reported as log pages, which is the label the SCSI
    // reader's entries get.
    const char* label = part == "ata"    ? "ATA health not read"
                        : part == "nvme" ? "NVMe health not read"
                                         : "Log pages not read";
    Line(out, label, unread.why);
  }
  // Nothing added after the title means no part answered and none failed in a way worth reporting,
  // so one line says so.
  if (out.size() == titleEnd) Line(out, "Reported", "Nothing: the drive answers no health command");
  return out;
}

void ShowDriveHealth() {
  // When no report, record or metrics will use the result, no health command is sent to the drive
  // at all.
  if (ShowHealth == 0 && !RecordActive() && !LatencyMetricsActive()) return;
  DriveHealth health;
  // SCSI and ATA are tried only when the handle does not reach NVMe; a drive answering both LOG
  // SENSE and ATA pass-through fills both parts.
  if (!ReadNvmeHealth(health)) {
    ReadScsiHealth(health);
    ReadAtaHealth(health);
  }
  // The report is printed only on request, but the record and the metrics always get what was
  // read.
  if (ShowHealth != 0) std::fputs(HealthReport(health).c_str(), stdout);
  RecordHealth(health);
  LatencyHealth(health);
}
