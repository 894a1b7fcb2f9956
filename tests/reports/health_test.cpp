// Drive health: the decoders of log pages, ATA SMART and the NVMe SMART log
// on their bytes; the reading through a scripted drive (what is sent, what is
// printed with ShowHealth, nothing without it); the record's keys.
#include "health.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "health_record.h"
#include "report_fixture.h"

namespace reports {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One log parameter. Its value may be of any length that fits the one-byte length field, so 0 to
// 255 bytes.
struct Parameter {
  std::uint16_t code;
  Bytes value;
};

// A log page: header (code, subpage 0, length) and its parameters.
Bytes LogPage(std::uint8_t code, const std::vector<Parameter>& parameters) {
  // Header bytes are page code, subpage 0 and a two-byte length filled in last. Each parameter
  // adds a big-endian code, control byte 0x03, a length byte and the value. A single parameter
  // with a 1-byte value gives 9 bytes and a length field of 5.
  Bytes page = {code, 0, 0, 0};
  for (const Parameter& p : parameters) {
    page.push_back(static_cast<std::uint8_t>(p.code >> 8));
    page.push_back(static_cast<std::uint8_t>(p.code));
    page.push_back(0x03);
    page.push_back(static_cast<std::uint8_t>(p.value.size()));
    page.insert(page.end(), p.value.begin(), p.value.end());
  }
  // The length counts only what follows the 4-byte header.
  page[2] = static_cast<std::uint8_t>((page.size() - 4) >> 8);
  page[3] = static_cast<std::uint8_t>(page.size() - 4);
  return page;
}

// ---- log pages ----

TEST(HealthLogPages, SupportedPagesListedWithinTheirLength) {
  // A page-0x00 header with length 4 followed by the codes of the supported pages.
  EXPECT_EQ(DecodeSupportedLogPages(Bytes{0x00, 0, 0, 4, 0x00, 0x0D, 0x2F, 0x03}),
            (Bytes{0x00, 0x0D, 0x2F, 0x03}));
  // A length past the bytes received: only what came.
  EXPECT_EQ(DecodeSupportedLogPages(Bytes{0x00, 0, 0, 40, 0x00, 0x0D}), (Bytes{0x00, 0x0D}));
  // A page code other than 0x00 in byte 0 means this is not the list. Fewer than 4 header bytes
  // give an empty result as well.
  EXPECT_TRUE(DecodeSupportedLogPages(Bytes{0x0D, 0, 0, 2, 0x00, 0x0D}).empty());
  EXPECT_TRUE(DecodeSupportedLogPages(Bytes{0x00, 0, 0}).empty());
}

TEST(HealthLogPages, ErrorCountersByParameterOfAnyLength) {
  // Values are big-endian at 1, 4, 8, 8 and 2 bytes. {0,0,1,0} is 256, and
  // {0,0,0,2,0x54,0x0B,0xE4,0} is 0x2540BE400, which is 10000000000. Parameter 2 is absent, so its
  // counter stays empty.
  const Bytes page = LogPage(0x03, {{0, {0x05}},
                                    {1, {0x00, 0x00, 0x01, 0x00}},
                                    {3, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
                                    {5, {0x00, 0x00, 0x00, 0x02, 0x54, 0x0B, 0xE4, 0x00}},
                                    {6, {0x00, 0x07}},
                                    {0x8000, {0xFF}}});
  const auto counters = DecodeErrorCounterPage(0x03, page);
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->counter[0], 5u);
  EXPECT_EQ(counters->counter[1], 256u);
  EXPECT_FALSE(counters->counter[2]);
  EXPECT_EQ(counters->counter[3], 0x0102030405060708u);
  EXPECT_EQ(counters->counter[5], 10000000000u);
  EXPECT_EQ(counters->counter[6], 7u);
  // Another page's bytes are not this page.
  EXPECT_FALSE(DecodeErrorCounterPage(0x02, page));
  // A parameter cut off by the page's end is left out, those before it kept.
  Bytes cut = page;
  // 4 header bytes, plus 5 for parameter 0 (4 + 1), plus 8 for parameter 1 (4 + 4), makes 17. That
  // leaves nothing of parameter 3.
  cut.resize(4 + 5 + 8);
  const auto partial = DecodeErrorCounterPage(0x03, cut);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->counter[0], 5u);
  EXPECT_EQ(partial->counter[1], 256u);
  EXPECT_FALSE(partial->counter[3]);
}

