/*
 * Works out the exact text kelvarin should print for bytes a disk actually returned: the device
 * block from INQUIRY data, the capacity lines from a READ CAPACITY(10) reply, the lines of mode
 * pages from a MODE SENSE(6) reply, and the dump for CHECK CONDITION sense data. Mode pages are
 * table-driven: Pages() holds each decoded page's rows as kind, byte offset and bit, and RowText
 * renders one row from the page's bytes. Every byte is read through At, so a reply shorter than
 * expected decodes as zeros. Sense meaning comes from running sg_decode_sense on the host through
 * popen. The rest parses tool output (sg_raw sense blocks, key=value lines, H:C:T:L) and pulls
 * labelled values out of a report.
 */
#include "reference.h"

#include "platform/scsi_bytes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace scsivm {
namespace {

// Casts to int because every format passed here takes one %d or %X value; output longer than 255
// characters is cut.
std::string Format(const char* fmt, long long a) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, static_cast<int>(a));
  return buf;
}

// Strips blanks only, not tabs or newlines; an all-blank string gives "".
std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(' ');
  auto e = s.find_last_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// Reads past the end as 0, so a short reply decodes as zero fields and a text field stops there as
// at a NUL.
std::uint8_t At(const Bytes& b, std::size_t i) { return i < b.size() ? b[i] : 0; }

const char* YesNo(bool v) { return v ? "Yes" : "No"; }

// One report line of a mode page: its format and where its value sits.
enum class Kind { U8, U16, U24, Flag, HighNibble, LowNibble, Hex2x2, Hex16, Rate };
// byte is the offset inside the page (page code at 0, page length at 1); bit picks the bit for
// Kind::Flag and is unused by the other kinds.
struct Row {
  const char* format;
  Kind kind;
  int byte;
  int bit = 0;
};

// code is matched against the page asked for; title is printed first and rows follow in table
// order.
struct Page {
  int code;
  const char* title;
  bool lengthLineFirst;  // page 0x01 prints its length line before the length test
  std::vector<Row> rows;
};

