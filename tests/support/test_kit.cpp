/*
 * Implements the shared test helpers as free functions with no shared state; only TempDir holds a
 * resource, the directory its constructor creates and its destructor deletes with everything
 * inside it.
 */
#include "test_kit.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir(const std::string& base) {
  const std::filesystem::path parent =
      base.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(base);
  // mkdtemp rewrites the trailing XXXXXX in place, so it is handed the string's own mutable buffer
  // and the string then holds the real name.
  std::string pattern = (parent / "kelvarin-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + base);
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only directories behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Each directory gains owner permissions when the iterator reaches it, before the next
    // increment descends into it, so its entries can be listed and later removed.
    if (it->is_directory(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes first, so a failed write of buffered text also shows in the stream state
  // checked next.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Dword(std::uint32_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "dword:%08x", value);
  return text;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  // Resuming one past each hit, not past its end, counts overlaps: "aaa" holds "aa" twice.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

std::string WithoutProbeNote(const std::string& err) {
  std::string text = err;
  for (const char* note :
       {"kelvarin: the CPU probe was disturbed: ",
        "kelvarin: no test thread ran, so the CPU probe did not run under load"}) {
    // The search resumes where the erased line began, because the rest of the text moved there; a
    // note with no newline after it is cut to the end of the text.
    for (auto at = text.find(note); at != std::string::npos; at = text.find(note, at)) {
      const auto end = text.find('\n', at);
      text.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
  }
  return text;
}

std::vector<MapLine> ReadMap(const std::string& text) {
  std::vector<MapLine> lines;
  std::istringstream in(text);
  std::string line;
  bool statusLine = true;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The first line that is neither blank nor a comment is the status line, not a block, so it is
    // dropped.
    if (statusLine) {
      statusLine = false;
      continue;
    }
    std::istringstream fields(line);
    std::string pos;
    std::string size;
    char status = 0;
    fields >> pos >> size >> status;
    // Fields are read as hexadecimal, a 0x prefix allowed: "0x200 0x400 +" gives (512, 1024, '+').
    lines.emplace_back(std::stoull(pos, nullptr, 16), std::stoull(size, nullptr, 16), status);
  }
  return lines;
}

}  // namespace testsupport
