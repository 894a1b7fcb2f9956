// The small helpers that tests of every layer share: a temporary directory,
// whole files as text, hive value text, counting in output, and what a call
// prints on standard output.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace testsupport {

// A fresh directory under `base` (by default the system's temporary
// directory), removed with its contents on destruction, read-only
// subdirectories included.
class TempDir {
 public:
  explicit TempDir(const std::string& base = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Replaces the file at `path` with `text`; throws when it cannot.
void WriteText(const std::string& path, const std::string& text);
// The whole file, byte for byte (empty when it cannot be read).
std::string ReadFileBytes(const std::string& path);

// A number as a hive value line writes it after the '=': "dword:0000000a".
std::string Dword(std::uint32_t value);

// How often `what` occurs in `text`, overlapping occurrences included.
std::size_t Count(const std::string& text, const std::string& what);

// Standard error (or a terminal's text) without the CPU probe's note, which
// a run prints when its probe measured outside 0 to 100 percent: on a busy
// machine that may happen to any run.
std::string WithoutProbeNote(const std::string& err);

// One block line of a GNU ddrescue mapfile: position, size and status.
using MapLine = std::tuple<std::uint64_t, std::uint64_t, char>;
// The block lines of a mapfile, after its comments and its status line.
std::vector<MapLine> ReadMap(const std::string& text);

// Runs `phase` and returns what it printed on standard output.
template <class Phase>
std::string CaptureOutput(Phase&& phase) {
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  phase();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace testsupport