// Pages the QEMU disk answers, and their lines as the report must print them.
const std::vector<Page>& Pages() {
  // Expected texts, verbatim as kelvarin prints them, misspellings included.
  static const std::vector<Page> pages = {
      {0x01,
       "\n\n                  Read/Write error recovery page (0x01)\n\n",
       true,
       {{"       Valid data in page (in Bytes): %d\n", Kind::U8, 1},
        {"     Auto write reallocation enabled: %s\n", Kind::Flag, 2, 7},
        {"      Auto read reallocation enabled: %s\n", Kind::Flag, 2, 6},
        {"       Unrecovered block transferred: %s\n", Kind::Flag, 2, 5},
        {"           Continuous read performed: %s\n", Kind::Flag, 2, 4},
        {"              Early recovery enabled: %s\n", Kind::Flag, 2, 3},
        {"           Recovered errors reported: %s\n", Kind::Flag, 2, 2},
        {"          Transfer on error disabled: %s\n", Kind::Flag, 2, 1},
        {"           Correction codes disabled: %s\n", Kind::Flag, 2, 0},
        {"                    Read retry count: %d\n", Kind::U8, 3},
        {"                     Correction span: %d\n", Kind::U8, 4},
        {"                   Head offset count: %d\n", Kind::U8, 5},
        {"            Data strobe offset count: %d\n", Kind::U8, 6},
        {"                   Write retry count: %d\n", Kind::U8, 8},
        {"                 Recovery time limit: 0x%02X%02X\n", Kind::Hex2x2, 10}}},
      {0x04,
       "\n\n                       Rigid geometry page (0x04)\n\n",
       false,
       {{"       Valid data in page (in Bytes): %d\n", Kind::U8, 1},
        {"                           Cylinders: %d\n", Kind::U24, 2},
        {"                               Heads: %d\n", Kind::U8, 5},
        {"     Starting cylinder-start precomp: %d\n", Kind::U24, 6},
        {"     Starting cylinder-reduced write: %d\n", Kind::U24, 9},
        {"                     Drive step rate: %d\n", Kind::U16, 12},
        {"               Landing zone cylinder: %d\n", Kind::U24, 14},
        {"       Medium rotation rate (in RPM): %d\n", Kind::U16, 20}}},
      {0x05,
       "\n\n                           Flexibile page (0x05)\n\n",
       false,
       {{"      Valid data in page (in Bytes): %d\n", Kind::U8, 1},
        {"       Transfer rate (in Mbits/sec): ", Kind::Rate, 2},
        {"                              Heads: %d\n", Kind::U8, 4},
        {"                  Sectors per track: %d\n", Kind::U8, 5},
        {"             Sector size (in Bytes): %d\n", Kind::U16, 6},
        {"                          Cylinders: %d\n", Kind::U16, 8},
        {"     Starting cylinder-write precomp: %d\n", Kind::U16, 10},
        {"     Starting cylinder-reduced write: %d\n", Kind::U16, 12},
        {"                     Drive step rate: %d\n", Kind::U16, 14},
        {"              Drive step pulse width: %d\n", Kind::U8, 16},
        {"                   Head settle deley: %d\n", Kind::U16, 17},
        {"                      Motor ON delay: %d\n", Kind::U8, 19},
        {"                     Motor OFF delay: %d\n", Kind::U8, 20},
        {"                        Device ready: %s\n", Kind::Flag, 21, 7},
        {"               Sectors are one-based: %s\n", Kind::Flag, 21, 6},
        {"             Step pulse per cylinder: %d\n", Kind::LowNibble, 22},
        {"                  Write compensation: %d\n", Kind::U8, 23},
        {"                     Head load delay: %d\n", Kind::U8, 24},
        {"                   Head unload delay: %d\n", Kind::U8, 25},
        {"       Medium rotation rate (in RPM): %d\n", Kind::U16, 28}}},
      {0x08,
       "\n\n                             Caching page (0x08)\n\n",
       false,
       {{"          Valid data size (in Bytes): %d\n", Kind::U8, 1},
        {"                 Write-cache enabled: %s\n", Kind::Flag, 2, 2},
        {"       Multiplication factor enabled: %s\n", Kind::Flag, 2, 1},
        {"                 Read-cache disabled: %s\n", Kind::Flag, 2, 0},
        {"      Demand read retention priority: %d\n", Kind::HighNibble, 3},
        {"     Demand write retention priority: %d\n", Kind::LowNibble, 3},
        {"Disable prefetch transfer (in Bytes): 0x%04X\n", Kind::Hex16, 4},
        {"         Minimum prefetch (in Bytes): 0x%04X\n", Kind::Hex16, 6},
        {"         Maximum prefetch (in Bytes): 0x%04X\n", Kind::Hex16, 8},
        {" Maximum prefetch ceiling (in Bytes): 0x%04X\n", Kind::Hex16, 10}}},
  };
  // Built once on first use; the titles here repeat those in Titles(), and the two copies must be
  // changed together.
  return pages;
}

// Titles for every page code the report can name, including pages that have no row decoder in
// Pages().
const std::map<int, const char*>& Titles() {
  // Expected texts, verbatim as kelvarin prints them, misspellings included.
  static const std::map<int, const char*> titles = {
      {0x01, "\n\n                  Read/Write error recovery page (0x01)\n\n"},
      {0x02, "\n\n                  Disconnect/Reconnect page (0x02)\n\n"},
      {0x03, "\n\n                       Format device page (0x03)\n\n"},
      {0x04, "\n\n                       Rigid geometry page (0x04)\n\n"},
      {0x05, "\n\n                           Flexibile page (0x05)\n\n"},
      {0x07, "\n\n                          Verify error page (0x07)\n\n"},
      {0x08, "\n\n                             Caching page (0x08)\n\n"},
      {0x09, "\n\n                         Peripheral page (0x09)\n\n"},
      {0x0A, "\n\n                            Control page (0x0A)\n\n"},
      {0x0B, "\n\n                       Medium types page (0x0B)\n\n"},
      {0x0C, "\n\n                  Notch and partition page (0x0C)\n\n"},
  };
  return titles;
}

