/*
 * Helpers for the iSCSI run tests: writing a settings hive with a Drives key appended, and reading
 * back what a run leaves behind. That means labelled report lines, libiscsi tool lines and the
 * binary results file.
 */
#include "run_support.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace iscsitest {

// Appends the Drives key after the default settings, with one line per value and its data written
// as given, so it must already be in hive text form such as Text returns. The stream is checked
// once, after all lines.
std::string WriteDrivesHive(const std::string& path, const std::string& driveToTest,
                            const std::map<std::string, std::string>& overrides,
                            const std::vector<testsupport::HiveValue>& drives) {
  testsupport::WriteHive(path, testsupport::DefaultSettings(driveToTest, overrides));
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin\\Drives]\n";
  for (const auto& v : drives) out << "\"" << v.name << "\"=" << v.data << "\n";
  if (!out) throw std::runtime_error("cannot write hive " + path);
  return path;
}

std::string Text(const std::string& value) { return "\"" + value + "\""; }

// Example: in "            Vendor: ACME" the key starts where the blanks end, giving "ACME"; a
// line "Old Vendor: X" is passed over.
std::string ReportValue(const std::string& out, const std::string& label) {
  std::istringstream in(out);
  std::string line;
  const std::string key = label + ": ";
  while (std::getline(in, line)) {
    const auto at = line.find(key);
    // The labels stand right-aligned, blanks before them only.
    if (at != std::string::npos && line.find_first_not_of(' ') == at) {
      return line.substr(at + key.size());
    }
  }
  return "<none>";
}

std::string ToolValue(const std::string& out, const std::string& label) {
  std::istringstream in(out);
  std::string line;
  const std::string key = label + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return "<none>";
}

// Words are little-endian: bytes 80 01 00 00 read as 384. A missing file leaves read false and
// fileSize 0; a file under 4 bytes sets only fileSize; trailing bytes short of a word are dropped.
ResultsFile ReadResults(const std::string& path) {
  ResultsFile results;
  std::ifstream in(path, std::ios::binary);
  if (!in) return results;
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  results.fileSize = bytes.size();
  auto word = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
  };
  if (bytes.size() < 4) return results;
  results.read = true;
  results.length = word(0);
  for (std::size_t at = 4; at + 4 <= bytes.size(); at += 4) results.samples.push_back(word(at));
  return results;
}

}  // namespace iscsitest
