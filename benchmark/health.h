// Drive health: what the drive reports about itself through the command set
// its path speaks (SCSI log pages, ATA SMART behind a SCSI/ATA translation
// layer, the NVMe SMART / Health log). Decoders work on reply bytes alone and
// read only inside them; the reading, the report and the record are in
// health.cpp and health_record.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// ---- SCSI log pages (LOG SENSE) ----

// The page codes of the supported-pages page (0x00); empty when the reply is
// not that page.
std::vector<std::uint8_t> DecodeSupportedLogPages(std::span<const std::uint8_t> page);

// Write (0x02), read (0x03) and verify (0x05) error counters, by parameter
// code 0 to 6.
struct ScsiErrorCounters {
  std::optional<std::uint64_t> counter[7];
};
std::optional<ScsiErrorCounters> DecodeErrorCounterPage(std::uint8_t pageCode,
                                                        std::span<const std::uint8_t> page);
// Non-medium error count (page 0x06, parameter 0).
std::optional<std::uint64_t> DecodeNonMediumPage(std::span<const std::uint8_t> page);

struct ScsiTemperature {
  std::optional<std::uint8_t> current;    // degrees Celsius; absent for 0xFF
  std::optional<std::uint8_t> reference;  // the drive's trip point
};
std::optional<ScsiTemperature> DecodeTemperaturePage(std::span<const std::uint8_t> page);

struct ScsiStartStop {
  std::string yearOfManufacture;  // as the drive states it, four characters
  std::string weekOfManufacture;  // two characters
  std::optional<std::uint32_t> specifiedCycles;
  std::optional<std::uint32_t> accumulatedCycles;
  std::optional<std::uint32_t> specifiedLoadUnload;
  std::optional<std::uint32_t> accumulatedLoadUnload;
};
std::optional<ScsiStartStop> DecodeStartStopPage(std::span<const std::uint8_t> page);

// One entry of the self-test results page (0x10); entries never used are left out.
struct ScsiSelfTest {
  std::uint16_t parameter = 0;  // 1 (most recent) to 20
  std::uint8_t code = 0;        // the self-test code (bits 7-5)
  std::uint8_t result = 0;      // the self-test result (bits 3-0)
  std::uint8_t number = 0;
  std::uint16_t powerOnHours = 0;
  std::uint64_t firstFailure = 0;  // LBA of the first failure, all ones when none
  std::uint8_t senseKey = 0;
  std::uint8_t asc = 0;
  std::uint8_t ascq = 0;
};
std::optional<std::vector<ScsiSelfTest>> DecodeSelfTestPage(std::span<const std::uint8_t> page);
// The words of a self-test result code.
const char* SelfTestResultText(std::uint8_t result);

struct ScsiBackgroundScan {
  std::optional<std::uint32_t> powerOnMinutes;
  std::optional<std::uint8_t> status;
  std::optional<std::uint16_t> scansPerformed;
  std::optional<std::uint16_t> scanProgress;  // 65536ths of the medium
  std::optional<std::uint16_t> mediumScansPerformed;
  std::uint32_t resultEntries = 0;  // medium scan parameters (0x0001 to 0x0800)
};
std::optional<ScsiBackgroundScan> DecodeBackgroundScanPage(std::span<const std::uint8_t> page);
const char* BackgroundScanStatusText(std::uint8_t status);

struct ScsiInformationalExceptions {
  std::uint8_t asc = 0;  // 0: no failure predicted
  std::uint8_t ascq = 0;
  std::optional<std::uint8_t> temperature;  // most recent reading, Celsius
};
std::optional<ScsiInformationalExceptions> DecodeInformationalExceptionsPage(
    std::span<const std::uint8_t> page);

struct ScsiHealth {
  std::vector<std::uint8_t> supportedPages;
  std::optional<ScsiErrorCounters> write, read, verify;
  std::optional<std::uint64_t> nonMediumErrors;
  std::optional<ScsiTemperature> temperature;
  std::optional<ScsiStartStop> startStop;
  std::optional<std::vector<ScsiSelfTest>> selfTests;
  std::optional<ScsiBackgroundScan> backgroundScan;
  std::optional<ScsiInformationalExceptions> informationalExceptions;
};

// ---- ATA, through ATA PASS-THROUGH(16) ----

struct AtaIdentity {
  std::string model;          // words 27-46, bytes swapped, blanks trimmed
  std::string serial;         // words 10-19
  std::string firmware;       // words 23-26
  std::uint64_t sectors = 0;  // user addressable logical sectors
  std::uint32_t logicalSectorBytes = 512;
};
std::optional<AtaIdentity> DecodeAtaIdentify(std::span<const std::uint8_t> data);

