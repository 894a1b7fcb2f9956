// The drive's grown and primary defect lists in the physical sector format.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "kelvarin.h"
#include "run_record.h"
#include "run_state.h"

namespace {

// The largest allocation length of READ DEFECT DATA(10).
constexpr std::uint32_t kMaxDefectAllocation = 0xFFFF;
constexpr std::uint32_t kListHeaderSize = 4;
constexpr std::uint32_t kDescriptorSize = 8;
// Header byte 1, bits 2-0: the format of the list returned.
constexpr std::uint8_t kFormatMask = 0x07;
constexpr std::uint8_t kPhysicalSectorFormat = 5;

struct DefectList {
  UCHAR listSelect;   // CDB byte 2: the list and the physical sector format
  const char* title;  // printed verbatim
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr DefectList kDefectLists[] = {
    {0x0D, "\n\n                  Grown defect list (User defects)\n"},
    {0x15, "\n\n                 Primary defect list (OEM defects)\n"},
};

// The defect list formats (SBC) and the size of their descriptors; 0 where
// the standard gives none.
struct DefectFormat {
  const char* name;
  std::uint32_t descriptorSize;
};
constexpr DefectFormat kDefectFormats[] = {
    {"short block", 4},      {"reserved", 0},        {"reserved", 0},        {"long block", 8},
    {"bytes from index", 8}, {"physical sector", 8}, {"vendor specific", 0}, {"reserved", 0},
};

// Each list's buffer lives for the rest of the run, like every transfer
// buffer; the grown list's stays referenced here once IoBufferMain moves on.
std::uint8_t* ListBuffers[2] = {};

// The allocation length: the whole 16-bit field, but no more than the adapter
// moves in one transfer (a larger request is refused before it reaches the
// drive). An adapter that names no limit gets the whole field.
std::uint32_t DefectAllocationLength() {
  const ULONG adapterLimit = IoScsiData.MaximumTransferLength;
  return adapterLimit != 0 && adapterLimit < kMaxDefectAllocation ? adapterLimit
                                                                  : kMaxDefectAllocation;
}

// The descriptors of a list in the physical sector format: whole ones inside
// both the reported list and the bytes received. The counter is wide so that
// it cannot wrap at the end of a full buffer.
std::vector<PhysicalSectorDefect> DecodeDescriptors(std::span<const std::uint8_t> received,
                                                    std::uint16_t DefectListLength) {
  std::vector<PhysicalSectorDefect> defects;
  const std::uint32_t listEnd = kListHeaderSize + DefectListLength;
  const std::uint32_t end =
      listEnd < received.size() ? listEnd : static_cast<std::uint32_t>(received.size());
  for (std::uint32_t BBlockCounter = kListHeaderSize; BBlockCounter + kDescriptorSize <= end;
       BBlockCounter += kDescriptorSize) {
    const std::uint8_t* descriptor = received.data() + BBlockCounter;
    defects.push_back({scsi::GetBe24(descriptor), descriptor[3], scsi::GetBe32(descriptor + 4)});
  }
  return defects;
}

void AppendDescriptors(std::string& out, std::span<const PhysicalSectorDefect> defects) {
  for (const PhysicalSectorDefect& defect : defects) {
    AppendFormat(out, "               Cylinder: %05d  Head: %02d  Sector: %05d\n",
                 static_cast<int>(defect.cylinder), static_cast<int>(defect.head),
                 static_cast<int>(static_cast<std::int32_t>(defect.sector)));
  }
}

// The record's keys of a defect list, in the order they are written.
constexpr std::string_view kDefectListKeys[] = {"title", "list_length_bytes", "bad_sectors",
                                                "format", "recovered_error"};
static_assert(SoundKeys(kDefectListKeys));

void ReadDefectList(DefectListKind kind) {
  const auto list = static_cast<std::size_t>(kind);
  const std::uint32_t allocation = DefectAllocationLength();
  TransferSize.store(static_cast<std::int32_t>(allocation));
  IoBufferMain = AllocateAlignedBuffer(allocation, IoScsiData.AlignmentMask);
  ListBuffers[list] = IoBufferMain;
  // What the drive does not send reads as 0, never as stale heap bytes.
  std::memset(IoBufferMain, 0, allocation);
  FillPassThruDir(ScsiPassThruDir, 10, allocation, IoBufferMain);
  ScsiPassThruDir.Sptd.Cdb[0] = scsi::kReadDefectData10;
  ScsiPassThruDir.Sptd.Cdb[2] = kDefectLists[list].listSelect;
  scsi::PutBe16(ScsiPassThruDir.Sptd.Cdb + 7, allocation);
  SendDirect(ScsiPassThruDir);

  if (!DefectRequestSucceeded(ScsiPassThruDir, ScsiResultMain)) {
    if (DebugOutput) {
      PrintStatusResults(ScsiResultMain, ReturnedMain, &ScsiPassThruDir, LengthMain);
      // The count comes back from the device side; the buffer holds no more.
      DWORD transferred = ScsiPassThruDir.Sptd.DataTransferLength;
      if (transferred > allocation) transferred = allocation;
      PrintDataBuffer(IoBufferMain, transferred);
    }
    return;
  }

  const bool recovered = !RequestSucceeded(ScsiPassThruDir.Sptd, ScsiResultMain);
  const DeviceReply reply{std::span<const std::uint8_t>(IoBufferMain, allocation),
                          ScsiPassThruDir.Sptd.DataTransferLength};
  const DefectListFacts facts = DecodeDefectList(reply, recovered);
  std::fputs(DefectListReport(kind, facts).c_str(), stdout);
  RecordDefectList(kind, DefectListFields(kind, facts), facts.defects);
}

}  // namespace

DefectListFacts DecodeDefectList(DeviceReply reply, bool recoveredError) {
  // Only the bytes the drive sent; the header fields it did not send read as 0.
  const std::span<const std::uint8_t> received =
      reply.bytes.first(std::min<std::size_t>(reply.bytes.size(), reply.received));
  DefectListFacts facts;
  facts.lengthBytes = static_cast<std::uint16_t>(scsi::GetBeField(received, 2, 2));
  facts.recoveredError = recoveredError;
  facts.formatSent = received.size() >= 2;
  facts.format = facts.formatSent ? received[1] & kFormatMask : 0;
  // The format asked for: printed like any list, also when it came with
  // RECOVERED ERROR (the drive vouches for it, having recovered).
  facts.descriptorsShown = facts.formatSent && facts.format == kPhysicalSectorFormat;
  if (facts.descriptorsShown) {
    facts.badSectors = facts.lengthBytes / kDescriptorSize;
    facts.defects = DecodeDescriptors(received, facts.lengthBytes);
  } else if (facts.formatSent && kDefectFormats[facts.format].descriptorSize != 0) {
    // Not descriptors of the physical sector format: their number where the
    // format tells their size.
    facts.badSectors = facts.lengthBytes / kDefectFormats[facts.format].descriptorSize;
  }
  return facts;
}

std::string DefectListReport(DefectListKind list, const DefectListFacts& facts) {
  std::string out = kDefectLists[static_cast<std::size_t>(list)].title;
  AppendFormat(out, "\n       Defect list length (in Bytes): %d\n", facts.lengthBytes);
  if (facts.descriptorsShown) {
    AppendFormat(out, "             Number of bad sector(s): %d\n",
                 static_cast<int>(*facts.badSectors));
    if (facts.lengthBytes != 0) {
      out += "\n";
      AppendDescriptors(out, facts.defects);
    }
    return out;
  }
  const char* why = facts.recoveredError ? ", returned with RECOVERED ERROR" : "";
  if (!facts.formatSent) {
    AppendFormat(out, "                  Defect list format: not returned%s\n", why);
    return out;
  }
  if (facts.badSectors) {
    AppendFormat(out, "             Number of bad sector(s): %d\n",
                 static_cast<int>(*facts.badSectors));
  }
  AppendFormat(out, "                  Defect list format: %s (%d)%s\n",
               kDefectFormats[facts.format].name, static_cast<int>(facts.format), why);
  return out;
}

std::string DefectListReport(DefectListKind list, DeviceReply reply, bool recoveredError) {
  return DefectListReport(list, DecodeDefectList(reply, recoveredError));
}

std::vector<DecodedField> DefectListFields(DefectListKind list, const DefectListFacts& facts) {
  using Kind = DecodedField::Kind;
  std::string_view title = kDefectLists[static_cast<std::size_t>(list)].title;
  title = title.substr(title.find_first_not_of(" \n"));
  title = title.substr(0, title.find_last_not_of(" \n") + 1);
  std::vector<DecodedField> fields(std::size(kDefectListKeys));
  for (std::size_t i = 0; i < fields.size(); ++i) fields[i].key = kDefectListKeys[i].data();
  fields[0].kind = Kind::Text;
  fields[0].text = std::string(title);
  fields[1].number = facts.lengthBytes;
  fields[2].kind = facts.badSectors ? Kind::Number : Kind::None;
  fields[2].number = facts.badSectors.value_or(0);
  fields[3].kind = facts.formatSent ? Kind::Code : Kind::None;
  fields[3].number = facts.format;
  fields[3].text = kDefectFormats[facts.format].name;
  fields[4].kind = Kind::Flag;
  fields[4].number = facts.recoveredError ? 1 : 0;
  return fields;
}

void ShowDefectLists() {
  if (ShowDefectList != 1) {
    std::printf("\n\n            Defect list(s) execution ability refused by User\n");
    RecordDefectListsRefused();
    return;
  }
  ReadDefectList(DefectListKind::Grown);
  ReadDefectList(DefectListKind::Primary);
}
