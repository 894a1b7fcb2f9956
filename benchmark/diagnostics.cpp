#include "kelvarin.h"
#include "run_state.h"

// Scaffold: replaced by the request layer.
void FillPassThru(PassThruRequest&, UCHAR, ULONG) {}
void FillPassThruDir(PassThruDirRequest&, UCHAR, ULONG, void*) {}
bool RequestSucceeded(const SCSI_PASS_THROUGH&, BOOL) { return false; }
bool DefectRequestSucceeded(const PassThruDirRequest&, BOOL) { return false; }
void PrintErrorMessage(DWORD) {}
void PrintStatusResults(std::int32_t, DWORD, const void*, DWORD) {}
void PrintSenseInfo(const void*) {}
void PrintDataBuffer(const void*, DWORD) {}
std::uint8_t* AllocateAlignedBuffer(DWORD, DWORD) { return nullptr; }
