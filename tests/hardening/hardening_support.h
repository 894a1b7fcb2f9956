// Helpers of the hardening tests: a whole-program run that the test can act
// on while it runs, the state of an image file, and strace.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "program_runner.h"

namespace hardening {

using testsupport::Count;
using testsupport::Dword;

// Runs `argv` like testsupport::RunProgram, calling `watch` with the child's
// pid and its output so far about every millisecond while it runs.
using Watcher = testsupport::ProgramWatcher;
testsupport::ProgramResult WatchedRun(const std::vector<std::string>& argv, const std::string& cwd,
                                      const std::map<std::string, std::optional<std::string>>& env,
                                      int timeoutSeconds, const Watcher& watch);

// Threads of a running process (entries of /proc/<pid>/task); 0 once it is gone.
int ThreadsOf(pid_t pid);

// What must not change about an image: its bytes, size and modification time.
struct FileState {
  std::string sha256;
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const FileState&) const = default;
};
FileState StateOf(const std::string& path);
std::string Describe(const FileState& state);

// The environment entry that turns LeakSanitizer off for a program run under
// strace (it cannot work under ptrace), keeping the other sanitizer options.
std::pair<std::string, std::optional<std::string>> NoLeakCheckUnderPtrace();

// True when this build runs under AddressSanitizer or ThreadSanitizer.
bool Sanitized();

// strace, when it is installed and may trace here.
bool StraceUsable(std::string* why);

// One system call of an strace -f log, its unfinished and resumed halves joined.
struct Syscall {
  int pid = 0;
  std::string name;
  std::string args;    // the text between the parentheses
  std::string result;  // after " = "
};
std::vector<Syscall> ParseStrace(const std::string& log);

}  // namespace hardening
