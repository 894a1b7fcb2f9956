// The host adapter's capabilities, the unit's readiness, the device report
// from the adapter's inquiry data, and the capacity of the drive.
#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kelvarin.h"
#include "messages.h"
#include "run_record.h"
#include "run_state.h"

namespace {

constexpr ULONG kReadCapacity10Length = 8;
constexpr ULONG kReadCapacity16Length = 32;
// Last block and block length of a READ CAPACITY(16) reply.
constexpr std::uint32_t kReadCapacity16Needed = 12;
// READ CAPACITY(10) gives this last block when the drive has more blocks than
// 32 bits can address; READ CAPACITY(16) then tells the truth.
constexpr std::uint32_t kLastBlockBeyond32Bits = 0xFFFFFFFFu;

// The inquiry data list as it lies in AuxBuffer.
constexpr std::size_t kInquiryListSize = sizeof AuxBuffer;
constexpr std::size_t kInquiryBytesRead = 36;
constexpr std::size_t kInquiryEntrySize = kInquiryEntryHeaderSize + kInquiryBytesRead;
constexpr std::size_t kMaxBuses = (kInquiryListSize - kBusInfoBusDataOffset) / kBusDataSize;
constexpr std::size_t kNextEntryField = 8;
constexpr std::uint8_t kLunNotPresent = 0x7F;

// Verbatim texts: printed exactly as they stand, misspellings included.
const char* const kDeviceTypeNames[] = {
    "Disk\n",   "Tape\n",    "Printer\n", "Processor\n", "WORM\n",
    "CD-ROM\n", "Scanner\n", "Optical\n", "Jukebox\n",   "Network\n",
};
constexpr std::size_t kNamedDeviceTypes = sizeof kDeviceTypeNames / sizeof kDeviceTypeNames[0];

// The device report's lines of one bit or one small field of the inquiry
// data: (byte >> shift) & mask, a flag printed as Yes or No.
struct InquiryLine {
  const char* key;  // the record's name of the value
  const char* format;
  std::uint8_t byte;
  std::uint8_t shift;
  std::uint8_t mask;
  bool flag;
};

// Verbatim texts: printed exactly as they stand, misspellings included.
constexpr InquiryLine kInquiryLines[] = {
    {"removable", "                           Removable: %s\n", 1, 7, 0x01, true},
    {"iso_version", "                         ISO Version: %d\n", 2, 6, 0x03, false},
    {"ecma_version", "                        ECMA Version: %d\n", 2, 3, 0x07, false},
    {"scsi_revision", "                       SCSI Revision: %d\n", 2, 0, 0x07, false},
    {"relative_addressing", "\n                 Relative addressing: %s\n", 7, 7, 0x01, true},
    {"wide_bus_32", "         32-bit data bus (Wide SCSI): %s\n", 7, 6, 0x01, true},
    {"wide_bus_16", "         16-bit data bus (Wide SCSI): %s\n", 7, 5, 0x01, true},
    {"synchronous_transfer", "                Synchronous transfer: %s\n", 7, 4, 0x01, true},
    {"linked_commands", "                     Linked commands: %s\n", 7, 3, 0x01, true},
    {"tagged_queuing", "              Tagged command queuing: %s\n", 7, 1, 0x01, true},
    {"soft_reset", "                          Soft reset: %s\n", 7, 0, 0x01, true},
};

// The record's keys of the identity, in the order they are written: the
// address, the device type, the lines above, the texts.
constexpr std::string_view kAddressKeys[] = {"bus", "id", "lun", "device_type"};
constexpr std::string_view kTextKeys[] = {"vendor", "product", "revision", "serial_number"};

constexpr bool IdentityKeysAreSound() {
  std::string_view keys[std::size(kAddressKeys) + std::size(kInquiryLines) + std::size(kTextKeys)];
  std::size_t n = 0;
  for (std::string_view key : kAddressKeys) keys[n++] = key;
  for (const InquiryLine& line : kInquiryLines) keys[n++] = line.key;
  for (std::string_view key : kTextKeys) keys[n++] = key;
  return SoundKeys(keys);
}
static_assert(IdentityKeysAreSound());

// Set once the device report was printed: the unit serial number is asked
// for that device only.
bool DeviceReported = false;

const char* YesNo(bool set) { return set ? "Yes" : "No"; }

void PrintAdapterCapabilities() {
  std::printf("\n               Information about attached host adapter\n");
  std::printf("               ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~\n");
  std::printf("    Maximum transfer size (in Bytes): 0x%08X\n", IoScsiData.MaximumTransferLength);
  std::printf("    Maximum physical pages in buffer: %d\n",
              static_cast<int>(IoScsiData.MaximumPhysicalPages));
  std::printf("      Async calls from port to class: %d\n",
              static_cast<int>(IoScsiData.SupportedAsynchronousEvents));
  std::printf("   Alignment mask for data transfers: ");
  switch (IoScsiData.AlignmentMask) {
    case 0: std::printf("BYTE\n"); break;
    case 1: std::printf("WORD\n"); break;
    case 3: std::printf("DWORD\n"); break;
    case 7: std::printf("QWORD\n"); break;
    default: std::printf("%d Bytes\n", static_cast<int>(IoScsiData.AlignmentMask)); break;
  }
  std::printf("     Supports tagged command queuing: %s\n", YesNo(IoScsiData.TaggedQueuing != 0));
  std::printf("         Scans down for BIOS devices: %s\n",
              YesNo(IoScsiData.AdapterScansDown != 0));
  std::printf("           Uses programmed I/O (PIO): %s\n", YesNo(IoScsiData.AdapterUsesPio != 0));
}

// The unit must be ready before anything else is asked of it; the request also
// tells the address of the device behind the handle.
void TestUnitReady() {
  LengthMain = scsi::kRequestRecordSize;
  ScsiResultMain = SendTestUnitReady(ScsiPortHandMain, ScsiPassThru, &ReturnedMain);
  if (!ScsiResultMain) {
    // Nothing reached the unit: no verdict on it, and no address either.
    ErrCodeMain = GetLastError();
    PrintMessageWithSystemText(MessageKind::Fatal, ErrCodeMain,
                               "\nError: Unit not ready, error was %d\n",
                               static_cast<int>(ErrCodeMain));
    std::exit(1);
  }
  if (ScsiPassThru.Spt.ScsiStatus != scsi::kStatusGood) {
    PrintMessage(MessageKind::Fatal, "\nError: Unit not ready with status code %d\n",
                 ScsiPassThru.Spt.ScsiStatus);
    std::exit(1);
  }
}

// One text field of the inquiry data, cut at its own length or at a NUL.
void PrintTextField(const char* format, const std::uint8_t* field, std::size_t length) {
  const std::string AuxString = DeviceText(std::span<const std::uint8_t>(field, length));
  std::printf(format, AuxString.c_str());
}

// Text of a fixed-size field as the record keeps it: up to its first NUL,
// without its padding.
std::string RecordedText(const std::uint8_t* bytes, std::size_t length) {
  std::string text(reinterpret_cast<const char*>(bytes), length);
  text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
  const auto end = text.find_last_not_of(" \t\r\n");
  text.erase(end == std::string::npos ? 0 : end + 1);
  const auto begin = text.find_first_not_of(' ');
  return begin == std::string::npos ? std::string() : text.substr(begin);
}

void PrintDeviceReport(const std::uint8_t* inquiry, std::uint8_t pathId, std::uint8_t targetId,
                       std::uint8_t lun) {
  using Kind = DecodedField::Kind;
  std::vector<DecodedField> fields;
  std::printf("\n                      Information about device\n");
  std::printf("                      ~~~~~~~~~~~~~~~~~~~~~~~~\n");
  std::printf("                                 Bus: %d\n", pathId);
  std::printf("                                  ID: %d\n", targetId);
  std::printf("                                 Lun: %d\n\n", lun);
  fields.push_back({kAddressKeys[0].data(), Kind::Number, pathId, {}});
  fields.push_back({kAddressKeys[1].data(), Kind::Number, targetId, {}});
  fields.push_back({kAddressKeys[2].data(), Kind::Number, lun, {}});
  const DeviceType type = DecodeDeviceType(inquiry[0]);
  std::printf("                         Device Type: %s", type.text.c_str());
  fields.push_back(
      {kAddressKeys[3].data(), Kind::Code, type.code, type.text.substr(0, type.text.size() - 1)});
  for (const InquiryLine& line : kInquiryLines) {
    const unsigned value = (inquiry[line.byte] >> line.shift) & line.mask;
    if (line.flag) {
      std::printf(line.format, YesNo(value != 0));
    } else {
      std::printf(line.format, static_cast<int>(value));
    }
    fields.push_back({line.key, line.flag ? Kind::Flag : Kind::Number, value, {}});
  }
  PrintTextField("\n                              Vendor: %s\n", inquiry + 8, 8);
  PrintTextField("                             Product: %s\n", inquiry + 16, 16);
  PrintTextField("                            Revision: %s\n", inquiry + 32, 4);
  fields.push_back({kTextKeys[0].data(), Kind::Text, 0, RecordedText(inquiry + 8, 8)});
  fields.push_back({kTextKeys[1].data(), Kind::Text, 0, RecordedText(inquiry + 16, 16)});
  fields.push_back({kTextKeys[2].data(), Kind::Text, 0, RecordedText(inquiry + 32, 4)});
  fields.push_back({kTextKeys[3].data(), Kind::None, 0, {}});  // asked for after the capacity
  RecordDevice(fields);
  DeviceReported = true;
}

// The unit serial number of VPD page 0x80, without its padding; nothing when
// the drive has none or refuses the page.
std::optional<std::string> ReadUnitSerialNumber() {
  constexpr ULONG kAllocation = 255;
  PassThruRequest request;
  FillPassThru(request, 6, kAllocation);
  request.Spt.Cdb[0] = scsi::kInquiry;
  request.Spt.Cdb[1] = 0x01;  // EVPD
  request.Spt.Cdb[2] = 0x80;  // unit serial number
  request.Spt.Cdb[4] = kAllocation;
  DWORD returned = 0;
  const BOOL result =
      DeviceIoControl(ScsiPortHandMain, IOCTL_SCSI_PASS_THROUGH, &request, scsi::kRequestHeaderSize,
                      &request, scsi::kRequestRecordSize + kAllocation, &returned, nullptr);
  const std::uint32_t received =
      std::min<std::uint32_t>(request.Spt.DataTransferLength, kAllocation);
  if (!RequestSucceeded(request.Spt, result) || received < 4 || request.DataArea[1] != 0x80) {
    return std::nullopt;
  }
  const std::size_t length =
      std::min<std::size_t>(scsi::GetBe16(request.DataArea + 2), received - 4);
  std::string serial = RecordedText(request.DataArea + 4, length);
  if (serial.empty()) return std::nullopt;
  return serial;
}

// The reply in AuxBuffer of the direct request just sent.
DeviceReply AuxReply(std::size_t length) {
  return DeviceReply{std::span<const std::uint8_t>(AuxBuffer, length),
                     ScsiPassThruDir.Sptd.DataTransferLength};
}

// A drive beyond 32-bit block addresses: its true last block and block length
// come from READ CAPACITY(16). Nothing when the drive does not answer it.
std::optional<DriveCapacity> ReadCapacity16() {
  std::memset(AuxBuffer, 0, sizeof AuxBuffer);
  FillPassThruDir(ScsiPassThruDir, 16, kReadCapacity16Length, AuxBuffer);
  ScsiPassThruDir.Sptd.Cdb[0] = scsi::kServiceActionIn16;
  ScsiPassThruDir.Sptd.Cdb[1] = scsi::kReadCapacity16Action;
  scsi::PutBe32(ScsiPassThruDir.Sptd.Cdb + 10, kReadCapacity16Length);
  SendDirect(ScsiPassThruDir);
  if (!RequestSucceeded(ScsiPassThruDir.Sptd, ScsiResultMain)) return std::nullopt;
  return DecodeReadCapacity16(AuxReply(kReadCapacity16Length));
}

void ReadCapacity() {
  std::memset(AuxBuffer, 0, sizeof AuxBuffer);
  FillPassThruDir(ScsiPassThruDir, 10, kReadCapacity10Length, AuxBuffer);
  ScsiPassThruDir.Sptd.Cdb[0] = scsi::kReadCapacity10;
  SendDirect(ScsiPassThruDir);
  if (!RequestSucceeded(ScsiPassThruDir.Sptd, ScsiResultMain)) {
    PrintMessage(MessageKind::Failure,
                 "\n            READ CAPACITY failed: check is media present?\n");
    if (DebugOutput) {
      PrintStatusResults(ScsiResultMain, ReturnedMain, &ScsiPassThruDir, LengthMain);
    }
    return;
  }
  DriveCapacity capacity = DecodeReadCapacity10(AuxReply(kReadCapacity10Length));
  bool failed16 = false;
  if (capacity.lastBlock == kLastBlockBeyond32Bits) {
    if (const auto capacity16 = ReadCapacity16()) {
      capacity = *capacity16;
    } else {
      // Rejected or short: the drive is known to be larger, not by how much.
      capacity.exact = false;
      failed16 = true;
    }
  }
  MaxLogicalBlock64 = capacity.lastBlock;
  // READ(10) of the test threads reaches no further than 32 bits.
  MaxLogicalBlock = capacity.lastBlock < kLastBlockBeyond32Bits
                        ? static_cast<std::uint32_t>(capacity.lastBlock)
                        : kLastBlockBeyond32Bits;
  SectorSize = static_cast<std::int32_t>(capacity.blockLength);
  std::fputs(CapacityReport(capacity).c_str(), stdout);
  RecordCapacity(capacity);
  if (failed16 && DebugOutput) {
    PrintStatusResults(ScsiResultMain, ReturnedMain, &ScsiPassThruDir, LengthMain);
  }
}

}  // namespace