// The 16-bit transfer-rate field of page 0x05, printed in Mbit/s: 500 prints "0.5", 1000 prints
// "1", and any unlisted value "Undefined".
std::string RateText(unsigned v) {
  switch (v) {
    case 250: return "0.25\n";
    case 300: return "0.3\n";
    case 500: return "0.5\n";
    case 1000: return "1\n";
    case 2000: return "2\n";
    case 5000: return "5\n";
    default: return "Undefined\n";
  }
}

// Multi-byte values are big-endian: for U16 bytes 0x01 0x2C give 300, for U24 bytes 0x00 0x01 0x00
// give 256; Hex16 is the U16 number printed in hex, while Hex2x2 prints each of two bytes as its
// own hex pair.
std::string RowText(const Row& r, const Bytes& page) {
  const auto b = [&](int i) { return At(page, static_cast<std::size_t>(i)); };
  char buf[256];
  switch (r.kind) {
    case Kind::U8: return Format(r.format, b(r.byte));
    case Kind::U16: return Format(r.format, b(r.byte) * 256 + b(r.byte + 1));
    case Kind::U24:
      return Format(r.format, b(r.byte) * 65536 + b(r.byte + 1) * 256 + b(r.byte + 2));
    case Kind::Flag:
      // A Caching page byte 2 of 0x04 has bit 2 set, so it reads "Write-cache enabled: Yes".
      std::snprintf(buf, sizeof buf, r.format, YesNo((b(r.byte) >> r.bit) & 1));
      return buf;
    case Kind::HighNibble: return Format(r.format, b(r.byte) >> 4);
    case Kind::LowNibble: return Format(r.format, b(r.byte) & 0x0F);
    case Kind::Hex2x2:
      std::snprintf(buf, sizeof buf, r.format, b(r.byte), b(r.byte + 1));
      return buf;
    case Kind::Hex16: return Format(r.format, b(r.byte) * 256 + b(r.byte + 1));
    // The Rate format has no newline of its own; RateText supplies it.
    case Kind::Rate: return std::string(r.format) + RateText(b(r.byte) * 256u + b(r.byte + 1));
  }
  // Reached only for a Kind value outside the listed cases.
  return {};
}

}  // namespace

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::uint32_t Be32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(scsi::GetBeField(b, at, 4));
}

// All four fields must parse, so "1:0:0:0" yields host 1 and lun 0 while "1:0:0" yields nullopt;
// text after the fourth number is ignored.
std::optional<Hctl> ParseHctl(const std::string& text) {
  Hctl h;
  if (std::sscanf(text.c_str(), "%d:%d:%d:%d", &h.host, &h.channel, &h.target, &h.lun) != 4) {
    return std::nullopt;
  }
  return h;
}

// Splits at the first '=', so "a=b=c" maps a to "b=c"; lines without '=' are skipped, keys keep
// their blanks, and a repeated key keeps its last value.
std::map<std::string, std::string> KeyValues(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

// Without the heading the result is empty. After it each line is read as blank-separated two-digit
// hex bytes; the first blank line ends the block, and any other word ends parsing with the bytes
// gathered so far.
Bytes RawSense(const std::string& sgRawOutput) {
  Bytes sense;
  auto at = sgRawOutput.find("Raw sense data (in hex)");
  if (at == std::string::npos) return sense;
  std::istringstream in(sgRawOutput.substr(at));
  std::string line;
  std::getline(in, line);  // the heading itself
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w;
    bool any = false;
    while (words >> w) {
      if (w.size() != 2 || w.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return sense;
      }
      sense.push_back(static_cast<std::uint8_t>(std::stoul(w, nullptr, 16)));
      any = true;
    }
    if (!any) break;
  }
  return sense;
}

