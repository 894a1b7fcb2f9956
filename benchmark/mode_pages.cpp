// The mode page report: eleven pages, one MODE SENSE each, every page printed
// from its table of report lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "kelvarin.h"
#include "run_record.h"
#include "run_state.h"

namespace {

constexpr ULONG kModeSenseLength = 192;
constexpr DWORD kModeSenseOutLength = scsi::kRequestRecordSize + kModeSenseLength;
// The page follows the 4-byte header and the block descriptors, whose length
// is header byte 3; a page needs its code and length bytes.
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kBlockDescriptorLengthByte = 3;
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

struct TextEntry {
  unsigned value;
  const char* text;
};

struct TextTable {
  std::span<const TextEntry> entries;
  const char* otherwise;
};

struct Line {
  const char* format;  // the label alone for the looked-up kinds
  Field field;
  std::uint8_t byte;
  std::uint8_t arg = 0;
  const char* zero = nullptr;
  const TextTable* texts = nullptr;
};

constexpr Line Flag(const char* format, std::uint8_t byte, std::uint8_t bit) {
  return {format, Field::Flag, byte, bit};
}
constexpr Line Byte(const char* format, std::uint8_t byte) { return {format, Field::Byte, byte}; }
constexpr Line Word(const char* format, std::uint8_t byte) { return {format, Field::Word, byte}; }
constexpr Line Triple(const char* format, std::uint8_t byte) {
  return {format, Field::Triple, byte};
}
constexpr Line Dword(const char* format, std::uint8_t byte) { return {format, Field::Dword, byte}; }
constexpr Line HexPair(const char* format, std::uint8_t byte) {
  return {format, Field::HexPair, byte};
}
constexpr Line Masked(const char* format, std::uint8_t byte, std::uint8_t mask) {
  return {format, Field::Masked, byte, mask};
}
constexpr Line Shifted(const char* format, std::uint8_t byte, std::uint8_t shift) {
  return {format, Field::Shifted, byte, shift};
}
constexpr Line BurstSize(const char* format, std::uint8_t byte, const char* zero) {
  return {format, Field::BurstSize, byte, 0, zero};
}
constexpr Line TimeLimit(const char* format, std::uint8_t byte, const char* zero) {
  return {format, Field::TimeLimit, byte, 0, zero};
}
constexpr Line WordText(const char* label, std::uint8_t byte, const TextTable& texts) {
  return {label, Field::WordText, byte, 0, nullptr, &texts};
}
constexpr Line HighNibbleText(const char* label, std::uint8_t byte, const TextTable& texts) {
  return {label, Field::HighNibbleText, byte, 0, nullptr, &texts};
}

// ---- text tables ----

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr TextEntry kTransferRateEntries[] = {
    {250, "0.25\n"}, {300, "0.3\n"}, {500, "0.5\n"}, {1000, "1\n"}, {2000, "2\n"}, {5000, "5\n"},
};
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
    Byte("       Valid data in page (in Bytes): %d\n", 1),
    Flag("     Auto write reallocation enabled: %s\n", 2, 7),
    Flag("      Auto read reallocation enabled: %s\n", 2, 6),
    Flag("       Unrecovered block transferred: %s\n", 2, 5),
    Flag("           Continuous read performed: %s\n", 2, 4),
    Flag("              Early recovery enabled: %s\n", 2, 3),
    Flag("           Recovered errors reported: %s\n", 2, 2),
    Flag("          Transfer on error disabled: %s\n", 2, 1),
    Flag("           Correction codes disabled: %s\n", 2, 0),
    Byte("                    Read retry count: %d\n", 3),
    Byte("                     Correction span: %d\n", 4),
    Byte("                   Head offset count: %d\n", 5),
    Byte("            Data strobe offset count: %d\n", 6),
    Byte("                   Write retry count: %d\n", 8),
    HexPair("                 Recovery time limit: 0x%02X%02X\n", 10),
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr Line kDisconnectReconnect[] = {
    Byte("       Valid data in page (in Bytes): %d\n", 1),
    Byte("                   Buffer full ratio: 0x%02X\n", 2),
    Byte("                  Buffer empty ratio: 0x%02X\n", 3),
    HexPair("    Bus inactivity limit (in 100 us): 0x%02X%02X\n", 4),
    HexPair("   Disconnect time limit (in 100 us): 0x%02X%02X\n", 6),
    HexPair("      Connect time limit (in 100 us): 0x%02X%02X\n", 8),
    BurstSize("       Maximum burst size (in Bytes): %d\n", 10,
              "                  Maximum burst size: Unlimited\n"),
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr Line kFormatDevice[] = {
    Byte("       Valid data in page (in Bytes): %d\n", 1),
    Word("                     Tracks per zone: %d\n", 2),
    Word("          Alternate sectors per zone: %d\n", 4),
    Word("           Alternate tracks per zone: %d\n", 6),
    Word("   Alternate tracks per logical unit: %d\n", 8),
    Word("         Sectors per track (average): %d\n", 10),
    Word("      Data Bytes per physical sector: %d\n", 12),
    Word("                          Interleave: %d\n", 14),
    Word("                   Track skew factor: %d\n", 16),
    Word("                Cylinder skew factor: %d\n", 18),
    Flag("         Supports soft sector format: %s\n", 20, 7),
    Flag("         Supports hard sector format: %s\n", 20, 6),
    Flag("            Supports removable media: %s\n", 20, 5),
    Flag("            Surface prior allocation: %s\n", 20, 4),
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr Line kRigidGeometry[] = {
    Byte("       Valid data in page (in Bytes): %d\n", 1),
    Triple("                           Cylinders: %d\n", 2),
    Byte("                               Heads: %d\n", 5),
    Triple("     Starting cylinder-start precomp: %d\n", 6),
    Triple("     Starting cylinder-reduced write: %d\n", 9),
    Word("                     Drive step rate: %d\n", 12),
    Triple("               Landing zone cylinder: %d\n", 14),
    Word("       Medium rotation rate (in RPM): %d\n", 20),
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr Line kFlexibleDisk[] = {
    Byte("      Valid data in page (in Bytes): %d\n", 1),
    WordText("       Transfer rate (in Mbits/sec): ", 2, kTransferRates),
    Byte("                              Heads: %d\n", 4),
    Byte("                  Sectors per track: %d\n", 5),
    Word("             Sector size (in Bytes): %d\n", 6),
    Word("                          Cylinders: %d\n", 8),
    Word("     Starting cylinder-write precomp: %d\n", 10),
    Word("     Starting cylinder-reduced write: %d\n", 12),
    Word("                     Drive step rate: %d\n", 14),
    Byte("              Drive step pulse width: %d\n", 16),
    Word("                   Head settle deley: %d\n", 17),
    Byte("                      Motor ON delay: %d\n", 19),
    Byte("                     Motor OFF delay: %d\n", 20),
    Flag("                        Device ready: %s\n", 21, 7),
    Flag("               Sectors are one-based: %s\n", 21, 6),
    Masked("             Step pulse per cylinder: %d\n", 22, 0x0F),
    Byte("                  Write compensation: %d\n", 23),
    Byte("                     Head load delay: %d\n", 24),
    Byte("                   Head unload delay: %d\n", 25),
    Word("       Medium rotation rate (in RPM): %d\n", 28),
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr Line kVerifyRecovery[] = {
    Byte("          Valid data size (in Bytes): %d\n", 1),
    Flag("            Early recovering enabled: %s\n", 2, 3),
    Flag("           Recovered errors reported: %s\n", 2, 2),
    Flag("        Transfer terminated on error: %s\n", 2, 1),
    Flag("     Error correction codes disabled: %s\n", 2, 0),
    Byte("                  Verify retry count: %d\n", 3),
    Byte("              Verify correction span: %d\n", 4),
    TimeLimit("  Verify recovery time limit (in ms): 0x%X\n", 10,
              "          Verify recovery time limit: Unlimited\n"),
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr Line kCaching[] = {
    Byte("          Valid data size (in Bytes): %d\n", 1),
    Flag("                 Write-cache enabled: %s\n", 2, 2),
    Flag("       Multiplication factor enabled: %s\n", 2, 1),
    Flag("                 Read-cache disabled: %s\n", 2, 0),
    Shifted("      Demand read retention priority: %d\n", 3, 4),
    Masked("     Demand write retention priority: %d\n", 3, 0x0F),
    Word("Disable prefetch transfer (in Bytes): 0x%04X\n", 4),
    Word("         Minimum prefetch (in Bytes): 0x%04X\n", 6),
    Word("         Maximum prefetch (in Bytes): 0x%04X\n", 8),
    Word(" Maximum prefetch ceiling (in Bytes): 0x%04X\n", 10),
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr Line kPeripheral[] = {
    Byte("          Valid data size (in Bytes): %d\n", 1),
    WordText("                Interface identifier: ", 2, kInterfaces),
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr Line kControl[] = {
    Byte("          Valid data size (in Bytes): %d\n", 1),
    Flag("                Report log exception: %s\n", 2, 0),
    HighNibbleText("            Queue algorithm modifier: ", 3, kQueueModifiers),
    Flag("               Queue error managment: %s\n", 3, 1),
    Flag("                    Disabled queuing: %s\n", 3, 0),
    Flag("         Enabled extended contingent: %s\n", 4, 7),
    Flag("                Ready AEN permission: %s\n", 4, 2),
    Flag("       Unit attantion AEN permission: %s\n", 4, 1),
    Flag("                Error AEN permission: %s\n", 4, 0),
    Word("    Ready AEN holdoff perion (in ms): %d\n", 6),
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr Line kMediumTypes[] = {
    Byte("          Valid data size (in Bytes): %d\n", 1),
    Byte("           Medium type one supported: %d\n", 4),
    Byte("           Medium type two supported: %d\n", 5),
    Byte("         Medium type three supported: %d\n", 6),
    Byte("          Medium type four supported: %d\n", 7),
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr Line kNotchPartition[] = {
    Byte("          Valid data size (in Bytes): %d\n", 1),
    Flag("                       Notched drive: %s\n", 2, 7),
    Flag("                       Logical notch: %s\n", 2, 6),
    Word("             Maximum number of notch: %d\n", 4),
    Word("                        Active notch: %d\n", 6),
    Dword("                   Starting boundary: 0x%08X\n", 8),
    Dword("                     Ending boundary: 0x%08X\n", 12),
};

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
  switch (field) {
    case Field::Flag: return "s";
    case Field::HexPair: return "XX";
    case Field::WordText:
    case Field::HighNibbleText: return "";
    default: return "n";
  }
}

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

constexpr bool TablesAreSound() {
  for (const Page& page : kPages) {
    if (page.lines.empty() || page.lines[0].byte != 1) return false;  // valid-data line first
    for (const Line& line : page.lines) {
      if (line.byte + FieldWidth(line.field) > kPageSpace) return false;
      if (!FormatFits(line)) return false;
      bool needsZero = line.field == Field::BurstSize || line.field == Field::TimeLimit;
      if (needsZero != (line.zero != nullptr)) return false;
      bool needsTexts = line.field == Field::WordText || line.field == Field::HighNibbleText;
      if (needsTexts != (line.texts != nullptr)) return false;
      if (line.field == Field::Flag && line.arg > 7) return false;
    }
  }
  return true;
}
static_assert(TablesAreSound());

// ---- printing ----

const char* Lookup(const TextTable& table, unsigned value) {
  for (const TextEntry& entry : table.entries) {
    if (entry.value == value) return entry.text;
  }
  return table.otherwise;
}

void AppendLine(std::string& out, const Line& line, std::span<const std::uint8_t> page) {
  // Bytes past the end of the reply read as 0.
  auto field = [&](std::size_t offset, std::size_t width) {
    return static_cast<unsigned>(scsi::GetBeField(page, offset, width));
  };
  const unsigned byte = field(line.byte, 1);
  switch (line.field) {
    case Field::Flag:
      AppendFormat(out, line.format, ((byte >> line.arg) & 1) ? "Yes" : "No");
      break;
    case Field::Byte: AppendFormat(out, line.format, byte); break;
    case Field::Word: AppendFormat(out, line.format, field(line.byte, 2)); break;
    case Field::Triple: AppendFormat(out, line.format, field(line.byte, 3)); break;
    case Field::Dword: AppendFormat(out, line.format, field(line.byte, 4)); break;
    case Field::HexPair: AppendFormat(out, line.format, byte, field(line.byte + 1, 1)); break;
    case Field::Masked: AppendFormat(out, line.format, byte & line.arg); break;
    case Field::Shifted: AppendFormat(out, line.format, byte >> line.arg); break;
    case Field::BurstSize: {
      unsigned units = field(line.byte, 2);
      if (units == 0) {
        out += line.zero;
      } else {
        AppendFormat(out, line.format, units * 512);
      }
      break;
    }
    case Field::TimeLimit: {
      unsigned limit = field(line.byte, 2);
      if (limit == 0) {
        out += line.zero;
      } else {
        AppendFormat(out, line.format, limit);
      }
      break;
    }
    case Field::WordText:
      out += line.format;
      out += Lookup(*line.texts, field(line.byte, 2));
      break;
    case Field::HighNibbleText:
      out += line.format;
      out += Lookup(*line.texts, byte >> 4);
      break;
  }
}

const Page* FindPage(std::uint8_t code) {
  for (const Page& page : kPages) {
    if (page.code == code) return &page;
  }
  return nullptr;
}

void ShowModePage(const Page& page) {
  FillPassThru(ScsiPassThru, 6, kModeSenseLength);
  ScsiPassThru.Spt.Cdb[0] = scsi::kModeSense6;
  ScsiPassThru.Spt.Cdb[2] = page.code;
  ScsiPassThru.Spt.Cdb[4] = kModeSenseLength;
  SendPassThru(ScsiPassThru, kModeSenseOutLength);
  if (!RequestSucceeded(ScsiPassThru.Spt, ScsiResultMain)) {
    if (DebugOutput && !page.silentFailure) {
      PrintStatusResults(ScsiResultMain, ReturnedMain, &ScsiPassThru, LengthMain);
    }
    return;
  }
  const DeviceReply reply{std::span<const std::uint8_t>(ScsiPassThru.DataArea, kModeSenseLength),
                          ScsiPassThru.Spt.DataTransferLength};
  const std::string fault = ModePageFault(page.code, reply);
  if (!fault.empty()) {
    if (DebugOutput) std::fputs(fault.c_str(), stdout);
    return;
  }
  const std::string report = ModePageReport(page.code, reply);
  std::fputs(report.c_str(), stdout);
  RecordModePage(page.code, report);
}

// The bytes the drive sent: the count it reported, within the buffer.
std::span<const std::uint8_t> Received(DeviceReply reply) {
  return reply.bytes.first(std::min<std::size_t>(reply.bytes.size(), reply.received));
}

std::size_t PageOffset(std::span<const std::uint8_t> received) {
  return kHeaderSize + scsi::GetBeField(received, kBlockDescriptorLengthByte, 1);
}

}  // namespace

std::span<const std::uint8_t> ModePageBytes(DeviceReply reply) {
  const std::span<const std::uint8_t> received = Received(reply);
  const std::size_t offset = PageOffset(received);
  if (offset + kPageHeaderSize > received.size()) return {};
  return received.subspan(offset);
}

std::string ModePageFault(std::uint8_t pageCode, DeviceReply reply) {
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
  if (page == nullptr) return {};
  const std::span<const std::uint8_t> bytes = ModePageBytes(reply);
  if (bytes.empty()) return {};
  std::string out = page->title;
  std::size_t next = 0;
  if (page->lengthLineAlways) AppendLine(out, page->lines[next++], bytes);
  if (scsi::GetBeField(bytes, 1, 1) == 0) return out;
  for (; next < page->lines.size(); ++next) AppendLine(out, page->lines[next], bytes);
  return out;
}

void ShowModePages() {
  for (const Page& page : kPages) ShowModePage(page);
}