TEST(HealthLogPages, SmallPages) {
  // The temperature is the second value byte: parameter 0 is the current temperature, parameter 1
  // the reference.
  const auto temperature = DecodeTemperaturePage(LogPage(0x0D, {{0, {0, 36}}, {1, {0, 65}}}));
  ASSERT_TRUE(temperature);
  EXPECT_EQ(temperature->current, 36);
  EXPECT_EQ(temperature->reference, 65);
  // 0xFF: no reading.
  EXPECT_FALSE(DecodeTemperaturePage(LogPage(0x0D, {{0, {0, 0xFF}}}))->current);

  // Parameter 0 holds the count, here 9. A page with only parameter 1 decodes to nothing.
  EXPECT_EQ(DecodeNonMediumPage(LogPage(0x06, {{0, {0, 0, 0, 9}}})), 9u);
  EXPECT_FALSE(DecodeNonMediumPage(LogPage(0x06, {{1, {9}}})));

  // Parameter 1 carries the date as ASCII, four year digits then two week digits. 0xC350 is 50000,
  // 0x0927C0 is 600000 and 0x0102 is 258.
  const auto startStop = DecodeStartStopPage(LogPage(0x0E, {{1, {'2', '0', '1', '9', '1', '2'}},
                                                            {3, {0, 0, 0xC3, 0x50}},
                                                            {4, {0, 0, 0, 17}},
                                                            {5, {0, 0x09, 0x27, 0xC0}},
                                                            {6, {0, 0, 1, 2}}}));
  ASSERT_TRUE(startStop);
  EXPECT_EQ(startStop->yearOfManufacture, "2019");
  EXPECT_EQ(startStop->weekOfManufacture, "12");
  EXPECT_EQ(startStop->specifiedCycles, 50000u);
  EXPECT_EQ(startStop->accumulatedCycles, 17u);
  EXPECT_EQ(startStop->specifiedLoadUnload, 600000u);
  EXPECT_EQ(startStop->accumulatedLoadUnload, 258u);

  // The first three value bytes are ASC, ASCQ and temperature. A 1-byte value is too short and
  // decodes to nothing.
  const auto ie = DecodeInformationalExceptionsPage(LogPage(0x2F, {{0, {0x5D, 0x10, 40, 0}}}));
  ASSERT_TRUE(ie);
  EXPECT_EQ(ie->asc, 0x5D);
  EXPECT_EQ(ie->ascq, 0x10);
  EXPECT_EQ(ie->temperature, 40);
  EXPECT_FALSE(DecodeInformationalExceptionsPage(LogPage(0x2F, {{0, {0x5D}}})));
}

TEST(HealthLogPages, SelfTestEntriesInUseOnly) {
  // Byte 0 of 0x25 gives code 1 in its top three bits and result 5 in its low nibble. Byte 1 is
  // the test number, and bytes 2-3 give 0x012C, which is 300 hours. Bytes 4-11 hold the first
  // failure address 0x1234, and byte 12 has sense key 3 in its low nibble. An address of all 0xFF
  // reads as UINT64_MAX, and an all-zero entry is left out, which gives 2 entries.
  Bytes used = {0x25, 3, 0x01, 0x2C, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x03, 0x11, 0x00, 0};
  Bytes clean = {0x20, 2, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  Bytes empty(16, 0);
  const auto tests = DecodeSelfTestPage(LogPage(0x10, {{1, used}, {2, clean}, {3, empty}}));
  ASSERT_TRUE(tests);
  ASSERT_EQ(tests->size(), 2u);
  EXPECT_EQ((*tests)[0].code, 1);
  EXPECT_EQ((*tests)[0].result, 5);
  EXPECT_STREQ(SelfTestResultText((*tests)[0].result), "Completed, first segment failed");
  EXPECT_EQ((*tests)[0].number, 3);
  EXPECT_EQ((*tests)[0].powerOnHours, 300);
  EXPECT_EQ((*tests)[0].firstFailure, 0x1234u);
  EXPECT_EQ((*tests)[0].senseKey, 3);
  EXPECT_EQ((*tests)[0].asc, 0x11);
  EXPECT_EQ((*tests)[1].result, 0);
  EXPECT_EQ((*tests)[1].firstFailure, UINT64_MAX);
}

TEST(HealthLogPages, BackgroundScanStatusAndResults) {
  // Parameter 0 has power-on minutes in bytes 0-3 (0x12C, which is 300), status in byte 5, scans
  // performed in bytes 6-7, progress in 8-9 and medium scans in 10-11. Parameters 1 and 2 count as
  // the 2 result entries.
  const auto scan =
      DecodeBackgroundScanPage(LogPage(0x15, {{0, {0, 0, 0x01, 0x2C, 0, 1, 0, 4, 0x80, 0x00, 0, 2}},
                                              {1, Bytes(20, 0)},
                                              {2, Bytes(20, 0)}}));
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->powerOnMinutes, 300u);
  EXPECT_EQ(scan->status, 1);
  EXPECT_STREQ(BackgroundScanStatusText(*scan->status), "Background medium scan is active");
  EXPECT_EQ(scan->scansPerformed, 4);
  EXPECT_EQ(scan->scanProgress, 0x8000);
  EXPECT_EQ(scan->mediumScansPerformed, 2);
  EXPECT_EQ(scan->resultEntries, 2u);
}

// ---- ATA ----

