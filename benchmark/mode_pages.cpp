// The mode page report: eleven pages, one MODE SENSE each, every page printed
// from its table of report lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin.h"
#include "report_fields.h"
#include "run_record.h"
#include "run_state.h"

namespace {

// Both the buffer size and the allocation length written into byte 4 of the command.
constexpr ULONG kModeSenseLength = 192;
// The length SendPassThru is given: the request record in front of the 192 data bytes.
constexpr DWORD kModeSenseOutLength = scsi::kRequestRecordSize + kModeSenseLength;
// The page follows the 4-byte header and the block descriptors, whose length
// is header byte 3; a page needs its code and length bytes.
constexpr std::size_t kHeaderSize = 4;
// The page starts at 4 plus this byte's value: with 8 here the page code sits at byte 12.
constexpr std::size_t kBlockDescriptorLengthByte = 3;
// ModePageBytes requires these two bytes inside the reply before it returns a page.
constexpr std::size_t kPageHeaderSize = 2;
// The room a page has at most: a reply without block descriptors.
constexpr std::size_t kPageSpace = kModeSenseLength - kHeaderSize;

// How a report line takes its value from the page.
enum class Field : std::uint8_t {
  Flag,            // bit `arg` of the byte: "Yes" or "No"
  Byte,            // one byte
  Word,            // two bytes
  Triple,          // three bytes
  Dword,           // four bytes
  HexPair,         // two single bytes, the more significant first
  Masked,          // the byte AND `arg`
  Shifted,         // the byte shifted right by `arg`
  BurstSize,       // two bytes counting 512-byte units; 0 prints the `zero` line
  TimeLimit,       // two bytes; 0 prints the `zero` line
  WordText,        // two bytes looked up in `texts`
  HighNibbleText,  // bits 7-4 of the byte looked up in `texts`
};

// One code and its text; every text here ends in a line break because AppendLine adds none after
// it.
struct TextEntry {
  unsigned value;
  const char* text;
};

// Entries are searched in order and the first equal value wins; otherwise is printed for any value
// none of them lists.
struct TextTable {
  std::span<const TextEntry> entries;
  const char* otherwise;
};

// One report line and one record field. The builders below fill only the members their kind uses,
// so zero and texts stay null for the other kinds, which TablesAreSound requires.
struct Line {
  const char* key;     // the record's name of the value: snake_case, unique in its page
  const char* format;  // the label alone for the looked-up kinds
  Field field;
  // Offset within the page, counted from the page code at 0, so 1 is the page length byte.
  std::uint8_t byte;
  // The bit for Flag, the mask for Masked, the shift for Shifted; left 0 for the other kinds.
  std::uint8_t arg = 0;
  const char* zero = nullptr;
  const TextTable* texts = nullptr;
};

constexpr Line Flag(const char* key, const char* format, std::uint8_t byte, std::uint8_t bit) {
  return {key, format, Field::Flag, byte, bit};
}
constexpr Line Byte(const char* key, const char* format, std::uint8_t byte) {
  return {key, format, Field::Byte, byte};
}
constexpr Line Word(const char* key, const char* format, std::uint8_t byte) {
  return {key, format, Field::Word, byte};
}
constexpr Line Triple(const char* key, const char* format, std::uint8_t byte) {
  return {key, format, Field::Triple, byte};
}
constexpr Line Dword(const char* key, const char* format, std::uint8_t byte) {
  return {key, format, Field::Dword, byte};
}
constexpr Line HexPair(const char* key, const char* format, std::uint8_t byte) {
  return {key, format, Field::HexPair, byte};
}
constexpr Line Masked(const char* key, const char* format, std::uint8_t byte, std::uint8_t mask) {
  return {key, format, Field::Masked, byte, mask};
}
constexpr Line Shifted(const char* key, const char* format, std::uint8_t byte, std::uint8_t shift) {
  return {key, format, Field::Shifted, byte, shift};
}
constexpr Line BurstSize(const char* key, const char* format, std::uint8_t byte, const char* zero) {
  return {key, format, Field::BurstSize, byte, 0, zero};
}
constexpr Line TimeLimit(const char* key, const char* format, std::uint8_t byte, const char* zero) {
  return {key, format, Field::TimeLimit, byte, 0, zero};
}
// The label has no conversion: AppendLine appends the looked-up text after it.
constexpr Line WordText(const char* key, const char* label, std::uint8_t byte,
                        const TextTable& texts) {
  return {key, label, Field::WordText, byte, 0, nullptr, &texts};
}
constexpr Line HighNibbleText(const char* key, const char* label, std::uint8_t byte,
                              const TextTable& texts) {
  return {key, label, Field::HighNibbleText, byte, 0, nullptr, &texts};
}

// ---- text tables ----

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr TextEntry kTransferRateEntries[] = {
    {250, "0.25\n"}, {300, "0.3\n"}, {500, "0.5\n"}, {1000, "1\n"}, {2000, "2\n"}, {5000, "5\n"},
};
// Codes count kbit/s and print as Mbit/s, so 500 prints "0.5" and 400 prints the fallback.
constexpr TextTable kTransferRates{kTransferRateEntries, "Undefined\n"};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr TextEntry kInterfaceEntries[] = {
    {0, "Small computer system interface  X3.131-1986\n"},
    {1, "Storage module interface  X3.91M-1990\n"},
    {2, "Enchanced small device interface  X3.170A-1991\n"},
    {3, "Intellegent peripheral interface-2  X3.130-1986 X3.T9.3/87-002\n"},
    {4, "Intellegent peripheral inteface-3  X3.132-1987 X3.147-1988\n"},
};
constexpr TextTable kInterfaces{kInterfaceEntries, "Undefuned\n"};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr TextEntry kQueueModifierEntries[] = {
    {0, "Restricted reodering\n"},
    {1, "Unrestricted reodering\n"},
};
constexpr TextTable kQueueModifiers{kQueueModifierEntries, "Undefined\n"};

// ---- the pages ----

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr Line kReadWriteRecovery[] = {
    Byte("page_length_bytes", "       Valid data in page (in Bytes): %d\n", 1),
    Flag("auto_write_reallocation", "     Auto write reallocation enabled: %s\n", 2, 7),
    Flag("auto_read_reallocation", "      Auto read reallocation enabled: %s\n", 2, 6),
    Flag("unrecovered_block_transferred", "       Unrecovered block transferred: %s\n", 2, 5),
    Flag("continuous_read", "           Continuous read performed: %s\n", 2, 4),
    Flag("early_recovery", "              Early recovery enabled: %s\n", 2, 3),
    Flag("recovered_errors_reported", "           Recovered errors reported: %s\n", 2, 2),
    Flag("transfer_on_error_disabled", "          Transfer on error disabled: %s\n", 2, 1),
    Flag("correction_codes_disabled", "           Correction codes disabled: %s\n", 2, 0),
    Byte("read_retry_count", "                    Read retry count: %d\n", 3),
    Byte("correction_span", "                     Correction span: %d\n", 4),
    Byte("head_offset_count", "                   Head offset count: %d\n", 5),
    Byte("data_strobe_offset_count", "            Data strobe offset count: %d\n", 6),
    Byte("write_retry_count", "                   Write retry count: %d\n", 8),
    HexPair("recovery_time_limit_ms", "                 Recovery time limit: 0x%02X%02X\n", 10),
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr Line kDisconnectReconnect[] = {
    Byte("page_length_bytes", "       Valid data in page (in Bytes): %d\n", 1),
    Byte("buffer_full_ratio", "                   Buffer full ratio: 0x%02X\n", 2),
    Byte("buffer_empty_ratio", "                  Buffer empty ratio: 0x%02X\n", 3),
    HexPair("bus_inactivity_limit_100us", "    Bus inactivity limit (in 100 us): 0x%02X%02X\n", 4),
    HexPair("disconnect_time_limit_100us", "   Disconnect time limit (in 100 us): 0x%02X%02X\n", 6),
    HexPair("connect_time_limit_100us", "      Connect time limit (in 100 us): 0x%02X%02X\n", 8),
    BurstSize("maximum_burst_size_bytes", "       Maximum burst size (in Bytes): %d\n", 10,
              "                  Maximum burst size: Unlimited\n"),
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr Line kFormatDevice[] = {
    Byte("page_length_bytes", "       Valid data in page (in Bytes): %d\n", 1),
    Word("tracks_per_zone", "                     Tracks per zone: %d\n", 2),
    Word("alternate_sectors_per_zone", "          Alternate sectors per zone: %d\n", 4),
    Word("alternate_tracks_per_zone", "           Alternate tracks per zone: %d\n", 6),
    Word("alternate_tracks_per_logical_unit", "   Alternate tracks per logical unit: %d\n", 8),
    Word("sectors_per_track", "         Sectors per track (average): %d\n", 10),
    Word("bytes_per_physical_sector", "      Data Bytes per physical sector: %d\n", 12),
    Word("interleave", "                          Interleave: %d\n", 14),
    Word("track_skew_factor", "                   Track skew factor: %d\n", 16),
    Word("cylinder_skew_factor", "                Cylinder skew factor: %d\n", 18),
    Flag("soft_sector_format", "         Supports soft sector format: %s\n", 20, 7),
    Flag("hard_sector_format", "         Supports hard sector format: %s\n", 20, 6),
    Flag("removable_media", "            Supports removable media: %s\n", 20, 5),
    Flag("surface_prior_allocation", "            Surface prior allocation: %s\n", 20, 4),
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr Line kRigidGeometry[] = {
    Byte("page_length_bytes", "       Valid data in page (in Bytes): %d\n", 1),
    Triple("cylinders", "                           Cylinders: %d\n", 2),
    Byte("heads", "                               Heads: %d\n", 5),
    Triple("write_precompensation_cylinder", "     Starting cylinder-start precomp: %d\n", 6),
    Triple("reduced_write_current_cylinder", "     Starting cylinder-reduced write: %d\n", 9),
    Word("drive_step_rate", "                     Drive step rate: %d\n", 12),
    Triple("landing_zone_cylinder", "               Landing zone cylinder: %d\n", 14),
    Word("rotation_rate_rpm", "       Medium rotation rate (in RPM): %d\n", 20),
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr Line kFlexibleDisk[] = {
    Byte("page_length_bytes", "      Valid data in page (in Bytes): %d\n", 1),
    WordText("transfer_rate_kbits", "       Transfer rate (in Mbits/sec): ", 2, kTransferRates),
    Byte("heads", "                              Heads: %d\n", 4),
    Byte("sectors_per_track", "                  Sectors per track: %d\n", 5),
    Word("sector_size_bytes", "             Sector size (in Bytes): %d\n", 6),
    Word("cylinders", "                          Cylinders: %d\n", 8),
    Word("write_precompensation_cylinder", "     Starting cylinder-write precomp: %d\n", 10),
    Word("reduced_write_current_cylinder", "     Starting cylinder-reduced write: %d\n", 12),
    Word("drive_step_rate", "                     Drive step rate: %d\n", 14),
    Byte("drive_step_pulse_width", "              Drive step pulse width: %d\n", 16),
    Word("head_settle_delay", "                   Head settle deley: %d\n", 17),
    Byte("motor_on_delay", "                      Motor ON delay: %d\n", 19),
    Byte("motor_off_delay", "                     Motor OFF delay: %d\n", 20),
    Flag("device_ready", "                        Device ready: %s\n", 21, 7),
    Flag("sectors_one_based", "               Sectors are one-based: %s\n", 21, 6),
    Masked("step_pulses_per_cylinder", "             Step pulse per cylinder: %d\n", 22, 0x0F),
    Byte("write_compensation", "                  Write compensation: %d\n", 23),
    Byte("head_load_delay", "                     Head load delay: %d\n", 24),
    Byte("head_unload_delay", "                   Head unload delay: %d\n", 25),
    Word("rotation_rate_rpm", "       Medium rotation rate (in RPM): %d\n", 28),
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr Line kVerifyRecovery[] = {
    Byte("page_length_bytes", "          Valid data size (in Bytes): %d\n", 1),
    Flag("early_recovery", "            Early recovering enabled: %s\n", 2, 3),
    Flag("recovered_errors_reported", "           Recovered errors reported: %s\n", 2, 2),
    Flag("transfer_terminated_on_error", "        Transfer terminated on error: %s\n", 2, 1),
    Flag("correction_codes_disabled", "     Error correction codes disabled: %s\n", 2, 0),
    Byte("verify_retry_count", "                  Verify retry count: %d\n", 3),
    Byte("verify_correction_span", "              Verify correction span: %d\n", 4),
    TimeLimit("verify_recovery_time_limit_ms", "  Verify recovery time limit (in ms): 0x%X\n", 10,
              "          Verify recovery time limit: Unlimited\n"),
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr Line kCaching[] = {
    Byte("page_length_bytes", "          Valid data size (in Bytes): %d\n", 1),
    Flag("write_cache_enabled", "                 Write-cache enabled: %s\n", 2, 2),
    Flag("multiplication_factor", "       Multiplication factor enabled: %s\n", 2, 1),
    Flag("read_cache_disabled", "                 Read-cache disabled: %s\n", 2, 0),
    Shifted("demand_read_retention_priority", "      Demand read retention priority: %d\n", 3, 4),
    Masked("write_retention_priority", "     Demand write retention priority: %d\n", 3, 0x0F),
    Word("disable_prefetch_transfer_length", "Disable prefetch transfer (in Bytes): 0x%04X\n", 4),
    Word("minimum_prefetch", "         Minimum prefetch (in Bytes): 0x%04X\n", 6),
    Word("maximum_prefetch", "         Maximum prefetch (in Bytes): 0x%04X\n", 8),
    Word("maximum_prefetch_ceiling", " Maximum prefetch ceiling (in Bytes): 0x%04X\n", 10),
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr Line kPeripheral[] = {
    Byte("page_length_bytes", "          Valid data size (in Bytes): %d\n", 1),
    WordText("interface_identifier", "                Interface identifier: ", 2, kInterfaces),
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr Line kControl[] = {
    Byte("page_length_bytes", "          Valid data size (in Bytes): %d\n", 1),
    Flag("report_log_exception", "                Report log exception: %s\n", 2, 0),
    HighNibbleText("queue_algorithm_modifier", "            Queue algorithm modifier: ", 3,
                   kQueueModifiers),
    Flag("queue_error_management", "               Queue error managment: %s\n", 3, 1),
    Flag("queuing_disabled", "                    Disabled queuing: %s\n", 3, 0),
    Flag("extended_contingent_allegiance", "         Enabled extended contingent: %s\n", 4, 7),
    Flag("ready_aen_permission", "                Ready AEN permission: %s\n", 4, 2),
    Flag("unit_attention_aen_permission", "       Unit attantion AEN permission: %s\n", 4, 1),
    Flag("error_aen_permission", "                Error AEN permission: %s\n", 4, 0),
    Word("ready_aen_holdoff_period_ms", "    Ready AEN holdoff perion (in ms): %d\n", 6),
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr Line kMediumTypes[] = {
    Byte("page_length_bytes", "          Valid data size (in Bytes): %d\n", 1),
    Byte("medium_type_one", "           Medium type one supported: %d\n", 4),
    Byte("medium_type_two", "           Medium type two supported: %d\n", 5),
    Byte("medium_type_three", "         Medium type three supported: %d\n", 6),
    Byte("medium_type_four", "          Medium type four supported: %d\n", 7),
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr Line kNotchPartition[] = {
    Byte("page_length_bytes", "          Valid data size (in Bytes): %d\n", 1),
    Flag("notched_drive", "                       Notched drive: %s\n", 2, 7),
    Flag("logical_notch", "                       Logical notch: %s\n", 2, 6),
    Word("maximum_notches", "             Maximum number of notch: %d\n", 4),
    Word("active_notch", "                        Active notch: %d\n", 6),
    Dword("starting_boundary", "                   Starting boundary: 0x%08X\n", 8),
    Dword("ending_boundary", "                     Ending boundary: 0x%08X\n", 12),
};

// One MODE SENSE request and its report block; code goes into byte 2 of the command and into the
// record.
struct Page {
  UCHAR code;
  const char* title;
  std::span<const Line> lines;
  bool lengthLineAlways = false;  // the valid-data line also for a page length of 0
  bool silentFailure = false;     // no diagnostics, whatever DebugOutput says
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr Page kPages[] = {
    {0x01, "\n\n                  Read/Write error recovery page (0x01)\n\n", kReadWriteRecovery,
     true},
    {0x02, "\n\n                  Disconnect/Reconnect page (0x02)\n\n", kDisconnectReconnect},
    {0x03, "\n\n                       Format device page (0x03)\n\n", kFormatDevice},
    {0x04, "\n\n                       Rigid geometry page (0x04)\n\n", kRigidGeometry},
    {0x05, "\n\n                           Flexibile page (0x05)\n\n", kFlexibleDisk},
    {0x07, "\n\n                          Verify error page (0x07)\n\n", kVerifyRecovery},
    {0x08, "\n\n                             Caching page (0x08)\n\n", kCaching},
    {0x09, "\n\n                         Peripheral page (0x09)\n\n", kPeripheral, false, true},
    {0x0A, "\n\n                            Control page (0x0A)\n\n", kControl},
    {0x0B, "\n\n                       Medium types page (0x0B)\n\n", kMediumTypes},
    {0x0C, "\n\n                  Notch and partition page (0x0C)\n\n", kNotchPartition},
};

// ---- checks of the tables, at compile time ----

constexpr std::size_t FieldWidth(Field field) {
  // The bytes a kind reads at its offset, for the bound check in TablesAreSound; Flag, Byte,
  // Masked, Shifted and HighNibbleText read one byte.
  switch (field) {
    case Field::Word:
    case Field::HexPair:
    case Field::BurstSize:
    case Field::TimeLimit:
    case Field::WordText: return 2;
    case Field::Triple: return 3;
    case Field::Dword: return 4;
    default: return 1;
  }
}

// The conversions a line's kind hands to its format: 's' a flag text, 'n' one
// number (%d or %X), 'p' two numbers (%X each), nothing for the looked-up kinds.
constexpr const char* Conversions(Field field) {
  // For HexPair each of the two conversions must be exactly %X; for 'n' either %d or %X passes.
  switch (field) {
    case Field::Flag: return "s";
    case Field::HexPair: return "XX";
    case Field::WordText:
    case Field::HighNibbleText: return "";
    default: return "n";
  }
}

// Walks the format, skips %% and any zero flag and width digits, and matches each conversion
// letter against the next wanted one; the count must match too. For "0x%02X%02X" with HexPair,
// both %02X match 'X' in turn and wanted[2] is the terminator, so it passes.
constexpr bool FormatFits(const Line& line) {
  const char* wanted = Conversions(line.field);
  std::size_t found = 0;
  for (const char* p = line.format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p == '0' || (*p >= '1' && *p <= '9')) ++p;
    char want = wanted[found];
    if (want == '\0') return false;
    bool ok = want == 'n' ? (*p == 'd' || *p == 'X') : *p == want;
    if (!ok) return false;
    ++found;
  }
  return wanted[found] == '\0';
}

// Every line's key well-formed and none twice in its page.
constexpr bool KeysAreSound(std::span<const Line> lines) {
  // A fixed array of 32 views because the check runs at compile time; a page with more lines fails
  // it, and the longest page here has 20.
  std::string_view keys[32] = {};
  if (lines.size() > std::size(keys)) return false;
  for (std::size_t i = 0; i < lines.size(); ++i) keys[i] = lines[i].key;
  return SoundKeys(std::span<const std::string_view>(keys, lines.size()));
}

constexpr bool TablesAreSound() {
  for (const Page& page : kPages) {
    // PrintedLines takes the first line as the valid-data line when the page length is 0, so that
    // line must read byte 1.
    if (page.lines.empty() || page.lines[0].byte != 1) return false;  // valid-data line first
    if (!KeysAreSound(page.lines)) return false;
    for (const Line& line : page.lines) {
      // Every field must end within the 188 bytes a page can have: the last notch line ends at 12
      // + 4 = 16, the last flexible disk line at 28 + 2 = 30.
      if (line.byte + FieldWidth(line.field) > kPageSpace) return false;
      if (!FormatFits(line)) return false;
      bool needsZero = line.field == Field::BurstSize || line.field == Field::TimeLimit;
      // A zero line exists exactly for the kinds that print it, so AppendLine never appends a
      // null.
      if (needsZero != (line.zero != nullptr)) return false;
      bool needsTexts = line.field == Field::WordText || line.field == Field::HighNibbleText;
      // Texts exist exactly for the looked-up kinds, so Lookup and LookedUp can dereference them.
      if (needsTexts != (line.texts != nullptr)) return false;
      // A flag's bit must lie within its one byte, 0 to 7.
      if (line.field == Field::Flag && line.arg > 7) return false;
    }
  }
  return true;
}
// A table that breaks any of these rules stops the build instead of misprinting at run time.
static_assert(TablesAreSound());

// ---- printing ----

const char* Lookup(const TextTable& table, unsigned value) {
  // Linear search; the tables have at most six entries.
  for (const TextEntry& entry : table.entries) {
    if (entry.value == value) return entry.text;
  }
  return table.otherwise;
}

// A line's value, decoded from the page. Bytes past the end of the reply
// read as 0. A flag is 0 or 1, a pair of bytes one number, a burst size in
// bytes, a looked-up value its code.
unsigned Decode(const Line& line, std::span<const std::uint8_t> page) {
  // Reads width bytes big-endian from the page, more significant byte first.
  auto field = [&](std::size_t offset, std::size_t width) {
    return static_cast<unsigned>(scsi::GetBeField(page, offset, width));
  };
  // Read up front for the one-byte kinds: with 0x53 here, Shifted by 4 gives 5, Masked with 0x0F
  // gives 3, and Flag bit 6 gives 1.
  const unsigned byte = field(line.byte, 1);
  switch (line.field) {
    case Field::Flag: return (byte >> line.arg) & 1;
    case Field::Byte: return byte;
    case Field::Word:
    case Field::HexPair:
    case Field::TimeLimit:
    case Field::WordText: return field(line.byte, 2);
    case Field::Triple: return field(line.byte, 3);
    case Field::Dword: return field(line.byte, 4);
    case Field::Masked: return byte & line.arg;
    case Field::Shifted: return byte >> line.arg;
    // Converted to bytes here, so 0x0010 units become 16 * 512 = 8192.
    case Field::BurstSize: return field(line.byte, 2) * 512;
    case Field::HighNibbleText: return byte >> 4;
  }
  // Reached only for a value outside the enumerators.
  return 0;
}

// The text a looked-up value prints as, without its line end.
std::string LookedUp(const Line& line, unsigned value) {
  // The record keeps the text without its line end; the report prints it with it.
  std::string text = Lookup(*line.texts, value);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Prints a decoded value through the line's verbatim format.
void AppendLine(std::string& out, const Line& line, unsigned value) {
  switch (line.field) {
    case Field::Flag: AppendFormat(out, line.format, value ? "Yes" : "No"); break;
    // Splits the two-byte value back into its bytes: 0x1234 prints as 0x12 then 0x34, that is
    // "0x1234".
    case Field::HexPair: AppendFormat(out, line.format, value >> 8, value & 0xFF); break;
    case Field::BurstSize:
    case Field::TimeLimit:
      // A burst size is 0 only when the raw count is 0, since it is that count times 512.
      if (value == 0) {
        // The zero line is appended as it stands, not passed through a format, so FormatFits does
        // not check it.
        out += line.zero;
      } else {
        AppendFormat(out, line.format, value);
      }
      break;
    case Field::WordText:
    case Field::HighNibbleText:
      // The label, then the looked-up text, which brings its own line break.
      out += line.format;
      out += Lookup(*line.texts, value);
      break;
    default: AppendFormat(out, line.format, value); break;
  }
}

// The same value as the record keeps it.
DecodedField Recorded(const Line& line, unsigned value) {
  DecodedField field;
  field.key = line.key;
  // Every kind records its decoded number; the looked-up kinds also record their text, a flag its
  // 0 or 1.
  field.number = value;
  switch (line.field) {
    case Field::Flag: field.kind = DecodedField::Kind::Flag; break;
    case Field::WordText:
    case Field::HighNibbleText:
      field.kind = DecodedField::Kind::Code;
      field.text = LookedUp(line, value);
      break;
    default: field.kind = DecodedField::Kind::Number; break;
  }
  return field;
}

// The lines a page prints: the valid-data line alone (where the page has it
// always) when the page length is 0, every line otherwise.
std::span<const Line> PrintedLines(const Page& page, std::span<const std::uint8_t> bytes) {
  // A page length byte of 0 gives only the valid-data line for page 0x01 and no lines for the
  // other pages, so their report is the title alone.
  if (scsi::GetBeField(bytes, 1, 1) == 0) return page.lines.first(page.lengthLineAlways ? 1 : 0);
  return page.lines;
}

// Returns null for any code not in kPages, such as 0x06.
const Page* FindPage(std::uint8_t code) {
  for (const Page& page : kPages) {
    if (page.code == code) return &page;
  }
  return nullptr;
}

void ShowModePage(const Page& page) {
  // Builds the MODE SENSE(6) request in the shared ScsiPassThru buffer, which ShowModePage then
  // reads the reply from.
  FillPassThru(ScsiPassThru, 6, kModeSenseLength);
  ScsiPassThru.Spt.Cdb[0] = scsi::kModeSense6;
  ScsiPassThru.Spt.Cdb[2] = page.code;
  ScsiPassThru.Spt.Cdb[4] = kModeSenseLength;
  SendPassThru(ScsiPassThru, kModeSenseOutLength);
  // A failed request prints diagnostics only with DebugOutput on, and never for page 0x09; either
  // way the page is left out of report and record.
  if (!RequestSucceeded(ScsiPassThru.Spt, ScsiResultMain)) {
    if (DebugOutput && !page.silentFailure) {
      PrintStatusResults(ScsiResultMain, ReturnedMain, &ScsiPassThru, LengthMain);
    }
    return;
  }
  // The reply is the whole buffer plus the byte count the request reported, which Received clamps
  // to the buffer.
  const DeviceReply reply{std::span<const std::uint8_t>(ScsiPassThru.DataArea, kModeSenseLength),
                          ScsiPassThru.Spt.DataTransferLength};
  const std::string fault = ModePageFault(page.code, reply);
  // A page the reply does not hold is reported only with DebugOutput on; otherwise it is skipped
  // silently.
  if (!fault.empty()) {
    if (DebugOutput) std::fputs(fault.c_str(), stdout);
    return;
  }
  // The report and the record read the same reply through the same lines, so they list the same
  // values.
  std::fputs(ModePageReport(page.code, reply).c_str(), stdout);
  RecordModePage(page.code, ModePageHeading(page.code), ModePageFields(page.code, reply));
}

// The bytes the drive sent: the count it reported, within the buffer.
std::span<const std::uint8_t> Received(DeviceReply reply) {
  // A reported count of 200 against the 192-byte buffer gives 192 bytes; a count of 10 gives 10.
  return reply.bytes.first(std::min<std::size_t>(reply.bytes.size(), reply.received));
}

std::size_t PageOffset(std::span<const std::uint8_t> received) {
  // A reply shorter than four bytes reads the descriptor length as 0, giving offset 4.
  return kHeaderSize + scsi::GetBeField(received, kBlockDescriptorLengthByte, 1);
}

}  // namespace

// The page plus whatever follows it in the reply; the lines read within it, not only within the
// page length.
std::span<const std::uint8_t> ModePageBytes(DeviceReply reply) {
  const std::span<const std::uint8_t> received = Received(reply);
  const std::size_t offset = PageOffset(received);
  // Empty when the page's code and length bytes are not both received: with 12 bytes received and
  // a descriptor length of 8 the offset is 12, and 12 + 2 > 12.
  if (offset + kPageHeaderSize > received.size()) return {};
  return received.subspan(offset);
}

std::string ModePageFault(std::uint8_t pageCode, DeviceReply reply) {
  // No text when the page is present; otherwise one line giving the offset and the received size,
  // with a blank line before it.
  if (!ModePageBytes(reply).empty()) return {};
  const std::span<const std::uint8_t> received = Received(reply);
  std::string out;
  AppendFormat(out,
               "\nMode page 0x%02X left out: its header puts the page at byte %zu of a reply of "
               "%zu bytes\n",
               pageCode, PageOffset(received), received.size());
  return out;
}

std::string ModePageReport(std::uint8_t pageCode, DeviceReply reply) {
  const Page* page = FindPage(pageCode);
  // Empty for a code not in kPages or a reply without the page, so the caller prints nothing.
  if (page == nullptr) return {};
  const std::span<const std::uint8_t> bytes = ModePageBytes(reply);
  if (bytes.empty()) return {};
  std::string out = page->title;
  // Title first, then each printed line decoded from the page bytes.
  for (const Line& line : PrintedLines(*page, bytes)) AppendLine(out, line, Decode(line, bytes));
  return out;
}

std::vector<DecodedField> ModePageFields(std::uint8_t pageCode, DeviceReply reply) {
  std::vector<DecodedField> fields;
  const Page* page = FindPage(pageCode);
  const std::span<const std::uint8_t> bytes = ModePageBytes(reply);
  // Empty under the same conditions that make ModePageReport empty.
  if (page == nullptr || bytes.empty()) return fields;
  for (const Line& line : PrintedLines(*page, bytes)) {
    fields.push_back(Recorded(line, Decode(line, bytes)));
  }
  return fields;
}

std::string ModePageHeading(std::uint8_t pageCode) {
  const Page* page = FindPage(pageCode);
  if (page == nullptr) return {};
  std::string_view title = page->title;
  // Strips spaces and line breaks at both ends: "\n\n    Caching page (0x08)\n\n" gives "Caching
  // page (0x08)".
  const auto begin = title.find_first_not_of(" \n");
  const auto end = title.find_last_not_of(" \n");
  return begin == std::string_view::npos ? std::string()
                                         : std::string(title.substr(begin, end - begin + 1));
}

void ShowModePages() {
  // One request per table entry in table order; a page that fails is left out and the next is
  // still asked for.
  for (const Page& page : kPages) ShowModePage(page);
}
