// The run record: everything a run printed, as JSON, in the file that the
// environment variable KELVARIN_JSON names (schema: run_record.schema.json).
// The phases hand over what they printed through the Record* hooks below;
// each does nothing unless a record is kept. The record is written when the
// process ends, whichever way it ends through exit(), with the process's exit
// code: under a temporary name, then linked to its name, never replacing a
// file that is there already.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kelvarin.h"
#include "platform/scsi_port.h"
#include "test_threads.h"

// Reads KELVARIN_JSON; from here on the run is recorded. Main thread, first thing.
void RecordStart();
bool RecordActive();

// ---- main thread, report phases ----
void RecordSettings(std::uint32_t singleStepInKBytes);
void RecordCpuIdle(std::uint32_t voidTime);
void RecordAdapter(const IO_SCSI_CAPABILITIES& capabilities);
// The device report's values, the serial number null until it is found.
void RecordDevice(const std::vector<DecodedField>& identity);
// The unit serial number of VPD page 0x80, once the device report is recorded.
void RecordUnitSerialNumber(const std::string& serial);
void RecordCapacity(const DriveCapacity& capacity);
void RecordDefectListsRefused();
void RecordDefectList(DefectListKind list, const std::vector<DecodedField>& fields,
                      std::span<const PhysicalSectorDefect> defects);
// A page the report printed: its title and the values of its lines.
void RecordModePage(std::uint8_t pageCode, const std::string& title,
                    const std::vector<DecodedField>& fields);

// What the drive reports of its health (after the mode pages).
struct DriveHealth;
void RecordHealth(const DriveHealth& health);

// ---- test threads, each for its own index ----
// The thread's request size, once known: from here on the record lists the
// thread, however the run ends.
void RecordThreadStart(std::int32_t index, bool hardware, double transferKBytes, bool sameSector);
// The failed attempts of reads 1 to 4 so far (hardware level).
void RecordThreadFailures(std::int32_t index, const std::uint32_t failures[4]);
// A hardware-level thread's report as printed, with each pass's timed
// interval in microseconds (0: the pass was not timed).
void RecordHardwareThread(const HardwareReport& report, const std::uint64_t passMicroseconds[5],
                          const std::int64_t passBytes[5]);
// A software-level pass (1 to 5) whose rate was printed.
void RecordSoftwarePass(std::int32_t index, int pass, std::uint32_t requestKBytes, double rate,
                        std::uint64_t microseconds, std::int64_t bytes);
// The end of a thread: its report complete (with the exec time printed), or
// cut short by a failed read.
void RecordThreadEnd(std::int32_t index, bool completed, const std::uint32_t failures[4],
                     std::uint32_t execTime);

// ---- main thread, after the tests ----
// The geometry block as printed before the scan.
void RecordGeometry(std::int64_t cylinders, std::uint32_t heads, std::uint32_t sectors,
                    std::uint32_t bytesPerSector, std::uint64_t capacityBytes);
void RecordScan(std::uint32_t stepBytes, const std::uint32_t* samples, std::uint32_t steps);
void RecordResultsFile(bool written, const std::string& whyNot);
// The utilisation as printed, and as the probe measured it.
void RecordCpuLoaded(std::uint32_t ioTime, double printedPercent, double measuredPercent);
// What the process used of the processors while the test threads ran.
void RecordProcessorTime(std::uint64_t userUs, std::uint64_t systemUs, std::uint64_t wallUs,
                         unsigned processors);
// The scan was stopped by `signal` after `steps` steps: the record of what was
// measured is written now (exit code 128 + signal), then the process ends
// by the signal.
[[noreturn]] void RecordStoppedScanAndEnd(int signal, std::uint32_t stepBytes,
                                          const std::uint32_t* samples, std::uint32_t steps);

// ---- a hardware-level thread's failed READ(10), on its own thread ----
// The failing request's first block and the sense bytes it delivered.
void RecordThreadReadFailure(std::int32_t index, int read, std::uint32_t block,
                             const std::uint8_t* sense, std::size_t senseLength);

// ---- the scan's findings on a failing surface (after RecordScan) ----
struct SurfaceFindings;
// The unreadable ranges, each step's state, and the map written (empty: none).
void RecordSurface(const SurfaceFindings& findings, const std::string& mapPath);