DriveCapacity DecodeReadCapacity10(DeviceReply reply) {
  DriveCapacity capacity;
  capacity.lastBlock = scsi::GetBeField(reply.bytes, 0, 4);
  capacity.blockLength = static_cast<std::uint32_t>(scsi::GetBeField(reply.bytes, 4, 4));
  return capacity;
}

std::optional<DriveCapacity> DecodeReadCapacity16(DeviceReply reply) {
  if (reply.received < kReadCapacity16Needed) return std::nullopt;
  DriveCapacity capacity;
  capacity.lastBlock = scsi::GetBeField(reply.bytes, 0, 8);
  capacity.blockLength = static_cast<std::uint32_t>(scsi::GetBeField(reply.bytes, 8, 4));
  return capacity;
}

std::string CapacityReport(const DriveCapacity& capacity) {
  const auto sectorSize = static_cast<std::int32_t>(capacity.blockLength);
  std::string out;
  AppendFormat(out, "\n                    Bytes per sector: %d\n", sectorSize);
  if (!capacity.exact) {
    // 2^32 blocks at least: 2 TiB for 512-byte blocks.
    AppendFormat(
        out, "                            Capacity: %.4g TiB or more, could not be read exactly\n",
        static_cast<double>(capacity.blockLength) / 256);
    return out;
  }
  // Every block counts, the last one too. In double precision the product is
  // exact for any drive below 8 PiB, and no 64-bit block count overflows it.
  const double bytes = (static_cast<double>(capacity.lastBlock) + 1) * capacity.blockLength;
  AppendFormat(out, "                Capacity (in MBytes): %.1f\n", bytes / 1048576);
  AppendFormat(out, "               Maximum logical block: %llu\n",
               static_cast<unsigned long long>(capacity.lastBlock));
  return out;
}