// An ATA string put into IDENTIFY words: two characters a word, the first
// in the high byte.
void PutAtaString(Bytes& sector, std::size_t word, std::size_t words, const std::string& text) {
  // Pads with spaces to words*2 characters. Each word is little-endian with the first character in
  // its high byte, so "QE" is stored as 'E','Q'.
  std::string padded = text;
  padded.resize(words * 2, ' ');
  for (std::size_t i = 0; i < words; ++i) {
    sector[2 * (word + i)] = static_cast<std::uint8_t>(padded[2 * i + 1]);
    sector[2 * (word + i) + 1] = static_cast<std::uint8_t>(padded[2 * i]);
  }
}
// ATA words are little-endian.
void PutWord(Bytes& sector, std::size_t word, std::uint16_t value) {
  sector[2 * word] = static_cast<std::uint8_t>(value);
  sector[2 * word + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Serial goes in words 10-19, firmware in 23-26 and model in 27-46. Words 60-61 give the 28-bit
// count 0x00100000. Word 83 bit 10 announces 48-bit addressing, and words 100-103 then give 2^32.
// Word 106 bit 12 announces a long logical sector, whose size in words is in 117-118.
Bytes IdentifySector(bool lba48, bool bigSectors) {
  Bytes s(512, 0);
  PutAtaString(s, 10, 10, "   QM00001");
  PutAtaString(s, 23, 4, "2.5+");
  PutAtaString(s, 27, 20, "QEMU HARDDISK");
  PutWord(s, 60, 0x0000);
  PutWord(s, 61, 0x0010);  // 28-bit: 0x100000 sectors
  if (lba48) {
    PutWord(s, 83, 0x4400);
    PutWord(s, 100, 0x0000);
    PutWord(s, 101, 0x0000);
    PutWord(s, 102, 0x0001);  // 2^32 sectors
  }
  if (bigSectors) {
    PutWord(s, 106, 0x5000);
    PutWord(s, 117, 2048);  // words: 4096 bytes
  }
  return s;
}

TEST(HealthAta, IdentifyStringsSwappedAndCapacity) {
  struct Case {
    bool lba48;
    bool bigSectors;
    std::uint64_t sectors;
    std::uint32_t sectorBytes;
  } cases[] = {{false, false, 0x100000, 512},
               {true, false, 1ull << 32, 512},
               {true, true, 1ull << 32, 4096}};
  for (const Case& c : cases) {
    // The decoded strings have their padding trimmed, including the leading spaces of the serial.
    const auto id = DecodeAtaIdentify(IdentifySector(c.lba48, c.bigSectors));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->model, "QEMU HARDDISK");
    EXPECT_EQ(id->serial, "QM00001");
    EXPECT_EQ(id->firmware, "2.5+");
    EXPECT_EQ(id->sectors, c.sectors) << c.lba48;
    EXPECT_EQ(id->logicalSectorBytes, c.sectorBytes);
  }
  // Anything shorter than a 512-byte sector is rejected.
  EXPECT_FALSE(DecodeAtaIdentify(Bytes(511, 0)));
}

struct AttributeEntry {
  std::uint8_t id;
  std::uint16_t flags;
  std::uint8_t value;
  std::uint8_t worst;
  std::uint64_t raw;
};

// Byte 0 is the revision, and the attribute table starts at byte 2 with 12 bytes per entry. An
// entry holds id, little-endian flags, value, worst and a 6-byte little-endian raw value. Offsets
// 362-376 carry the offline status, offline seconds 0x012C (300) and the polling minutes. Byte 511
// is a checksum.
Bytes SmartDataSector(const std::vector<AttributeEntry>& entries) {
  Bytes s(512, 0);
  s[0] = 0x10;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::uint8_t* e = s.data() + 2 + 12 * i;
    e[0] = entries[i].id;
    e[1] = static_cast<std::uint8_t>(entries[i].flags);
    e[2] = static_cast<std::uint8_t>(entries[i].flags >> 8);
    e[3] = entries[i].value;
    e[4] = entries[i].worst;
    for (int b = 0; b < 6; ++b) e[5 + b] = static_cast<std::uint8_t>(entries[i].raw >> (8 * b));
  }
  s[362] = 0x82;
  s[363] = 0x00;
  s[364] = 0x2C;
  s[365] = 0x01;
  s[367] = 0x5B;
  s[368] = 0x03;
  s[370] = 0x01;
  s[372] = 2;
  // A short-form extended polling time of 0xFF sends the decoder to the 16-bit value at 375-376,
  // which is 0x012C, or 300 minutes.
  s[373] = 0xFF;
  s[375] = 0x2C;
  s[376] = 0x01;
  std::uint8_t sum = 0;
  // Byte 511 is chosen so that all 512 bytes add up to 0 modulo 256.
  for (std::size_t i = 0; i < 511; ++i) sum = static_cast<std::uint8_t>(sum + s[i]);
  s[511] = static_cast<std::uint8_t>(-sum);
  return s;
}

// Each threshold sits in the same 12-byte slot as its attribute: id at 2+12i, threshold at 3+12i.
Bytes ThresholdSector(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& thresholds) {
  Bytes s(512, 0);
  s[0] = 0x10;
  for (std::size_t i = 0; i < thresholds.size(); ++i) {
    s[2 + 12 * i] = thresholds[i].first;
    s[3 + 12 * i] = thresholds[i].second;
  }
  return s;
}

