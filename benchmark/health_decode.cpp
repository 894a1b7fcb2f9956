// Decoders of the replies that tell a drive's health. Each reads only inside
// the bytes it is handed; a field that lies outside them is left unset.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "health.h"

namespace {

using Bytes = std::span<const std::uint8_t>;

// ---- log pages ----

constexpr std::size_t kLogHeaderSize = 4;
constexpr std::size_t kParameterHeaderSize = 4;

// The value is a view into the caller's page bytes. It is valid only while those bytes live, and
// so is every parameter LogParameters returns.
struct LogParameter {
  std::uint16_t code = 0;
  Bytes value;  // the parameter's bytes after its 4-byte header
};

// The page's parameters, when its header names `pageCode`. Only whole
// parameters inside both the page length and the bytes are returned.
std::optional<std::vector<LogParameter>> LogParameters(std::uint8_t pageCode, Bytes page) {
  // The page code is the low six bits of byte 0, so the two flag bits above it never cause a
  // mismatch.
  if (page.size() < kLogHeaderSize || (page[0] & 0x3F) != pageCode) return std::nullopt;
  // The page length (bytes 2-3, big-endian) plus the header, clipped to the bytes actually held.
  // For example, a stated length of 0x0010 with only 12 bytes held gives an end of 12, not 20.
  const std::size_t end =
      std::min(page.size(), kLogHeaderSize + ((std::size_t{page[2]} << 8) | page[3]));
  std::vector<LogParameter> parameters;
  // The walk stops when fewer than four bytes remain for a header. A parameter whose stated length
  // runs past the end breaks the loop, so every parameter after it is dropped too.
  for (std::size_t at = kLogHeaderSize; at + kParameterHeaderSize <= end;) {
    const std::size_t length = page[at + 3];
    if (at + kParameterHeaderSize + length > end) break;
    parameters.push_back({static_cast<std::uint16_t>(page[at] << 8 | page[at + 1]),
                          page.subspan(at + kParameterHeaderSize, length)});
    at += kParameterHeaderSize + length;
  }
  return parameters;
}

// A counter of up to eight bytes, big-endian; longer ones keep their low 64 bits.
std::uint64_t Counter(Bytes value) {
  std::uint64_t n = 0;
  for (std::uint8_t b : value.last(std::min<std::size_t>(value.size(), 8))) n = n << 8 | b;
  return n;
}

// Returns the first parameter with the code, so later duplicates are never seen. The pointer is
// into the vector and is valid only while it lives.
const LogParameter* FindParameter(const std::vector<LogParameter>& parameters, std::uint16_t code) {
  for (const LogParameter& p : parameters) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

// Reads only the first four bytes of the value and ignores any beyond. A missing parameter or a
// shorter value gives no result rather than a partial number.
std::optional<std::uint32_t> Dword(const std::vector<LogParameter>& parameters,
                                   std::uint16_t code) {
  const LogParameter* p = FindParameter(parameters, code);
  if (p == nullptr || p->value.size() < 4) return std::nullopt;
  return static_cast<std::uint32_t>(Counter(p->value.first(4)));
}

// Each byte maps to one character, so the length is kept. Nothing is trimmed, and a non-printable
// byte shows as '?'.
std::string Ascii(Bytes bytes) {
  std::string text;
  for (std::uint8_t b : bytes) text += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '?';
  return text;
}

// ---- ATA ----

constexpr std::size_t kAtaSectorSize = 512;

// Little-endian word at index `word`. There is no bounds check: callers have already required a
// full 512-byte sector, and every word they read lies inside it.
std::uint16_t Word(Bytes data, std::size_t word) {
  return static_cast<std::uint16_t>(data[2 * word] | data[2 * word + 1] << 8);
}

// An ATA string: each word holds two characters, the first in its high byte.
std::string AtaString(Bytes data, std::size_t firstWord, std::size_t words) {
  std::string text;
  for (std::size_t w = firstWord; w < firstWord + words; ++w) {
    // High byte first, so the bytes {'D','W'} of a word read as "WD".
    for (std::uint8_t b : {data[2 * w + 1], data[2 * w]}) {
      text += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '?';
    }
  }
  // Only blanks are trimmed from either end. A '?' that stands for a non-printable byte stays, and
  // a string of all blanks gives an empty string.
  const auto begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

struct AttributeName {
  std::uint8_t id;
  const char* name;
};
// The names drive tools give the common attributes, so that a reader of
// their JSON finds the same.
constexpr AttributeName kAttributeNames[] = {
    {1, "Raw_Read_Error_Rate"},
    {2, "Throughput_Performance"},
    {3, "Spin_Up_Time"},
    {4, "Start_Stop_Count"},
    {5, "Reallocated_Sector_Ct"},
    {6, "Read_Channel_Margin"},
    {7, "Seek_Error_Rate"},
    {8, "Seek_Time_Performance"},
    {9, "Power_On_Hours"},
    {10, "Spin_Retry_Count"},
    {11, "Calibration_Retry_Count"},
    {12, "Power_Cycle_Count"},
    {13, "Read_Soft_Error_Rate"},
    {183, "Runtime_Bad_Block"},
    {184, "End-to-End_Error"},
    {187, "Reported_Uncorrect"},
    {188, "Command_Timeout"},
    {189, "High_Fly_Writes"},
    {190, "Airflow_Temperature_Cel"},
    {191, "G-Sense_Error_Rate"},
    {192, "Power-Off_Retract_Count"},
    {193, "Load_Cycle_Count"},
    {194, "Temperature_Celsius"},
    {195, "Hardware_ECC_Recovered"},
    {196, "Reallocated_Event_Count"},
    {197, "Current_Pending_Sector"},
    {198, "Offline_Uncorrectable"},
    {199, "UDMA_CRC_Error_Count"},
    {200, "Multi_Zone_Error_Rate"},
    {220, "Disk_Shift"},
    {222, "Loaded_Hours"},
    {223, "Load_Retry_Count"},
    {224, "Load_Friction"},
    {226, "Load-in_Time"},
    {240, "Head_Flying_Hours"},
    {241, "Total_LBAs_Written"},
    {242, "Total_LBAs_Read"},
};

// Thirty 12-byte entries from byte 2 fill bytes 2-361. The status fields the decoder reads
// therefore start at byte 362.
constexpr std::size_t kAttributeTableOffset = 2;
constexpr std::size_t kAttributeEntrySize = 12;
constexpr std::size_t kAttributeEntries = 30;

// ---- NVMe ----

Uint128 Le128(Bytes data, std::size_t offset) {
  Uint128 n = 0;
  for (std::size_t i = 16; i-- > 0;) n = n << 8 | data[offset + i];
  return n;
}
std::uint32_t Le32(Bytes data, std::size_t offset) {
  // The top byte is widened before its shift by 24, so a byte of 0x80 or more cannot reach the
  // sign bit of an int.
  return static_cast<std::uint32_t>(data[offset] | data[offset + 1] << 8 | data[offset + 2] << 16 |
                                    std::uint32_t{data[offset + 3]} << 24);
}
std::uint16_t Le16(Bytes data, std::size_t offset) {
  return static_cast<std::uint16_t>(data[offset] | data[offset + 1] << 8);
}

}  // namespace

// Accepts only page 0x00 with subpage byte 1 equal to zero. Each byte after the header is one page
// code, masked to six bits. A short or foreign reply gives an empty list, the same as a page that
// lists nothing.
std::vector<std::uint8_t> DecodeSupportedLogPages(Bytes page) {
  std::vector<std::uint8_t> codes;
  if (page.size() < kLogHeaderSize || (page[0] & 0x3F) != 0x00 || page[1] != 0) return codes;
  const std::size_t end =
      std::min(page.size(), kLogHeaderSize + ((std::size_t{page[2]} << 8) | page[3]));
  for (std::size_t at = kLogHeaderSize; at < end; ++at) codes.push_back(page[at] & 0x3F);
  return codes;
}

// The page code is checked against `pageCode`, so one decoder serves the write, read and verify
// pages. A page with no parameters still decodes, with every counter unset.
std::optional<ScsiErrorCounters> DecodeErrorCounterPage(std::uint8_t pageCode, Bytes page) {
  const auto parameters = LogParameters(pageCode, page);
  if (!parameters) return std::nullopt;
  ScsiErrorCounters counters;
  for (const LogParameter& p : *parameters) {
    // Codes 7 and up are ignored, and so is an empty value. If a code appears twice, the later
    // value overwrites the earlier one.
    if (p.code < std::size(counters.counter) && !p.value.empty()) {
      counters.counter[p.code] = Counter(p.value);
    }
  }
  return counters;
}

std::optional<std::uint64_t> DecodeNonMediumPage(Bytes page) {
  const auto parameters = LogParameters(0x06, page);
  if (!parameters) return std::nullopt;
  const LogParameter* p = FindParameter(*parameters, 0x0000);
  if (p == nullptr || p->value.empty()) return std::nullopt;
  return Counter(p->value);
}

// Parameter 0 gives the current reading and parameter 1 the reference. A page that has the right
// code but neither reading is still returned, with both fields unset.
std::optional<ScsiTemperature> DecodeTemperaturePage(Bytes page) {
  const auto parameters = LogParameters(0x0D, page);
  if (!parameters) return std::nullopt;
  ScsiTemperature t;
  // Byte 1 of each parameter's value; 0xFF: no reading.
  auto reading = [&](std::uint16_t code) -> std::optional<std::uint8_t> {
    const LogParameter* p = FindParameter(*parameters, code);
    if (p == nullptr || p->value.size() < 2 || p->value[1] == 0xFF) return std::nullopt;
    return p->value[1];
  };
  t.current = reading(0x0000);
  t.reference = reading(0x0001);
  return t;
}

std::optional<ScsiStartStop> DecodeStartStopPage(Bytes page) {
  const auto parameters = LogParameters(0x0E, page);
  if (!parameters) return std::nullopt;
  ScsiStartStop s;
  // The date parameter needs six bytes: four for the year and two for the week. With fewer, both
  // strings stay empty.
  if (const LogParameter* date = FindParameter(*parameters, 0x0001);
      date && date->value.size() >= 6) {
    s.yearOfManufacture = Ascii(date->value.first(4));
    s.weekOfManufacture = Ascii(date->value.subspan(4, 2));
  }
  s.specifiedCycles = Dword(*parameters, 0x0003);
  s.accumulatedCycles = Dword(*parameters, 0x0004);
  s.specifiedLoadUnload = Dword(*parameters, 0x0005);
  s.accumulatedLoadUnload = Dword(*parameters, 0x0006);
  return s;
}

std::optional<std::vector<ScsiSelfTest>> DecodeSelfTestPage(Bytes page) {
  const auto parameters = LogParameters(0x10, page);
  if (!parameters) return std::nullopt;
  std::vector<ScsiSelfTest> tests;
  constexpr std::size_t kEntrySize = 16;
  for (const LogParameter& p : *parameters) {
    // Only parameters 1 to 20 whose values hold a full 16-byte entry are taken. Others are skipped
    // silently, so the result may be shorter than the page.
    if (p.code < 1 || p.code > 20 || p.value.size() < kEntrySize) continue;
    const Bytes v = p.value;
    // An entry never used is all zeros (its failure address aside).
    if (std::all_of(v.begin(), v.begin() + 4, [](std::uint8_t b) { return b == 0; }) &&
        std::all_of(v.begin() + 12, v.begin() + 15, [](std::uint8_t b) { return b == 0; })) {
      continue;
    }
    ScsiSelfTest t;
    t.parameter = p.code;
    // The top three bits give the code and the low four give the result, so bit 4 of byte 0 is
    // dropped.
    t.code = v[0] >> 5;
    t.result = v[0] & 0x0F;
    t.number = v[1];
    t.powerOnHours = static_cast<std::uint16_t>(v[2] << 8 | v[3]);
    // Eight bytes, big-endian. The record compares this value with all ones to decide whether to
    // show it.
    t.firstFailure = Counter(v.subspan(4, 8));
    t.senseKey = v[12] & 0x0F;
    t.asc = v[13];
    t.ascq = v[14];
    tests.push_back(t);
  }
  return tests;
}

// Results 0-7 have their own texts and 15 is "In progress". Results 8 to 14, and anything above
// 15, read "Reserved".
const char* SelfTestResultText(std::uint8_t result) {
  static const char* const kTexts[] = {
      "Completed without error",
      "Aborted by SEND DIAGNOSTIC",
      "Aborted other than by SEND DIAGNOSTIC",
      "Unknown error, incomplete",
      "Completed, failed segment unknown",
      "Completed, first segment failed",
      "Completed, second segment failed",
      "Completed, another segment failed",
  };
  if (result < std::size(kTexts)) return kTexts[result];
  return result == 0x0F ? "In progress" : "Reserved";
}

std::optional<ScsiBackgroundScan> DecodeBackgroundScanPage(Bytes page) {
  const auto parameters = LogParameters(0x15, page);
  if (!parameters) return std::nullopt;
  ScsiBackgroundScan s;
  for (const LogParameter& p : *parameters) {
    // Counts every parameter in this code range whatever its length or content.
    if (p.code >= 0x0001 && p.code <= 0x0800) ++s.resultEntries;
  }
  const LogParameter* status = FindParameter(*parameters, 0x0000);
  // The status parameter needs 12 bytes. Without them every optional field stays unset, but the
  // count of result entries is still returned. Byte 4 of the value is not read.
  if (status != nullptr && status->value.size() >= 12) {
    const Bytes v = status->value;
    s.powerOnMinutes = static_cast<std::uint32_t>(Counter(v.first(4)));
    s.status = v[5];
    s.scansPerformed = static_cast<std::uint16_t>(v[6] << 8 | v[7]);
    s.scanProgress = static_cast<std::uint16_t>(v[8] << 8 | v[9]);
    s.mediumScansPerformed = static_cast<std::uint16_t>(v[10] << 8 | v[11]);
  }
  return s;
}

const char* BackgroundScanStatusText(std::uint8_t status) {
  static const char* const kTexts[] = {
      "No scans active",
      "Background medium scan is active",
      "Background pre-scan is active",
      "Halted due to fatal error",
      "Halted due to a vendor specific pattern of errors",
      "Halted due to medium formatted without P-List",
      "Halted - vendor specific cause",
      "Halted due to temperature out of allowed range",
      "Waiting until BMS interval timer expires",
  };
  // Statuses 0 to 8 have texts; any other value reads "Reserved".
  return status < std::size(kTexts) ? kTexts[status] : "Reserved";
}

std::optional<ScsiInformationalExceptions> DecodeInformationalExceptionsPage(Bytes page) {
  const auto parameters = LogParameters(0x2F, page);
  if (!parameters) return std::nullopt;
  const LogParameter* p = FindParameter(*parameters, 0x0000);
  // Unlike the other page decoders, a missing or one-byte parameter 0 makes the whole result empty
  // rather than a struct with unset fields.
  if (p == nullptr || p->value.size() < 2) return std::nullopt;
  ScsiInformationalExceptions ie;
  ie.asc = p->value[0];
  ie.ascq = p->value[1];
  if (p->value.size() >= 3 && p->value[2] != 0xFF) ie.temperature = p->value[2];
  return ie;
}

std::optional<AtaIdentity> DecodeAtaIdentify(Bytes data) {
  if (data.size() < kAtaSectorSize) return std::nullopt;
  AtaIdentity id;
  id.serial = AtaString(data, 10, 10);
  id.firmware = AtaString(data, 23, 4);
  id.model = AtaString(data, 27, 20);
  // Word 83 bit 10: the 48-bit feature set, whose count is in words 100-103.
  const std::uint16_t word83 = Word(data, 83);
  // Word 83 counts only when bits 15-14 read 01; otherwise bit 10 is not trusted and the 28-bit
  // count is used.
  if ((word83 & 0xC000) == 0x4000 && (word83 & 0x0400) != 0) {
    // Words 103 down to 100 are shifted in, so word 100 ends up as the lowest 16 bits.
    for (std::size_t w = 104; w-- > 100;) id.sectors = id.sectors << 16 | Word(data, w);
  } else {
    // Word 61 is the high half of the 28-bit count.
    id.sectors = std::uint32_t{Word(data, 61)} << 16 | Word(data, 60);
  }
  // Word 106: valid (bit 14 set, 15 clear), and bit 12 for a logical
  // sector longer than 256 words, whose length words 117-118 give in words.
  const std::uint16_t word106 = Word(data, 106);
  if ((word106 & 0xC000) == 0x4000 && (word106 & 0x1000) != 0) {
    const std::uint32_t words = std::uint32_t{Word(data, 118)} << 16 | Word(data, 117);
    // A stated length under 256 words keeps the 512-byte default. For example, 2048 words gives
    // 4096 bytes.
    if (words >= 256) id.logicalSectorBytes = words * 2;
  }
  return id;
}

const char* AtaAttributeName(std::uint8_t id) {
  for (const AttributeName& n : kAttributeNames) {
    if (n.id == id) return n.name;
  }
  return "Unknown_Attribute";
}

// Bit i of the flags keeps letter i of "POSRCK"; a clear bit becomes '-'. For example, 0x0033
// gives "PO--CK " and 0x0133 gives "PO--CK+".
std::string AtaAttributeFlagText(std::uint16_t flags) {
  std::string text = "POSRCK";
  for (std::size_t bit = 0; bit < text.size(); ++bit) {
    if ((flags & (1u << bit)) == 0) text[bit] = '-';
  }
  text += (flags & ~0x3Fu) != 0 ? '+' : ' ';
  return text;
}

std::string AtaWhenFailed(const AtaAttribute& a) {
  // With no threshold, or a threshold of 0, the attribute never reports a failure.
  if (!a.threshold || *a.threshold == 0) return {};
  // "now" is checked first, so an attribute failing both now and in the past reports only "now".
  if (a.value <= *a.threshold) return "now";
  if (a.worst <= *a.threshold) return "past";
  return {};
}

std::optional<AtaSmartData> DecodeAtaSmartData(Bytes data) {
  if (data.size() < kAtaSectorSize) return std::nullopt;
  AtaSmartData s;
  s.revision = Word(data, 0);
  for (std::size_t i = 0; i < kAttributeEntries; ++i) {
    const Bytes e =
        data.subspan(kAttributeTableOffset + i * kAttributeEntrySize, kAttributeEntrySize);
    // An id of 0 marks an empty slot. Only filled slots become attributes, in table order.
    if (e[0] == 0) continue;
    AtaAttribute a;
    a.id = e[0];
    a.flags = static_cast<std::uint16_t>(e[1] | e[2] << 8);
    a.value = e[3];
    a.worst = e[4];
    // The raw value is bytes 5 to 10 of the entry, with byte 10 most significant. Byte 11 is not
    // used.
    for (std::size_t b = 11; b-- > 5;) a.raw = a.raw << 8 | e[b];
    s.attributes.push_back(a);
  }
  s.offlineStatus = data[362];
  s.selfTestStatus = data[363];
  // Word of the subspan at index 0 reads bytes 364-365, little-endian, even though 364 is not a
  // word boundary of the sector.
  s.offlineSeconds = Word(data.subspan(364), 0);
  s.offlineCapabilities = data[367];
  s.smartCapabilities = Word(data.subspan(368), 0);
  s.errorLogging = data[370];
  s.shortPollingMinutes = data[372];
  // 0xFF: the extended test takes longer than a byte holds; words 375-376.
  s.extendedPollingMinutes = data[373] != 0xFF ? data[373] : Word(data.subspan(375), 0);
  s.conveyancePollingMinutes = data[374];
  std::uint8_t sum = 0;
  // The 8-bit sum of all 512 bytes, byte 511 included, must wrap to zero. A bad checksum still
  // returns the data, only flagged.
  for (std::size_t i = 0; i < kAtaSectorSize; ++i) sum = static_cast<std::uint8_t>(sum + data[i]);
  s.checksumValid = sum == 0;
  return s;
}

// Must run after DecodeAtaSmartData, since it sets thresholds only on attributes already decoded.
// Byte 1 of each entry is the threshold. Ids with no decoded attribute are ignored, and each
// attribute sharing an id gets the same threshold. It returns false only for a short reply.
bool ApplyAtaSmartThresholds(Bytes data, AtaSmartData& smart) {
  if (data.size() < kAtaSectorSize) return false;
  for (std::size_t i = 0; i < kAttributeEntries; ++i) {
    const Bytes e =
        data.subspan(kAttributeTableOffset + i * kAttributeEntrySize, kAttributeEntrySize);
    if (e[0] == 0) continue;
    for (AtaAttribute& a : smart.attributes) {
      if (a.id == e[0]) a.threshold = e[1];
    }
  }
  return true;
}

AtaSmartVerdict DecodeAtaReturnStatus(Bytes sense) {
  if (sense.empty()) return AtaSmartVerdict::Unknown;
  // The low seven bits of byte 0 select descriptor (0x72/0x73) or fixed (0x70/0x71) format. Any
  // other code gives Unknown.
  const std::uint8_t code = sense[0] & 0x7F;
  std::uint8_t mid = 0;
  std::uint8_t high = 0;
  if (code == 0x72 || code == 0x73) {
    // Descriptors follow the 8-byte header, within the additional length.
    if (sense.size() < 8) return AtaSmartVerdict::Unknown;
    const std::size_t end = std::min(sense.size(), std::size_t{8} + sense[7]);
    std::size_t at = 8;
    // Each descriptor takes 2 + its length byte. The walk stops at the first type 0x09, or when
    // fewer than two bytes remain.
    for (; at + 2 <= end; at += 2 + sense[at + 1]) {
      if (sense[at] == 0x09) break;
    }
    // The ATA descriptor must fit 14 bytes inside the end and state a length of at least 12.
    // Without that, mid and high cannot be read.
    if (at + 14 > end || sense[at] != 0x09 || sense[at + 1] < 12) return AtaSmartVerdict::Unknown;
    mid = sense[at + 9];
    high = sense[at + 11];
  } else if (code == 0x70 || code == 0x71) {
    if (sense.size() < 12) return AtaSmartVerdict::Unknown;
    mid = sense[10];
    high = sense[11];
  } else {
    return AtaSmartVerdict::Unknown;
  }
  // Any other pair, including zeros from a reply that carried no registers, stays Unknown.
  if (mid == 0x4F && high == 0xC2) return AtaSmartVerdict::Passed;
  if (mid == 0xF4 && high == 0x2C) return AtaSmartVerdict::Failed;
  return AtaSmartVerdict::Unknown;
}

std::optional<NvmeSmartLog> DecodeNvmeSmartLog(Bytes data) {
  if (data.size() < kNvmeSmartLogSize) return std::nullopt;
  NvmeSmartLog log;
  log.criticalWarning = data[0];
  // The composite temperature is the two bytes at offset 1, little-endian, in Kelvin.
  log.temperatureKelvin = Le16(data, 1);
  log.availableSpare = data[3];
  log.availableSpareThreshold = data[4];
  log.percentageUsed = data[5];
  log.dataUnitsRead = Le128(data, 32);
  log.dataUnitsWritten = Le128(data, 48);
  log.hostReads = Le128(data, 64);
  log.hostWrites = Le128(data, 80);
  log.controllerBusyTime = Le128(data, 96);
  log.powerCycles = Le128(data, 112);
  log.powerOnHours = Le128(data, 128);
  log.unsafeShutdowns = Le128(data, 144);
  log.mediaErrors = Le128(data, 160);
  log.errorLogEntries = Le128(data, 176);
  log.warningTempTime = Le32(data, 192);
  log.criticalCompTime = Le32(data, 196);
  for (std::size_t i = 0; i < 8; ++i) log.temperatureSensors[i] = Le16(data, 200 + 2 * i);
  return log;
}

// Digits are produced least significant first and then reversed. The do-while makes zero print as
// "0" rather than an empty string.
std::string Uint128Text(Uint128 value) {
  std::string digits;
  do {
    digits += static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return {digits.rbegin(), digits.rend()};
}

std::optional<int> HealthTemperature(const DriveHealth& health) {
  // NVMe comes first. A zero reading counts as absent and falls through to the SCSI and ATA
  // sources.
  if (health.nvme && health.nvme->temperatureKelvin != 0) {
    return KelvinToCelsius(health.nvme->temperatureKelvin);
  }
  // The temperature page's current reading is preferred over the informational exceptions reading.
  if (health.scsi) {
    if (health.scsi->temperature && health.scsi->temperature->current) {
      return *health.scsi->temperature->current;
    }
    if (health.scsi->informationalExceptions && health.scsi->informationalExceptions->temperature) {
      return *health.scsi->informationalExceptions->temperature;
    }
  }
  if (health.ata && health.ata->smart) {
    // Attribute 194, else 190: the current temperature in the raw value's low byte.
    for (std::uint8_t id : {194, 190}) {
      for (const AtaAttribute& a : health.ata->smart->attributes) {
        // Attribute 194 is searched across all attributes before 190 is tried. For example, a raw
        // value of 0x0000002D gives 45.
        if (a.id == id) return static_cast<int>(a.raw & 0xFF);
      }
    }
  }
  return std::nullopt;
}

std::optional<bool> HealthPassed(const DriveHealth& health) {
  // For NVMe, any critical warning bit set means not passed. This wins over the ATA and SCSI
  // verdicts.
  if (health.nvme) return health.nvme->criticalWarning == 0;
  // An Unknown ATA verdict counts as none and falls through to the SCSI check.
  if (health.ata && health.ata->verdict && *health.ata->verdict != AtaSmartVerdict::Unknown) {
    return *health.ata->verdict == AtaSmartVerdict::Passed;
  }
  if (health.scsi && health.scsi->informationalExceptions) {
    // On SCSI, an additional sense code of 0 means no failure is predicted.
    return health.scsi->informationalExceptions->asc == 0;
  }
  return std::nullopt;
}