int ShowAdapterAndDevice() {
  ScsiResultMain = DeviceIoControl(ScsiPortHandMain, IOCTL_SCSI_GET_CAPABILITIES, nullptr, 0,
                                   &IoScsiData, sizeof IoScsiData, &ReturnedMain, nullptr);
  if (!ScsiResultMain) {
    ErrCodeMain = GetLastError();
    PrintMessageWithSystemText(MessageKind::Fatal, ErrCodeMain, "error in I/O control number %d\n",
                               static_cast<int>(ErrCodeMain));
    return 1;
  }
  PrintAdapterCapabilities();
  RecordAdapter(IoScsiData);

  TestUnitReady();

  ScsiResultMain = DeviceIoControl(ScsiPortHandMain, IOCTL_SCSI_GET_INQUIRY_DATA, nullptr, 0,
                                   AuxBuffer, sizeof AuxBuffer, &ReturnedMain, nullptr);
  if (!ScsiResultMain) {
    errorCode = GetLastError();
    PrintMessageWithSystemText(MessageKind::Fatal, errorCode,
                               "\nError reading inquiry data information, error was %d\n",
                               static_cast<int>(errorCode));
    return 1;
  }

  PrintBus = ScsiPassThru.Spt.PathId;
  PrintId = ScsiPassThru.Spt.TargetId;
  PrintLun = ScsiPassThru.Spt.Lun;
  PrintInquiryData(AuxBuffer, PrintBus, PrintId, PrintLun);

  ReadCapacity();
  // Only the record shows it: a run without one sends no more than it prints.
  if (RecordActive() && DeviceReported) {
    if (const auto serial = ReadUnitSerialNumber()) RecordUnitSerialNumber(*serial);
  }
  return 0;
}