// Attribute 5 has value 5 against threshold 36, which reads "now". Attribute 194 has value 64 but
// worst 1 against threshold 2, which reads "past". Attribute 250 has only a flag bit above the six
// named ones.
const std::vector<AttributeEntry> kAttributes = {
    {1, 0x002B, 100, 100, 0},    {5, 0x0033, 5, 100, 0xABCDEF012345},  // below its threshold now
    {9, 0x0032, 100, 100, 1234}, {194, 0x0022, 64, 1, 36},  // was below its threshold once
    {250, 0x0100, 100, 100, 7},
};

TEST(HealthAta, SmartAttributesWithThresholds) {
  auto smart = DecodeAtaSmartData(SmartDataSector(kAttributes));
  ASSERT_TRUE(smart);
  EXPECT_TRUE(smart->checksumValid);
  EXPECT_EQ(smart->revision, 0x10);
  EXPECT_EQ(smart->offlineStatus, 0x82);
  EXPECT_EQ(smart->offlineSeconds, 300);
  EXPECT_EQ(smart->shortPollingMinutes, 2);
  EXPECT_EQ(smart->extendedPollingMinutes, 300);  // 0xFF: from words 375-376
  ASSERT_EQ(smart->attributes.size(), kAttributes.size());
  EXPECT_EQ(smart->attributes[1].raw, 0xABCDEF012345u);
  // Only ids 1, 5 and 194 get thresholds. The others keep none and show an empty threshold column.
  ASSERT_TRUE(ApplyAtaSmartThresholds(ThresholdSector({{1, 6}, {5, 36}, {194, 2}}), *smart));
  // Flags 0x002B set bits 0, 1, 3 and 5, giving "PO-R-K ". The six letters stand for bits 0-5, and
  // the seventh column shows '+' when higher bits are set, as with 0x0100.
  const std::string expected[][4] = {
      {"Raw_Read_Error_Rate", "PO-R-K ", "6", ""},
      {"Reallocated_Sector_Ct", "PO--CK ", "36", "now"},
      {"Power_On_Hours", "-O--CK ", "", ""},
      {"Temperature_Celsius", "-O---K ", "2", "past"},
      {"Unknown_Attribute", "------+", "", ""},
  };
  for (std::size_t i = 0; i < kAttributes.size(); ++i) {
    const AtaAttribute& a = smart->attributes[i];
    EXPECT_EQ(AtaAttributeName(a.id), expected[i][0]);
    EXPECT_EQ(AtaAttributeFlagText(a.flags), expected[i][1]);
    EXPECT_EQ(a.threshold ? std::to_string(*a.threshold) : "", expected[i][2]);
    EXPECT_EQ(AtaWhenFailed(a), expected[i][3]) << a.id;
  }
  Bytes badSum = SmartDataSector(kAttributes);
  // A wrong checksum still decodes but is flagged. Buffers shorter than a sector are refused for
  // both data and thresholds.
  badSum[511] ^= 1;
  EXPECT_FALSE(DecodeAtaSmartData(badSum)->checksumValid);
  EXPECT_FALSE(DecodeAtaSmartData(Bytes(100, 0)));
  EXPECT_FALSE(ApplyAtaSmartThresholds(Bytes(100, 0), *smart));
}

// Sense of an ATA PASS-THROUGH with CK_COND: descriptor format with the ATA
// status return descriptor, or fixed format.
Bytes DescriptorSense(std::uint8_t mid, std::uint8_t high) {
  // Response code 0x72 is descriptor format, and ASC 0x00 with ASCQ 0x1D says ATA pass-through
  // information is available. Descriptor type 0x09 follows with length 0x0C, LBA mid at byte 17,
  // LBA high at byte 19 and status 0x50 last. Mid/high 0x4F/0xC2 means passed, and 0xF4/0x2C means
  // the threshold was exceeded.
  return {0x72, 0x01, 0x00, 0x1D, 0, 0, 0,   14, 0x09, 0x0C, 0,
          0,    0,    0,    0,    0, 0, mid, 0,  high, 0,    0x50};
}

TEST(HealthAta, ReturnStatusVerdict) {
  struct Case {
    Bytes sense;
    AtaSmartVerdict verdict;
  } cases[] = {
      {DescriptorSense(0x4F, 0xC2), AtaSmartVerdict::Passed},
      {DescriptorSense(0xF4, 0x2C), AtaSmartVerdict::Failed},
      {DescriptorSense(0x00, 0x00), AtaSmartVerdict::Unknown},
      // Another descriptor before the ATA one.
      {Bytes{0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 18, 0x00, 0x02, 0xAA, 0xBB, 0x09,
             0x0C, 0,    0,    0,    0, 0, 0, 0,  0x4F, 0,    0xC2, 0,    0x50},
       AtaSmartVerdict::Passed},
      // The descriptor cut short by the sense length.
      {Bytes{0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 14, 0x09, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0x4F},
       AtaSmartVerdict::Unknown},
      // Fixed format: LBA mid and high in bytes 10 and 11.
      {Bytes{0x70, 0, 0x01, 0, 0x50, 0, 0, 10, 0, 0, 0xF4, 0x2C, 0, 0x1D, 0, 0, 0, 0},
       AtaSmartVerdict::Failed},
      {Bytes{0x70, 0, 0x01, 0, 0x50, 0, 0, 10, 0, 0, 0x4F, 0xC2, 0, 0x1D, 0, 0, 0, 0},
       AtaSmartVerdict::Passed},
      {Bytes{0x70, 0, 0x01}, AtaSmartVerdict::Unknown},
      {Bytes{}, AtaSmartVerdict::Unknown},
  };
  // The case index is streamed so that a failure names its entry.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(DecodeAtaReturnStatus(cases[i].sense), cases[i].verdict) << "case " << i;
  }
}

