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

// ---- test threads, each for its own index ----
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
void RecordScan(std::uint32_t stepBytes, const std::uint32_t* samples, std::uint32_t steps);
void RecordResultsFile(bool written, const std::string& whyNot);
void RecordCpuLoaded(std::uint32_t ioTime, double utilization);