struct AtaAttribute {
  std::uint8_t id = 0;
  std::uint16_t flags = 0;
  std::uint8_t value = 0;
  std::uint8_t worst = 0;
  std::optional<std::uint8_t> threshold;  // from READ THRESHOLDS, when read
  std::uint64_t raw = 0;                  // 48 bits, little-endian on the wire
};
// The attribute's usual name ("Temperature_Celsius"), "Unknown_Attribute"
// for the ids without one.
const char* AtaAttributeName(std::uint8_t id);
// The flags as letters: P pre-failure, O online, S speed, R error rate,
// C event count, K auto-keep, '-' for a clear bit, then '+' when a bit above
// them is set, else a blank.
std::string AtaAttributeFlagText(std::uint16_t flags);
// "now" when the value is at or below a non-zero threshold, "past" when the
// worst value was, else empty.
std::string AtaWhenFailed(const AtaAttribute& attribute);

struct AtaSmartData {
  std::uint16_t revision = 0;
  std::vector<AtaAttribute> attributes;
  std::uint8_t offlineStatus = 0;
  std::uint8_t selfTestStatus = 0;
  std::uint16_t offlineSeconds = 0;
  std::uint8_t offlineCapabilities = 0;
  std::uint16_t smartCapabilities = 0;
  std::uint8_t errorLogging = 0;
  std::uint8_t shortPollingMinutes = 0;
  std::uint16_t extendedPollingMinutes = 0;
  std::uint8_t conveyancePollingMinutes = 0;
  bool checksumValid = false;
};
std::optional<AtaSmartData> DecodeAtaSmartData(std::span<const std::uint8_t> data);
// Puts each threshold of a READ THRESHOLDS reply into the attribute of its id.
bool ApplyAtaSmartThresholds(std::span<const std::uint8_t> data, AtaSmartData& smart);

enum class AtaSmartVerdict : std::uint8_t { Passed, Failed, Unknown };
// SMART RETURN STATUS from the sense of its ATA PASS-THROUGH: the ATA
// registers of the descriptor (type 0x09) or fixed format; LBA mid/high
// 4F/C2 pass, F4/2C fail.
AtaSmartVerdict DecodeAtaReturnStatus(std::span<const std::uint8_t> sense);

struct AtaHealth {
  std::optional<AtaIdentity> identity;
  std::optional<AtaSmartData> smart;
  bool thresholdsRead = false;
  std::optional<AtaSmartVerdict> verdict;
};

// ---- NVMe SMART / Health Information log (0x02) ----

using Uint128 = unsigned __int128;
struct NvmeSmartLog {
  std::uint8_t criticalWarning = 0;
  std::uint16_t temperatureKelvin = 0;
  std::uint8_t availableSpare = 0;
  std::uint8_t availableSpareThreshold = 0;
  std::uint8_t percentageUsed = 0;
  Uint128 dataUnitsRead = 0;
  Uint128 dataUnitsWritten = 0;
  Uint128 hostReads = 0;
  Uint128 hostWrites = 0;
  Uint128 controllerBusyTime = 0;
  Uint128 powerCycles = 0;
  Uint128 powerOnHours = 0;
  Uint128 unsafeShutdowns = 0;
  Uint128 mediaErrors = 0;
  Uint128 errorLogEntries = 0;
  std::uint32_t warningTempTime = 0;
  std::uint32_t criticalCompTime = 0;
  std::uint16_t temperatureSensors[8] = {};  // Kelvin, 0: not reported
};
inline constexpr std::size_t kNvmeSmartLogSize = 512;
std::optional<NvmeSmartLog> DecodeNvmeSmartLog(std::span<const std::uint8_t> data);
// A 128-bit counter in decimal.
std::string Uint128Text(Uint128 value);
// Kelvin to Celsius as the drive's tools print it (whole degrees).
inline int KelvinToCelsius(std::uint16_t kelvin) { return static_cast<int>(kelvin) - 273; }

// ---- the whole ----

struct DriveHealth {
  std::optional<ScsiHealth> scsi;
  std::optional<AtaHealth> ata;
  std::optional<NvmeSmartLog> nvme;
  // Why a part could not be read, when it could not ("ata", "nvme", "scsi").
  struct Unread {
    const char* part;
    std::string why;
  };
  std::vector<Unread> unread;
};

// The temperature the drive reports, in Celsius, from whichever part holds it.
std::optional<int> HealthTemperature(const DriveHealth& health);
// The drive's own verdict: passed, or not; empty when it gives none.
std::optional<bool> HealthPassed(const DriveHealth& health);

// The "Drive health" section as printed (title and lines, each label
// right-aligned to the colon in column 37).
std::string HealthReport(const DriveHealth& health);

// Reads what the drive at main's handle reports (only read commands), prints
// the section when ShowHealth is set, and hands it to the record and the
// metrics. Never changes the run's outcome.
void ShowDriveHealth();
