/*
 * Turns a DriveHealth into an ordered JSON record whose keys follow the common drive-tool names.
 * HealthRecord calls the NVMe, SCSI and ATA writers in that order on one object. Keys that more
 * than one writer fills, such as power_on_time and power_cycle_count, end up with the last present
 * part's value. After the parts come smart_status, the merged temperature and the not_read map.
 */
#include "health_record.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

// A 128-bit counter: a number while it fits 64 bits, its decimal text beyond.
Json Counter128(Uint128 value) {
  // For example, 2^64 does not fit, so it is written as the string "18446744073709551616".
  if (value <= UINT64_MAX) return static_cast<std::uint64_t>(value);
  return Uint128Text(value);
}

// The error counter parameters 0 to 6 under their names; parameter 5 counts
// bytes and is kept, as drive tools show it, in gigabytes with three decimals.
Json ErrorCounters(const ScsiErrorCounters& c) {
  // The index in this table is the parameter code. Counters the page lacked are left out of the
  // object.
  static const char* const kNames[] = {
      "errors_corrected_by_eccfast",
      "errors_corrected_by_eccdelayed",
      "errors_corrected_by_rereads_rewrites",
      "total_errors_corrected",
      "correction_algorithm_invocations",
      "gigabytes_processed",
      "total_uncorrected_errors",
  };
  Json j = Json::object();
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (!c.counter[i]) continue;
    if (i == 5) {
      char text[64];
      // Written as a string. For example, 1234567890123 bytes gives "1234.568".
      std::snprintf(text, sizeof text, "%.3f", static_cast<double>(*c.counter[i]) / 1e9);
      j[kNames[i]] = text;
    } else {
      j[kNames[i]] = *c.counter[i];
    }
  }
  return j;
}

void Scsi(Json& h, const ScsiHealth& s) {
  // Always written, even as an empty array when the supported-pages page listed nothing.
  h["scsi_log_pages"] = s.supportedPages;
  Json counters = Json::object();
  if (s.read) counters["read"] = ErrorCounters(*s.read);
  if (s.write) counters["write"] = ErrorCounters(*s.write);
  if (s.verify) counters["verify"] = ErrorCounters(*s.verify);
  if (!counters.empty()) h["scsi_error_counter_log"] = counters;
  if (s.nonMediumErrors) h["scsi_nonmedium_error_count"] = *s.nonMediumErrors;
  if (s.temperature) {
    Json t = Json::object();
    if (s.temperature->current) t["current"] = *s.temperature->current;
    if (s.temperature->reference) t["drive_trip"] = *s.temperature->reference;
    // The temperature object is written only when it holds at least one reading. HealthRecord may
    // still create it later for the chosen current value.
    if (!t.empty()) h["temperature"] = t;
  }
  if (s.startStop) {
    Json c = Json::object();
    const ScsiStartStop& ss = *s.startStop;
    if (!ss.yearOfManufacture.empty()) c["year_of_manufacture"] = ss.yearOfManufacture;
    if (!ss.weekOfManufacture.empty()) c["week_of_manufacture"] = ss.weekOfManufacture;
    if (ss.specifiedCycles) c["specified_cycle_count_over_device_lifetime"] = *ss.specifiedCycles;
    if (ss.accumulatedCycles) c["accumulated_start_stop_cycles"] = *ss.accumulatedCycles;
    if (ss.specifiedLoadUnload) {
      c["specified_load_unload_count_over_device_lifetime"] = *ss.specifiedLoadUnload;
    }
    if (ss.accumulatedLoadUnload) c["accumulated_load_unload_cycles"] = *ss.accumulatedLoadUnload;
    // Unlike the temperature object, this one is written even when empty.
    h["scsi_start_stop_cycle_counter"] = c;
  }
  if (s.selfTests) {
    Json table = Json::array();
    for (const ScsiSelfTest& t : *s.selfTests) {
      Json entry = {{"parameter", t.parameter},
                    {"code", t.code},
                    {"result", {{"value", t.result}, {"string", SelfTestResultText(t.result)}}},
                    {"number", t.number},
                    {"power_on_time", {{"hours", t.powerOnHours}}}};
      // All ones means no failure address, so the key is left out.
      if (t.firstFailure != UINT64_MAX) entry["lba_first_failure"] = t.firstFailure;
      entry["sense"] = {{"key", t.senseKey}, {"asc", t.asc}, {"ascq", t.ascq}};
      table.push_back(entry);
    }
    h["scsi_self_test_results"] = {{"table", table}};
  }
  if (s.backgroundScan) {
    const ScsiBackgroundScan& b = *s.backgroundScan;
    Json scan = Json::object();
    if (b.status) {
      scan["status"] = {{"value", *b.status}, {"string", BackgroundScanStatusText(*b.status)}};
    }
    if (b.scansPerformed) scan["scans_performed"] = *b.scansPerformed;
    if (b.scanProgress) scan["scan_progress"] = *b.scanProgress;
    if (b.mediumScansPerformed) scan["medium_scans_performed"] = *b.mediumScansPerformed;
    scan["result_entries"] = b.resultEntries;
    h["scsi_background_scan"] = scan;
    if (b.powerOnMinutes) {
      // Minutes split into hours and the rest. For example, 125 gives 2 hours and 5 minutes. This
      // overwrites any power_on_time the NVMe writer set.
      h["power_on_time"] = {{"hours", *b.powerOnMinutes / 60}, {"minutes", *b.powerOnMinutes % 60}};
    }
  }
  if (s.informationalExceptions) {
    const ScsiInformationalExceptions& ie = *s.informationalExceptions;
    Json j = {{"asc", ie.asc}, {"ascq", ie.ascq}};
    if (ie.temperature) j["most_recent_temperature"] = *ie.temperature;
    h["scsi_informational_exceptions"] = j;
  }
}

