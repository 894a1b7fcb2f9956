// Whole runs of kelvarin against a LUN of the Drives key: the settings hive
// with the key, and the report lines to compare.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "program_runner.h"

namespace iscsitest {

// The nine settings (DriveToTest as given, the others with `overrides`) and
// the Drives key with `drives`, a value line each ("\"lun1\"=\"iscsi://...\"").
std::string WriteDrivesHive(const std::string& path, const std::string& driveToTest,
                            const std::map<std::string, std::string>& overrides,
                            const std::vector<testsupport::HiveValue>& drives);

// A value in the hive's text form: a string, quoted.
std::string Text(const std::string& value);

// What follows "label: " on the first report line with that label, up to
// the line's end; "<none>" when there is no such line.
std::string ReportValue(const std::string& out, const std::string& label);

// What follows "label:" on a line of the libiscsi tools' output.
std::string ToolValue(const std::string& out, const std::string& label);

// The results file's header word and samples.
struct ResultsFile {
  bool read = false;
  std::uint32_t length = 0;
  std::vector<std::uint32_t> samples;
  std::uint64_t fileSize = 0;
};
ResultsFile ReadResults(const std::string& path);

}  // namespace iscsitest