// ---- NVMe ----

Bytes NvmeLog() {
  // Bytes 1-2 hold composite temperature 0x013C, which is 316 K, or 43 °C after subtracting 273.
  // The 128-bit counters are little-endian 16-byte fields: byte 56 = 1 adds 2^64 to the 5 in byte
  // 48, giving 18446744073709551621.
  Bytes log(512, 0);
  log[0] = 0x05;
  log[1] = 0x3C;  // 316 K
  log[2] = 0x01;
  log[3] = 100;
  log[4] = 10;
  log[5] = 3;
  log[32] = 0x10;   // data units read 16
  log[48 + 8] = 1;  // data units written 2^64 + 5
  log[48] = 5;
  log[128] = 0x34;  // power-on hours 0x1234
  log[129] = 0x12;
  log[144] = 7;     // unsafe shutdowns
  log[160] = 2;     // media errors
  log[176] = 9;     // error log entries
  log[192] = 1;     // warning temperature time
  log[200] = 0x3C;  // sensor 1: 316 K
  log[201] = 0x01;
  return log;
}

TEST(HealthNvme, SmartLogFields) {
  const auto log = DecodeNvmeSmartLog(NvmeLog());
  ASSERT_TRUE(log);
  EXPECT_EQ(log->criticalWarning, 0x05);
  EXPECT_EQ(KelvinToCelsius(log->temperatureKelvin), 43);
  EXPECT_EQ(log->availableSpare, 100);
  EXPECT_EQ(log->availableSpareThreshold, 10);
  EXPECT_EQ(log->percentageUsed, 3);
  EXPECT_EQ(Uint128Text(log->dataUnitsRead), "16");
  EXPECT_EQ(Uint128Text(log->dataUnitsWritten), "18446744073709551621");
  EXPECT_EQ(Uint128Text(log->powerOnHours), "4660");
  EXPECT_EQ(Uint128Text(log->unsafeShutdowns), "7");
  EXPECT_EQ(Uint128Text(log->mediaErrors), "2");
  EXPECT_EQ(Uint128Text(log->errorLogEntries), "9");
  EXPECT_EQ(log->warningTempTime, 1u);
  EXPECT_EQ(log->temperatureSensors[0], 316);
  // The largest 128-bit value prints as its full 39-digit decimal.
  EXPECT_EQ(Uint128Text(~Uint128{0}), "340282366920938463463374607431768211455");
  EXPECT_FALSE(DecodeNvmeSmartLog(Bytes(511, 0)));
}

TEST(HealthRecordKeys, NvmeUnderTheToolsNames) {
  // The record converts the sensor readings to Celsius as well, so 316 K appears as 43. With
  // critical warning 0x05 set, smart_status.passed is false.
  DriveHealth health;
  health.nvme = DecodeNvmeSmartLog(NvmeLog());
  const nlohmann::ordered_json j = HealthRecord(health);
  const auto& log = j["nvme_smart_health_information_log"];
  EXPECT_EQ(log["critical_warning"], 5);
  EXPECT_EQ(log["temperature"], 43);
  EXPECT_EQ(log["data_units_read"], 16);
  // Beyond 64 bits: the decimal text.
  EXPECT_EQ(log["data_units_written"], "18446744073709551621");
  EXPECT_EQ(log["num_err_log_entries"], 9);
  EXPECT_EQ(log["temperature_sensors"], nlohmann::ordered_json::array({43}));
  EXPECT_EQ(j["smart_status"]["passed"], false);
  EXPECT_EQ(j["temperature"]["current"], 43);
  EXPECT_EQ(j["power_on_time"]["hours"], 4660);
}