// The type is the low 5 bits of byte 0, 0x7F meaning no LUN: 0x05 gives "CD-ROM", 0x0E gives
// "Unknown device type 0x0E". Byte 2 splits as ISO bits 7-6, ECMA bits 5-3 and revision bits 2-0,
// so 0x05 gives 0, 0 and 5.
std::string ExpectedDeviceReport(const Bytes& inq, int bus, int id, int lun) {
  // Expected texts, verbatim as kelvarin prints them, misspellings included.
  static const char* const kTypes[] = {"Disk\n",    "Tape\n",   "Printer\n", "Processor\n",
                                       "WORM\n",    "CD-ROM\n", "Scanner\n", "Optical\n",
                                       "Jukebox\n", "Network\n"};
  std::string s =
      "\n                      Information about device\n"
      "                      ~~~~~~~~~~~~~~~~~~~~~~~~\n";
  s += Format("                                 Bus: %d\n", bus);
  s += Format("                                  ID: %d\n", id);
  s += Format("                                 Lun: %d\n\n", lun);
  s += "                         Device Type: ";
  if (At(inq, 0) == 0x7F) {
    s += "LUN not present\n";
  } else if ((At(inq, 0) & 0x1F) < 10) {
    s += kTypes[At(inq, 0) & 0x1F];
  } else {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Unknown device type 0x%02X\n", At(inq, 0) & 0x1F);
    s += buf;
  }
  char buf[128];
  std::snprintf(buf, sizeof buf, "                           Removable: %s\n",
                YesNo(At(inq, 1) & 0x80));
  s += buf;
  s += Format("                         ISO Version: %d\n", At(inq, 2) >> 6);
  s += Format("                        ECMA Version: %d\n", (At(inq, 2) >> 3) & 7);
  s += Format("                       SCSI Revision: %d\n", At(inq, 2) & 7);
  const std::uint8_t f = At(inq, 7);
  // The byte 7 flags in print order; bit 0x04 has no line.
  const std::pair<const char*, int> flags[] = {
      {"\n                 Relative addressing: %s\n", 0x80},
      {"         32-bit data bus (Wide SCSI): %s\n", 0x40},
      {"         16-bit data bus (Wide SCSI): %s\n", 0x20},
      {"                Synchronous transfer: %s\n", 0x10},
      {"                     Linked commands: %s\n", 0x08},
      {"              Tagged command queuing: %s\n", 0x02},
      {"                          Soft reset: %s\n", 0x01}};
  for (const auto& [fmt, bit] : flags) {
    std::snprintf(buf, sizeof buf, fmt, YesNo(f & bit));
    s += buf;
  }
  // Up to a NUL; anything but printable ASCII shows as '?'.
  const auto text = [&](std::size_t from, std::size_t n) {
    std::string t;
    // Bytes past the reply read as 0 through At, so a short reply also ends the field early.
    for (std::size_t i = from; i < from + n && At(inq, i) != 0; ++i) {
      const std::uint8_t c = At(inq, i);
      t += c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '?';
    }
    return t;
  };
  // Vendor is bytes 8-15, product 16-31 and revision 32-35 of the inquiry data.
  s += "\n                              Vendor: " + text(8, 8) + "\n";
  s += "                             Product: " + text(16, 16) + "\n";
  s += "                            Revision: " + text(32, 4) + "\n";
  return s;
}

std::string ExpectedCapacity(const Bytes& rc) {
  // Last logical block at 0 and block length at 4, both big-endian; widening before the multiply
  // keeps last 524287 and block 512 at 268435456 bytes, printed as 256.0.
  const std::uint32_t last = Be32(rc, 0);
  const std::uint32_t block = Be32(rc, 4);
  // Every block, the last one included, in MiB.
  const std::uint64_t bytes = (std::uint64_t{last} + 1) * block;
  char buf[256];
  std::string s = Format("\n                    Bytes per sector: %d\n", block);
  std::snprintf(buf, sizeof buf, "                Capacity (in MBytes): %.1f\n",
                static_cast<double>(bytes) / 1048576.0);
  s += buf;
  s += Format("               Maximum logical block: %d\n", last);
  return s;
}

// Empty string for a code not in Titles().
std::string ModePageTitle(int page) {
  auto it = Titles().find(page);
  return it == Titles().end() ? std::string() : it->second;
}