// Returns the first attribute with the id, or null when none has it.
const AtaAttribute* Attribute(const AtaSmartData& smart, std::uint8_t id) {
  for (const AtaAttribute& a : smart.attributes) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

void Ata(Json& h, const AtaHealth& a) {
  if (a.identity) {
    const AtaIdentity& id = *a.identity;
    h["model_name"] = id.model;
    h["serial_number"] = id.serial;
    h["firmware_version"] = id.firmware;
    // Sectors is 64-bit, so the product is computed in 64 bits.
    h["user_capacity"] = {{"blocks", id.sectors}, {"bytes", id.sectors * id.logicalSectorBytes}};
    h["logical_block_size"] = id.logicalSectorBytes;
  }
  if (!a.smart) return;
  const AtaSmartData& s = *a.smart;
  Json data;
  data["offline_data_collection"] = {{"status", {{"value", s.offlineStatus}}},
                                     {"completion_seconds", s.offlineSeconds}};
  Json selfTest = {{"status", {{"value", s.selfTestStatus}}}};
  // Bit 4 of the offline capabilities: self-tests; bit 5: the conveyance test.
  if ((s.offlineCapabilities & 0x10) != 0) {
    Json polling = {{"short", s.shortPollingMinutes}, {"extended", s.extendedPollingMinutes}};
    if ((s.offlineCapabilities & 0x20) != 0) polling["conveyance"] = s.conveyancePollingMinutes;
    selfTest["polling_minutes"] = polling;
  }
  data["self_test"] = selfTest;
  data["capabilities"] = {{"values", {s.offlineCapabilities, s.smartCapabilities}},
                          {"error_logging_supported", (s.errorLogging & 1) != 0}};
  data["checksum_valid"] = s.checksumValid;
  h["ata_smart_data"] = data;
  Json table = Json::array();
  for (const AtaAttribute& attribute : s.attributes) {
    Json entry = {{"id", attribute.id},
                  {"name", AtaAttributeName(attribute.id)},
                  {"value", attribute.value},
                  {"worst", attribute.worst}};
    if (attribute.threshold) entry["thresh"] = *attribute.threshold;
    // Always present; an empty string when the attribute has not failed.
    entry["when_failed"] = AtaWhenFailed(attribute);
    const std::uint16_t f = attribute.flags;
    entry["flags"] = {{"value", f},
                      {"string", AtaAttributeFlagText(f)},
                      {"prefailure", (f & 0x01) != 0},
                      {"updated_online", (f & 0x02) != 0},
                      {"performance", (f & 0x04) != 0},
                      {"error_rate", (f & 0x08) != 0},
                      {"event_count", (f & 0x10) != 0},
                      {"auto_keep", (f & 0x20) != 0}};
    entry["raw"] = {{"value", attribute.raw}, {"string", std::to_string(attribute.raw)}};
    table.push_back(entry);
  }
  h["ata_smart_attributes"] = {{"revision", s.revision}, {"table", table}};
  if (const AtaAttribute* hours = Attribute(s, 9)) {
    // Keeps only the low 32 bits of the raw value, for hours here and for cycles below. An ATA
    // part overwrites power_on_time from an SCSI or NVMe part.
    h["power_on_time"] = {{"hours", hours->raw & 0xFFFFFFFFu}};
  }
  if (const AtaAttribute* cycles = Attribute(s, 12)) {
    h["power_cycle_count"] = cycles->raw & 0xFFFFFFFFu;
  }
}

void Nvme(Json& h, const NvmeSmartLog& n) {
  Json log;
  log["critical_warning"] = n.criticalWarning;
  // A zero reading is written as -273, whereas HealthTemperature skips zero.
  log["temperature"] = KelvinToCelsius(n.temperatureKelvin);
  log["available_spare"] = n.availableSpare;
  log["available_spare_threshold"] = n.availableSpareThreshold;
  log["percentage_used"] = n.percentageUsed;
  log["data_units_read"] = Counter128(n.dataUnitsRead);
  log["data_units_written"] = Counter128(n.dataUnitsWritten);
  log["host_reads"] = Counter128(n.hostReads);
  log["host_writes"] = Counter128(n.hostWrites);
  log["controller_busy_time"] = Counter128(n.controllerBusyTime);
  log["power_cycles"] = Counter128(n.powerCycles);
  log["power_on_hours"] = Counter128(n.powerOnHours);
  log["unsafe_shutdowns"] = Counter128(n.unsafeShutdowns);
  log["media_errors"] = Counter128(n.mediaErrors);
  log["num_err_log_entries"] = Counter128(n.errorLogEntries);
  log["warning_temp_time"] = n.warningTempTime;
  log["critical_comp_time"] = n.criticalCompTime;
  Json sensors = Json::array();
  for (std::uint16_t kelvin : n.temperatureSensors) {
    // Zero sensors are skipped, so an array position is not the sensor's number.
    if (kelvin != 0) sensors.push_back(KelvinToCelsius(kelvin));
  }
  if (!sensors.empty()) log["temperature_sensors"] = sensors;
  h["nvme_smart_health_information_log"] = log;
  h["power_on_time"] = {{"hours", Counter128(n.powerOnHours)}};
  h["power_cycle_count"] = Counter128(n.powerCycles);
}

}  // namespace

Json HealthRecord(const DriveHealth& health) {
  Json h = Json::object();
  if (health.nvme) Nvme(h, *health.nvme);
  if (health.scsi) Scsi(h, *health.scsi);
  if (health.ata) Ata(h, *health.ata);
  // Written only when some part gave a verdict. The NVMe critical warning byte is added beside the
  // verdict.
  if (const auto passed = HealthPassed(health)) {
    Json status = {{"passed", *passed}};
    if (health.nvme) status["nvme"] = {{"value", health.nvme->criticalWarning}};
    h["smart_status"] = status;
  }
  if (const auto temperature = HealthTemperature(health)) {
    // Creates the temperature object if the SCSI writer did not. The chosen current value
    // overwrites any current the SCSI writer stored.
    if (!h.contains("temperature")) h["temperature"] = Json::object();
    h["temperature"]["current"] = *temperature;
  }
  Json unread = Json::object();
  // If a part appears twice in the list, the last reason wins.
  for (const DriveHealth::Unread& u : health.unread) unread[u.part] = u.why;
  // Always present, as an empty object when every part was read.
  h["not_read"] = unread;
  return h;
}