TEST(HealthRecordKeys, AtaAndScsiUnderTheToolsNames) {
  // Capacity is 2^32 sectors of 512 bytes. Table row 1 is attribute 5, the only one given a
  // threshold, so row 0 has no "thresh" key. Power-on hours come from attribute 9's raw value
  // 1234.
  DriveHealth health;
  AtaHealth ata;
  ata.identity = DecodeAtaIdentify(IdentifySector(true, false));
  ata.smart = DecodeAtaSmartData(SmartDataSector(kAttributes));
  ApplyAtaSmartThresholds(ThresholdSector({{5, 36}}), *ata.smart);
  ata.verdict = AtaSmartVerdict::Passed;
  health.ata = ata;
  ScsiHealth scsi;
  // Parameter 3's value 4 becomes the corrected total. Parameter 5, 10000000000 bytes, is shown as
  // gigabytes with three decimals: "10.000".
  scsi.read = DecodeErrorCounterPage(
      0x03, LogPage(0x03, {{3, {0, 4}}, {5, {0x00, 0x00, 0x00, 0x02, 0x54, 0x0B, 0xE4, 0x00}}}));
  health.scsi = scsi;
  // Each unread source appears under "not_read", keyed by its name with the reason as value.
  health.unread.push_back({"nvme", "why"});
  const nlohmann::ordered_json j = HealthRecord(health);
  EXPECT_EQ(j["model_name"], "QEMU HARDDISK");
  EXPECT_EQ(j["serial_number"], "QM00001");
  EXPECT_EQ(j["firmware_version"], "2.5+");
  EXPECT_EQ(j["user_capacity"]["bytes"], (1ull << 32) * 512);
  const auto& row = j["ata_smart_attributes"]["table"][1];
  EXPECT_EQ(row["id"], 5);
  EXPECT_EQ(row["name"], "Reallocated_Sector_Ct");
  EXPECT_EQ(row["thresh"], 36);
  EXPECT_EQ(row["when_failed"], "now");
  EXPECT_EQ(row["flags"]["string"], "PO--CK ");
  EXPECT_EQ(row["flags"]["prefailure"], true);
  EXPECT_EQ(row["raw"]["value"], 0xABCDEF012345u);
  EXPECT_FALSE(j["ata_smart_attributes"]["table"][0].contains("thresh"));
  EXPECT_EQ(j["smart_status"]["passed"], true);
  EXPECT_EQ(j["temperature"]["current"], 36);  // attribute 194's raw low byte
  EXPECT_EQ(j["power_on_time"]["hours"], 1234);
  EXPECT_EQ(j["scsi_error_counter_log"]["read"]["total_errors_corrected"], 4);
  EXPECT_EQ(j["scsi_error_counter_log"]["read"]["gigabytes_processed"], "10.000");
  EXPECT_EQ(j["not_read"]["nvme"], "why");
}

// ---- through a scripted drive ----

testsupport::CdbMatch LogSenseOf(std::uint8_t page) {
  // LOG SENSE with 0x40 set in byte 2, which selects the current cumulative values of the page.
  return testsupport::CdbMatch{0x4D, {{2, static_cast<std::uint8_t>(0x40 | page)}}, {}};
}
// ATA PASS-THROUGH(16) matched on the command in byte 14 and the feature in byte 4.
testsupport::CdbMatch AtaOf(std::uint8_t command, std::uint8_t feature) {
  return testsupport::CdbMatch{0x85, {{14, command}, {4, feature}}, {}};
}

class HealthRunTest : public ReportTest {
 protected:
  // ShowHealth turns the section on. Each test scripts the drive's answers before Run captures
  // what ShowDriveHealth prints.
  void SetUp() override {
    ReportTest::SetUp();
    ShowHealth = 1;
  }
  std::string Run() {
    return Capture([] { ShowDriveHealth(); });
  }
};

const std::string kTitle = "\n\n                            Drive health\n\n";

TEST_F(HealthRunTest, ScsiPagesPrintedAndAtaRefusedWithoutPrivilege) {
  // The list names pages 0x03, 0x0D and 0x2F. Page 0x2F with ASC 0 and ASCQ 0 prints as no failure
  // predicted. Every ATA PASS-THROUGH fails with EPERM, which is printed with its explanation.
  script_->On(LogSenseOf(0x00), testsupport::Good({0x00, 0, 0, 4, 0x00, 0x03, 0x0D, 0x2F}));
  script_->On(LogSenseOf(0x03),
              testsupport::Good(LogPage(0x03, {{3, {0, 0, 0, 12}}, {6, {0, 1}}})));
  script_->On(LogSenseOf(0x0D), testsupport::Good(LogPage(0x0D, {{0, {0, 38}}, {1, {0, 60}}})));
  script_->On(LogSenseOf(0x2F), testsupport::Good(LogPage(0x2F, {{0, {0, 0, 38}}})));
  script_->On(0x85, testsupport::TransportFailure(EPERM));
  EXPECT_EQ(Run(), kTitle + Row("Temperature (in C)", "38") +
                       Row("Reference temperature (in C)", "60") +
                       Row("Failure prediction", "None (ASC 0x00, ASCQ 0x00)") +
                       Row("Read errors corrected", "12") + Row("Read errors uncorrected", "1") +
                       Row("ATA health not read",
                           "ATA PASS-THROUGH failed: Operation not permitted (the kernel lets it "
                           "through only for a process with CAP_SYS_RAWIO)"));
  // Only the pages listed and decoded were asked for, each once.
  EXPECT_EQ(script_->CountOf(0x4D), 4u);
  // 4 LOG SENSE commands: the list plus the three pages it named.
  EXPECT_EQ(script_->NvmeLogCalls().size(), 1u);  // tried first, no NVMe here
}

