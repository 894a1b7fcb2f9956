// The drive's grown and primary defect lists in the physical sector format.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kelvarin.h"
#include "run_record.h"
#include "run_state.h"

namespace {

constexpr std::int32_t kDefectBufferSize = 0xFFFF;
constexpr std::uint32_t kListHeaderSize = 4;
constexpr std::uint32_t kDescriptorSize = 8;

struct DefectList {
  UCHAR listSelect;   // CDB byte 2: the list and the physical sector format
  const char* title;  // printed verbatim
};

// Report texts are printed verbatim, spelling included: do not edit them.
constexpr DefectList kDefectLists[] = {
    {0x0D, "\n\n                  Grown defect list (User defects)\n"},
    {0x15, "\n\n                 Primary defect list (OEM defects)\n"},
};

// Each list's buffer lives for the rest of the run, like every transfer
// buffer; the grown list's stays referenced here once IoBufferMain moves on.
std::uint8_t* ListBuffers[2] = {};

void AppendDescriptors(std::string& out, std::span<const std::uint8_t> list,
                       std::uint16_t DefectListLength) {
  // Whole descriptors inside both the reported list and the buffer; the
  // counter is wide so that it cannot wrap at the end of a full buffer.
  const std::uint32_t listEnd = kListHeaderSize + DefectListLength;
  const std::uint32_t end =
      listEnd < list.size() ? listEnd : static_cast<std::uint32_t>(list.size());
  std::uint32_t printed = 0;
  for (std::uint32_t BBlockCounter = kListHeaderSize; BBlockCounter + kDescriptorSize <= end;
       BBlockCounter += kDescriptorSize) {
    const std::uint8_t* descriptor = list.data() + BBlockCounter;
    std::uint32_t Cylinder = scsi::GetBe24(descriptor);
    std::uint32_t head = descriptor[3];
    std::int32_t Sector = static_cast<std::int32_t>(scsi::GetBe32(descriptor + 4));
    AppendFormat(out, "               Cylinder: %05d  Head: %02d  Sector: %05d\n",
                 static_cast<int>(Cylinder), static_cast<int>(head), static_cast<int>(Sector));
    ++printed;
  }
  if (listEnd > list.size()) {
    // The drive claims more than the buffer holds: say what is missing.
    AppendFormat(out, "             Descriptors not returned: %d\n",
                 static_cast<int>(DefectListLength / kDescriptorSize - printed));
  }
}

void ReadDefectList(DefectListKind kind) {
  const auto list = static_cast<std::size_t>(kind);
  TransferSize.store(kDefectBufferSize);
  IoBufferMain = AllocateAlignedBuffer(kDefectBufferSize, IoScsiData.AlignmentMask);
  ListBuffers[list] = IoBufferMain;
  // What the drive does not send reads as 0, never as stale heap bytes.
  std::memset(IoBufferMain, 0, kDefectBufferSize);
  FillPassThruDir(ScsiPassThruDir, 10, kDefectBufferSize, IoBufferMain);
  ScsiPassThruDir.Sptd.Cdb[0] = scsi::kReadDefectData10;
  ScsiPassThruDir.Sptd.Cdb[2] = kDefectLists[list].listSelect;
  scsi::PutBe16(ScsiPassThruDir.Sptd.Cdb + 7, kDefectBufferSize);
  SendDirect(ScsiPassThruDir);

  if (!DefectRequestSucceeded(ScsiPassThruDir, ScsiResultMain)) {
    if (DebugOutput) {
      PrintStatusResults(ScsiResultMain, ReturnedMain, &ScsiPassThruDir, LengthMain);
      // The count comes back from the device side; the buffer holds no more.
      DWORD transferred = ScsiPassThruDir.Sptd.DataTransferLength;
      if (transferred > static_cast<DWORD>(kDefectBufferSize)) transferred = kDefectBufferSize;
      PrintDataBuffer(IoBufferMain, transferred);
    }
    return;
  }

  const DeviceReply reply{std::span<const std::uint8_t>(IoBufferMain, kDefectBufferSize),
                          ScsiPassThruDir.Sptd.DataTransferLength};
  const std::string report = DefectListReport(kind, reply);
  std::fputs(report.c_str(), stdout);
  RecordDefectList(kind, report);
}

}  // namespace

std::string DefectListReport(DefectListKind list, DeviceReply reply) {
  std::uint16_t DefectListLength = static_cast<std::uint16_t>(scsi::GetBeField(reply.bytes, 2, 2));
  std::string out = kDefectLists[static_cast<std::size_t>(list)].title;
  AppendFormat(out, "\n       Defect list length (in Bytes): %d\n", DefectListLength);
  AppendFormat(out, "             Number of bad sector(s): %d\n", DefectListLength / 8);
  if (DefectListLength != 0) {
    out += "\n";
    AppendDescriptors(out, reply.bytes, DefectListLength);
  }
  return out;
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