DeviceType DecodeDeviceType(std::uint8_t byte) {
  DeviceType type;
  if (byte == kLunNotPresent) {
    type.code = kLunNotPresent;
    type.text = "LUN not present\n";
    return type;
  }
  type.code = byte & 0x1F;
  if (type.code < kNamedDeviceTypes) {
    type.text = kDeviceTypeNames[type.code];
  } else {
    AppendFormat(type.text, "Unknown device type 0x%02X\n", static_cast<unsigned>(type.code));
  }
  return type;
}

// `busInfo` points at a list of AuxBuffer's size. The list's offsets come from
// the adapter and are followed as they stand, but never outside that buffer: an entry that would reach past its end
// ends the walk of its chain, and so does a chain that comes back to an entry
// it has already visited.
void PrintInquiryData(const std::uint8_t* busInfo, std::uint8_t pathId, std::uint8_t targetId,
                      std::uint8_t lun) {
  std::size_t buses = busInfo[0];
  if (buses > kMaxBuses) buses = kMaxBuses;
  for (std::size_t bus = 0; bus < buses; ++bus) {
    const std::uint8_t* busData = busInfo + kBusInfoBusDataOffset + kBusDataSize * bus;
    std::uint32_t offset = scsi::GetLe32(busData + 4);
    std::bitset<kInquiryListSize> visited;
    while (offset != 0) {
      if (offset > kInquiryListSize - kInquiryEntrySize || visited.test(offset)) break;
      visited.set(offset);
      const std::uint8_t* entry = busInfo + offset;
      if (bus == pathId && entry[1] == targetId && entry[2] == lun) {
        PrintDeviceReport(entry + kInquiryEntryHeaderSize, pathId, targetId, lun);
      }
      offset = scsi::GetLe32(entry + kNextEntryField);
    }
  }
}