std::optional<std::string> ExpectedModePage(int code, const Bytes& reply) {
  for (const auto& p : Pages()) {
    if (p.code != code) continue;
    // The page follows the header and the block descriptors that header
    // byte 3 counts, within the reply (of at most 192 bytes).
    const std::size_t end = std::min<std::size_t>(reply.size(), 192);
    // Byte 3 of the MODE SENSE(6) header is the block descriptor length, so with 8 the page starts
    // at 12; a page that does not reach its length byte gives an empty text, not nullopt.
    const std::size_t offset = 4 + At(reply, 3);
    if (offset + 2 > end) return std::string();
    Bytes page(reply.begin() + static_cast<std::ptrdiff_t>(offset),
               reply.begin() + static_cast<std::ptrdiff_t>(end));
    std::string s = p.title;
    std::size_t first = 0;
    // Page 0x01 prints its length row before the zero-length test; the other pages print nothing
    // after the title when the page length byte is 0.
    if (p.lengthLineFirst) {
      s += RowText(p.rows[0], page);
      first = 1;
    }
    if (At(page, 1) == 0) return s;
    for (std::size_t i = first; i < p.rows.size(); ++i) s += RowText(p.rows[i], page);
    return s;
  }
  return std::nullopt;
}

std::string DecodedSense(const Bytes& sense) {
  // Each sense byte becomes a lowercase hex argument, so 70 00 03 gives "sg_decode_sense 70 00
  // 03", run through the shell by popen.
  std::string command = "sg_decode_sense";
  char buf[8];
  for (std::uint8_t b : sense) {
    std::snprintf(buf, sizeof buf, " %02x", b);
    command += buf;
  }
  std::string text;
  // If popen fails or the tool prints nothing to stdout, text stays empty and the "could not
  // decode" branch below is taken.
  if (FILE* tool = ::popen(command.c_str(), "r")) {
    char chunk[512];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, tool)) > 0) text.append(chunk, n);
    ::pclose(tool);
  }
  // "Fixed format, current; Sense key: Medium Error\nAdditional sense: Unrecovered read error\n"
  static const std::string kKey = "Sense key: ";
  static const std::string kAdditional = "Additional sense: ";
  const auto key = text.find(kKey);
  if (key == std::string::npos) return "sg_decode_sense could not decode: " + text;
  const auto keyEnd = text.find('\n', key);
  // The sense key runs to the end of its line and is upper-cased; the example above gives "MEDIUM
  // ERROR".
  std::string meaning = text.substr(key + kKey.size(), keyEnd - key - kKey.size());
  for (char& c : meaning) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (keyEnd == std::string::npos) return meaning;
  // The additional sense is the very next line, its "Additional sense: " prefix dropped when
  // present; the example yields "MEDIUM ERROR: Unrecovered read error".
  std::string additional = text.substr(keyEnd + 1, text.find('\n', keyEnd + 1) - keyEnd - 1);
  if (additional.rfind(kAdditional, 0) == 0) additional.erase(0, kAdditional.size());
  return additional.empty() ? meaning : meaning + ": " + additional;
}

// Status 02h is CHECK CONDITION; without sense bytes only the status lines are expected.
std::string ExpectedSenseDump(const Bytes& sense) {
  std::string s = "\nStrange reaction: SCSI Status: 02h\n\n";
  if (sense.empty()) return s;
  s += "SCSI Sense Info:\n" + std::string(62, '-') + "\n";
  char buf[8];
  // At most 32 bytes are dumped and decoded, each as two uppercase hex digits and a blank.
  const Bytes shown(sense.begin(), sense.begin() + std::min<std::size_t>(sense.size(), 32));
  for (std::uint8_t b : shown) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    s += buf;
  }
  return s + "\n" + DecodedSense(shown) + "\n\n";
}

// The label is the text before the first ": ", trimmed of blanks; the value is the rest,
// untrimmed, so "   Heads: 16" gives "16" for label "Heads".
std::vector<std::string> ValuesOf(const std::string& out, const std::string& label) {
  std::vector<std::string> values;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    if (Trim(line.substr(0, colon)) == label) values.push_back(line.substr(colon + 2));
  }
  return values;
}

std::optional<std::string> ValueOf(const std::string& out, const std::string& label) {
  auto v = ValuesOf(out, label);
  if (v.empty()) return std::nullopt;
  return v.front();
}

// Counts non-overlapping occurrences, resuming after each match: "aaaa" holds "aa" twice.
int CountOf(const std::string& out, const std::string& text) {
  int n = 0;
  for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size()))
    ++n;
  return n;
}

}  // namespace scsivm
