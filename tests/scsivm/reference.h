// What kelvarin must print for the bytes a disk really sent, worked out from
// the sg3_utils outputs of the same disk (raw INQUIRY, READ CAPACITY and MODE
// SENSE replies, sg_raw sense dumps), plus small helpers to read report lines.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace scsivm {

using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(const std::string& s);

// "H:C:T:L" of a SCSI device.
struct Hctl {
  int host = -1, channel = -1, target = -1, lun = -1;
};
std::optional<Hctl> ParseHctl(const std::string& text);

// "key=value" lines.
std::map<std::string, std::string> KeyValues(const std::string& text);

// The sense bytes of an `sg_raw -v` run ("Raw sense data (in hex)" block).
Bytes RawSense(const std::string& sgRawOutput);

// The device report block for one inquiry data entry, from its title line to
// the revision line.
std::string ExpectedDeviceReport(const Bytes& inquiry, int bus, int id, int lun);

// "Bytes per sector" to "Maximum logical block" for a READ CAPACITY(10) reply.
std::string ExpectedCapacity(const Bytes& readCapacity);

// Title and lines of mode page `page` for a MODE SENSE(6) reply (header, the
// block descriptors that header byte 3 counts, then the page); empty when the
// header puts the page outside the reply. nullopt for a page this file has no
// decoder for.
std::optional<std::string> ExpectedModePage(int page, const Bytes& reply);
// Just the title of a page (present when the page was reported).
std::string ModePageTitle(int page);

// The diagnostics of a request that ended with CHECK CONDITION and these sense
// bytes; their meaning as sg3_utils' sg_decode_sense on the host reads them.
std::string ExpectedSenseDump(const Bytes& sense);
std::string DecodedSense(const Bytes& sense);

// Report helpers: the text after "label: " on the first line whose label (blanks
// trimmed) equals `label`; every such value; lines equal to `line`.
std::optional<std::string> ValueOf(const std::string& out, const std::string& label);
std::vector<std::string> ValuesOf(const std::string& out, const std::string& label);
int CountOf(const std::string& out, const std::string& text);

std::uint32_t Be32(const Bytes& b, std::size_t at);

}  // namespace scsivm