TEST_F(HealthRunTest, AtaDriveBehindTranslation) {
  // LOG SENSE is refused, so only the ATA path prints. IDENTIFY 0xEC, SMART READ DATA 0xD0 and
  // READ THRESHOLDS 0xD1 answer normally. RETURN STATUS 0xDA answers with the 0xF4/0x2C signature
  // in its sense, which prints FAILED. Capacity 2^32 × 512 = 2199023255552.
  script_->On(0x4D, testsupport::InvalidOpcode());
  script_->On(AtaOf(0xEC, 0), testsupport::Good(IdentifySector(true, false)));
  script_->On(AtaOf(0xB0, 0xD0),
              testsupport::Good(SmartDataSector({kAttributes[0], kAttributes[3]})));
  script_->On(AtaOf(0xB0, 0xD1), testsupport::Good(ThresholdSector({{1, 6}, {194, 0}})));
  script_->On(AtaOf(0xB0, 0xDA), testsupport::CheckConditionSense(DescriptorSense(0xF4, 0x2C)));
  EXPECT_EQ(Run(), kTitle + Row("Model", "QEMU HARDDISK") + Row("Serial number", "QM00001") +
                       Row("Firmware", "2.5+") + Row("Capacity (in Bytes)", "2199023255552") +
                       Row("SMART overall health", "FAILED") +
                       Row("Raw_Read_Error_Rate", "  1 value 100 worst 100 thresh   6 raw 0") +
                       Row("Temperature_Celsius", "194 value  64 worst   1 thresh   0 raw 36"));
  // The four reads, each once: the list let every one through.
  EXPECT_EQ(script_->CountOf(0x85), 4u);
}

TEST_F(HealthRunTest, NvmeLogOnlyAndNoScsiCommands) {
  // The NVMe SMART log is page 0x02, read for namespace 0xFFFFFFFF with 512 bytes. With NVMe
  // answered, the empty script log shows that no SCSI command was sent.
  script_->SetNvmeLog(0x02, NvmeLog());
  const std::string out = Run();
  EXPECT_EQ(out, kTitle + Row("Critical warning", "0x05") + Row("Temperature (in C)", "43") +
                     Row("Available spare (in %)", "100") +
                     Row("Available spare threshold (in %)", "10") + Row("Percentage used", "3") +
                     Row("Data units read", "16") +
                     Row("Data units written", "18446744073709551621") +
                     Row("Media and data integrity errors", "2") + Row("Error log entries", "9") +
                     Row("Unsafe shutdowns", "7") + Row("Power cycles", "0") +
                     Row("Power-on hours", "4660"));
  ASSERT_EQ(script_->NvmeLogCalls().size(), 1u);
  EXPECT_EQ(script_->NvmeLogCalls()[0].logId, 0x02);
  EXPECT_EQ(script_->NvmeLogCalls()[0].nsid, 0xFFFFFFFFu);
  EXPECT_EQ(script_->NvmeLogCalls()[0].length, 512u);
  EXPECT_TRUE(script_->Log().empty());
}

TEST_F(HealthRunTest, NvmeRefusedSaysWhy) {
  // A refused Get Log Page is printed with the error's text and an explanation.
  script_->FailNvmeLog(EACCES);
  EXPECT_EQ(Run(), kTitle + Row("NVMe health not read",
                                "Get Log Page failed: Permission denied (the controller's admin "
                                "commands are refused to this process)"));
  EXPECT_TRUE(script_->Log().empty());
}

TEST_F(HealthRunTest, NothingAnsweredSaysSo) {
  // Nothing is scripted, so every request goes unanswered and only the one summary row is printed.
  EXPECT_EQ(Run(), kTitle + Row("Reported", "Nothing: the drive answers no health command"));
}

TEST_F(HealthRunTest, OffWithoutRecordOrMetricsSendsAndPrintsNothing) {
  // With ShowHealth off, nothing is sent, although the drive would answer both LOG SENSE and the
  // NVMe log.
  ShowHealth = 0;
  script_->On(0x4D, testsupport::Good({0x00, 0, 0, 1, 0x00}));
  script_->SetNvmeLog(0x02, NvmeLog());
  EXPECT_EQ(Run(), "");
  EXPECT_TRUE(script_->Log().empty());
  EXPECT_TRUE(script_->NvmeLogCalls().empty());
}

