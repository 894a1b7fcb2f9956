// Whole-program tests: run the built kelvarin (or another program) with a
// temporary settings hive, capture what it prints and how it ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_kit.h"

namespace testsupport {

struct ProgramResult {
  int exitCode = -1;  // exit status, or 128 + signal
  bool timedOut = false;
  bool coreDumped = false;  // ended by a signal, and the kernel wrote its core
  std::string out;          // standard output, byte for byte
  std::string err;          // standard error
};

// Called about every millisecond while a watched program runs, with its pid
// and what it has printed so far (to act on the program from outside).
using ProgramWatcher = std::function<void(pid_t pid, const std::string& out)>;

// Runs `argv` (argv[0] looked up in PATH) in `cwd` with the current
// environment plus `env` (a value of std::nullopt removes the variable). Kills
// the program after `timeoutSeconds`.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd,
                         const std::map<std::string, std::optional<std::string>>& env = {},
                         int timeoutSeconds = 120, const ProgramWatcher& watch = {});

// Path of the built kelvarin.
std::string KelvarinPath();

// One value line of a hive, written as it stands after the '=' (for example
// "dword:00000004", "\"./disk.img\"", "hex:01,02").
struct HiveValue {
  std::string name;
  std::string data;
};

// The nine settings with the given overrides; a value whose data is empty is
// left out, and an override of another name (an optional setting) follows them.
std::vector<HiveValue> DefaultSettings(const std::string& driveToTest,
                                       const std::map<std::string, std::string>& overrides = {});
// Writes a hive file with the Kelvarin key holding `values`; returns its path.
std::string WriteHive(const std::string& path, const std::vector<HiveValue>& values);

// An image file of `bytes` bytes of real (non-zero, non-sparse) data.
void MakeImage(const std::string& path, std::uint64_t bytes);

std::string Sha256OfFile(const std::string& path);  // via sha256sum

// Standard error without the lines that name slow places of a scan, which
// a busy machine can give any run of a healthy image.
std::string WithoutSlowPlaces(const std::string& err);

}  // namespace testsupport
