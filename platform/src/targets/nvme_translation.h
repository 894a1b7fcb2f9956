// What an NVMe namespace tells of itself, turned into what a SCSI disk would
// say: the Identify Controller and Identify Namespace data as disk facts, the
// controller's limits as the adapter's capabilities, and a command's
// completion status as SCSI status and fixed sense, as the NVM Express SCSI
// translation reference maps them. Pure functions of the bytes, so that they
// can be fuzzed; every field is checked against the reply's length first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "disk_responder.h"
#include "platform/scsi_target.h"

namespace platform::nvme {

inline constexpr std::size_t kIdentifyBytes = 4096;

// Opcodes (admin and NVM command sets).
inline constexpr std::uint8_t kAdminGetLogPage = 0x02;
inline constexpr std::uint8_t kAdminIdentify = 0x06;
inline constexpr std::uint8_t kIoRead = 0x02;
// Identify's CNS values.
inline constexpr std::uint8_t kCnsNamespace = 0x00;
inline constexpr std::uint8_t kCnsController = 0x01;

// The only commands the NVMe target ever sends: Identify, Get Log Page and
// Read. Every other opcode is refused before it leaves.
struct AllowedCommand {
  bool admin;
  std::uint8_t opcode;
  const char* name;
};
inline constexpr AllowedCommand kAllowedCommands[] = {
    {true, kAdminIdentify, "Identify"},
    {true, kAdminGetLogPage, "Get Log Page"},
    {false, kIoRead, "Read"},
};
bool CommandAllowed(bool admin, std::uint8_t opcode);

struct ControllerIdentity {
  std::string serial;     // SN, the 20-byte field as it stands
  std::string model;      // MN, 40 bytes
  std::string firmware;   // FR, 8 bytes
  std::uint8_t mdts = 0;  // maximum data transfer, a power of two of the minimum page; 0: none
};
// nullopt when the reply is shorter than the fields read.
std::optional<ControllerIdentity> ParseIdentifyController(std::span<const std::uint8_t> data);

struct NamespaceIdentity {
  std::uint64_t blocks = 0;         // NSZE
  std::uint32_t blockSize = 0;      // the in-use LBA format's data size
  std::uint16_t metadataBytes = 0;  // the in-use format's metadata per block
  // Why the namespace cannot be read through plain Read commands into a
  // buffer of whole blocks; empty when it can.
  std::string unusable;
};
std::optional<NamespaceIdentity> ParseIdentifyNamespace(std::span<const std::uint8_t> data);

// What the kernel's queue of the namespace says (sysfs), where it says it.
struct QueueLimits {
  std::optional<std::uint64_t> maxHwSectorsKb;
  std::optional<std::uint64_t> maxSegments;
  std::optional<std::uint64_t> dmaAlignment;
};
// The adapter's capabilities: the maximum transfer from MDTS (in pages of
// 4 KiB, the minimum page size of practically every controller) or the
// kernel's max_hw_sectors_kb where that is smaller; the pages such that a
// request of pages x 4096 - block size fits it, the segments of an unaligned
// buffer and 1 MiB.
IO_SCSI_CAPABILITIES Capabilities(std::uint8_t mdts, const QueueLimits& limits,
                                  std::uint32_t blockSize);

// The facts the disk responder answers from: INQUIRY as the translation
// gives it (vendor "NVMe", the model's first 16 characters, the last four of
// the firmware revision after its padding, the serial number for VPD page
// 0x80), the capacity from the namespace, no mode pages and no defect data.
DiskFacts Facts(const ControllerIdentity& controller, const NamespaceIdentity& ns,
                const IO_SCSI_CAPABILITIES& caps);

// Completion status as the kernel's passthrough returns it: bits 0-7 the
// status code, 8-10 its type, then CRD, More and DNR.
struct StatusMapping {
  std::uint8_t type;        // SCT
  std::uint8_t code;        // SC
  std::uint8_t scsiStatus;  // CHECK CONDITION carries the sense below
  std::uint8_t key, asc, ascq;
};
// SCSI status and fixed sense for a failed command's status; a path-related
// status (the host aborted it, the path failed) is no answer of the
// controller and becomes the transport error EIO.
ScsiCommandResult TranslateStatus(std::uint16_t status);

}  // namespace platform::nvme
