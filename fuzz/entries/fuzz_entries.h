// The fuzz targets' entry functions. Each takes one input as libFuzzer hands
// it over and returns 0; the libFuzzer drivers and the regression replay of
// the test suite call the same functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzzentry {

// The settings hive file, through the registry calls that the driver makes.
int Hive(const std::uint8_t* data, std::size_t size);
// The adapter's inquiry data list (bytes 0-2: the address looked for).
int InquiryData(const std::uint8_t* data, std::size_t size);
// One reply decoded as READ CAPACITY(10) and as READ CAPACITY(16) (bytes 0-3:
// the reported byte count, big-endian; the rest: the reply).
int Capacity(const std::uint8_t* data, std::size_t size);
// One READ DEFECT DATA reply (byte 0 bit 0: the primary list, else the grown
// one; bit 1: delivered with RECOVERED ERROR; bytes 1-4: the reported byte
// count; the rest: the reply).
int DefectList(const std::uint8_t* data, std::size_t size);
// One MODE SENSE(6) reply (byte 0: the page code; bytes 1-4: the reported
// byte count; the rest: the reply).
int ModePages(const std::uint8_t* data, std::size_t size);
// One health reply (byte 0 modulo 5: a log page, ATA IDENTIFY DEVICE, SMART
// READ DATA followed by READ THRESHOLDS, the sense of SMART RETURN STATUS,
// the NVMe SMART / Health log; byte 1: the log page's code; the rest: the
// reply), decoded, printed and recorded.
int Health(const std::uint8_t* data, std::size_t size);
// A results file as the viewer reads it (byte 0: read from a device of known
// size or from a sequential one; the rest is the file), then plotted. Built
// with the viewer.
int ResultsFile(const std::uint8_t* data, std::size_t size);

// The Drives key and its values (byte 0 bit 0: a hive file, or one value).
int Drives(const std::uint8_t* data, std::size_t size);
// libiscsi's task results, login error texts and login log lines, as the
// iSCSI backend maps them.
int IscsiResults(const std::uint8_t* data, std::size_t size);

// Identify Controller and Identify Namespace replies and completion
// statuses, as the NVMe target translates them.
int Nvme(const std::uint8_t* data, std::size_t size);

// Prepared once per process: the settings hive path, quiet output where wanted.
void InitHive();

}  // namespace fuzzentry