// The pass-through refuses every ATA command but the four reads, and LOG
// SENSE that would save parameters, before any target sees them.
TEST_F(HealthRunTest, OnlyTheReadingAtaCommandsReachTheDrive) {
  // Builds a 16-byte ATA PASS-THROUGH. Byte 1 holds the protocol in bits 1-4 and EXTEND in bit 0,
  // so 0x08 is PIO data-in, 0x0A PIO data-out, 0x0C DMA and 0x06 non-data. Byte 2 holds the
  // transfer flags: 0x0E reads sectors from the device, 0x06 sends them to it, and 0x20 is
  // CK_COND. The sector count is 1.
  auto ata = [](std::uint8_t protocolByte, std::uint8_t flags, std::uint8_t feature,
                std::uint8_t mid, std::uint8_t high, std::uint8_t command) {
    std::vector<std::uint8_t> cdb(16, 0);
    cdb[0] = 0x85;
    cdb[1] = protocolByte;
    cdb[2] = flags;
    cdb[4] = feature;
    cdb[6] = 1;
    cdb[10] = mid;
    cdb[12] = high;
    cdb[14] = command;
    return cdb;
  };
  const std::vector<std::vector<std::uint8_t>> refused = {
      ata(0x08, 0x0E, 0xD4, 0x4F, 0xC2, 0xB0),           // SMART EXECUTE OFF-LINE (self-test)
      ata(0x08, 0x0E, 0xD6, 0x4F, 0xC2, 0xB0),           // SMART WRITE LOG
      ata(0x08, 0x0E, 0xD8, 0x4F, 0xC2, 0xB0),           // SMART ENABLE OPERATIONS
      ata(0x08, 0x0E, 0xD9, 0x4F, 0xC2, 0xB0),           // SMART DISABLE OPERATIONS
      ata(0x08, 0x0E, 0xD5, 0x4F, 0xC2, 0xB0),           // SMART READ LOG
      ata(0x08, 0x0E, 0xD0, 0x00, 0x00, 0xB0),           // READ DATA without the signature
      ata(0x0A, 0x06, 0xD0, 0x4F, 0xC2, 0xB0),           // PIO data-out
      ata(0x09, 0x0E, 0xD0, 0x4F, 0xC2, 0xB0),           // 48-bit (EXTEND)
      ata(0x0C, 0x0E, 0xD0, 0x4F, 0xC2, 0xB0),           // DMA
      ata(0x08, 0x06, 0xD0, 0x4F, 0xC2, 0xB0),           // data-in protocol, transfer to the device
      ata(0x06, 0x20, 0xD0, 0x4F, 0xC2, 0xB0),           // READ DATA as non-data
      ata(0x08, 0x0E, 0xDA, 0x4F, 0xC2, 0xB0),           // RETURN STATUS as data-in
      ata(0x06, 0x20, 0x00, 0x00, 0x00, 0xEC),           // IDENTIFY as non-data
      ata(0x0A, 0x06, 0x00, 0x00, 0x00, 0x30),           // WRITE SECTORS
      ata(0x06, 0x20, 0x00, 0x00, 0x00, 0xE0),           // STANDBY IMMEDIATE
      ata(0x06, 0x20, 0x03, 0x00, 0x00, 0xEF),           // SET FEATURES
      ata(0x06, 0x20, 0x00, 0x00, 0x00, 0xF4),           // SECURITY ERASE UNIT
      ata(0x06, 0x20, 0x00, 0x00, 0x00, 0x92),           // DOWNLOAD MICROCODE
      ata(0x08, 0x0E, 0x00, 0x00, 0x00, 0x2F),           // READ LOG EXT
      {0x85, 0x08, 0x0E},                                // cut short
      {0xA1, 0x08, 0x0E, 0, 0, 0, 0, 0, 0, 0xEC, 0, 0},  // ATA PASS-THROUGH(12)
      {0x4D, 0x01, 0x40, 0, 0, 0, 0, 0x10, 0, 0},        // LOG SENSE saving parameters
      {0x4C, 0x02, 0xC0, 0, 0, 0, 0, 0, 0, 0},           // LOG SELECT (resets counters)
  };
  const std::vector<std::vector<std::uint8_t>> allowed = {
      ata(0x08, 0x0E, 0x00, 0x00, 0x00, 0xEC),    ata(0x08, 0x0E, 0xD0, 0x4F, 0xC2, 0xB0),
      ata(0x08, 0x0E, 0xD1, 0x4F, 0xC2, 0xB0),    ata(0x06, 0x20, 0xDA, 0x4F, 0xC2, 0xB0),
      {0x4D, 0x00, 0x40, 0, 0, 0, 0, 0x10, 0, 0},
  };
  // Anything that reaches the script succeeds, so a 0 from send means the command got through and
  // EPERM means the pass-through stopped it.
  script_->SetDefault(testsupport::Good());
  // Copies at most 16 CDB bytes into a request with a 512-byte buffer. It returns 0 on success and
  // otherwise the thread's last error.
  auto send = [this](const std::vector<std::uint8_t>& cdb) {
    PassThruRequest request{};
    FillPassThru(request, static_cast<UCHAR>(std::min<std::size_t>(cdb.size(), 16)), 512);
    std::copy(cdb.begin(), cdb.begin() + std::min<std::size_t>(cdb.size(), 16), request.Spt.Cdb);
    DWORD returned = 0;
    SetLastError(0);
    const BOOL ok =
        DeviceIoControl(ScsiPortHandMain, IOCTL_SCSI_PASS_THROUGH, &request,
                        scsi::kRequestHeaderSize, &request, sizeof request, &returned, nullptr);
    return ok != 0 ? 0 : static_cast<int>(GetLastError());
  };
  for (const auto& cdb : refused) {
    // On failure, the opcode and the ATA command byte are printed in hex to name the CDB.
    EXPECT_EQ(send(cdb), EPERM) << std::hex << int{cdb[0]} << " "
                                << int{cdb.size() > 14 ? cdb[14] : 0};
  }
  // No refused command reached the script, and each allowed one reached it exactly once.
  EXPECT_TRUE(script_->Log().empty());
  for (const auto& cdb : allowed) EXPECT_EQ(send(cdb), 0);
  EXPECT_EQ(script_->Log().size(), allowed.size());
}

}  // namespace
}  // namespace reports
