// The drive's grown and primary defect lists in the physical sector format.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "byte_fields.h"
#include "kelvarin.h"
#include "run_state.h"

namespace {

constexpr UCHAR kReadDefectData10 = 0x37;
constexpr UCHAR kGrownListPhysicalSector = 0x0D;
constexpr UCHAR kPrimaryListPhysicalSector = 0x15;
constexpr std::int32_t kDefectBufferSize = 0xFFFF;
constexpr DWORD kDirectRecordLength = 80;
constexpr std::uint32_t kListHeaderSize = 4;
constexpr std::uint32_t kDescriptorSize = 8;

// Each list's buffer lives for the rest of the run, like every transfer
// buffer; the grown list's stays referenced here once IoBufferMain moves on.
std::uint8_t* ListBuffers[2] = {};

void PrintDescriptors(std::uint16_t DefectListLength) {
  // Whole descriptors inside both the reported list and the buffer; the
  // counter is wide so that it cannot wrap at the end of a full buffer.
  const std::uint32_t listEnd = kListHeaderSize + DefectListLength;
  const std::uint32_t end = listEnd < kDefectBufferSize ? listEnd : kDefectBufferSize;
  std::uint32_t printed = 0;
  for (std::uint32_t BBlockCounter = kListHeaderSize; BBlockCounter + kDescriptorSize <= end;
       BBlockCounter += kDescriptorSize) {
    const std::uint8_t* descriptor = IoBufferMain + BBlockCounter;
    std::uint32_t Cylinder = BigEndian24(descriptor);
    std::uint32_t head = descriptor[3];
    std::int32_t Sector = static_cast<std::int32_t>(BigEndian32(descriptor + 4));
    std::printf("               Cylinder: %05d  Head: %02d  Sector: %05d\n",
                static_cast<int>(Cylinder), static_cast<int>(head), static_cast<int>(Sector));
    ++printed;
  }
  if (listEnd > static_cast<std::uint32_t>(kDefectBufferSize)) {
    // The drive claims more than the buffer holds: say what is missing.
    std::printf("             Descriptors not returned: %d\n",
                static_cast<int>(DefectListLength / kDescriptorSize - printed));
  }
}

void ReadDefectList(std::size_t list, UCHAR listSelect, const char* title) {
  TransferSize.store(kDefectBufferSize);
  IoBufferMain = AllocateAlignedBuffer(kDefectBufferSize, IoScsiData.AlignmentMask);
  ListBuffers[list] = IoBufferMain;
  // What the drive does not send reads as 0, never as stale heap bytes.
  std::memset(IoBufferMain, 0, kDefectBufferSize);
  FillPassThruDir(ScsiPassThruDir, 10, kDefectBufferSize, IoBufferMain);
  ScsiPassThruDir.Sptd.Cdb[0] = kReadDefectData10;
  ScsiPassThruDir.Sptd.Cdb[2] = listSelect;
  ScsiPassThruDir.Sptd.Cdb[7] = (kDefectBufferSize >> 8) & 0xFF;
  ScsiPassThruDir.Sptd.Cdb[8] = kDefectBufferSize & 0xFF;
  LengthMain = kDirectRecordLength;
  ScsiResultMain = DeviceIoControl(ScsiPortHandMain, IOCTL_SCSI_PASS_THROUGH_DIRECT,
                                   &ScsiPassThruDir, kDirectRecordLength, &ScsiPassThruDir,
                                   kDirectRecordLength, &ReturnedMain, nullptr);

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

  std::uint16_t DefectListLength = static_cast<std::uint16_t>(BigEndian16(IoBufferMain + 2));
  std::printf("%s", title);
  std::printf("\n       Defect list length (in Bytes): %d\n", DefectListLength);
  std::printf("             Number of bad sector(s): %d\n", DefectListLength / 8);
  if (DefectListLength != 0) {
    std::printf("\n");
    PrintDescriptors(DefectListLength);
  }
}

}  // namespace

void ShowDefectLists() {
  if (ShowDefectList != 1) {
    std::printf("\n\n            Defect list(s) execution ability refused by User\n");
    return;
  }
  ReadDefectList(0, kGrownListPhysicalSector,
                 "\n\n                  Grown defect list (User defects)\n");
  ReadDefectList(1, kPrimaryListPhysicalSector,
                 "\n\n                 Primary defect list (OEM defects)\n");
}
