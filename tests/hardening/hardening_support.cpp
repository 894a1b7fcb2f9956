/*
 * Linux-side helpers for the hardening tests. WatchedRun forwards to testsupport's runner with a
 * watcher. ThreadsOf reads /proc. StateOf and Describe snapshot an image for equality checks.
 * NoLeakCheckUnderPtrace and Sanitized adapt runs to sanitizer builds. StraceUsable checks that
 * strace can trace before ParseStrace turns an strace -f log into one record per call.
 */
#include "hardening_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace hardening {

testsupport::ProgramResult WatchedRun(const std::vector<std::string>& argv, const std::string& cwd,
                                      const std::map<std::string, std::optional<std::string>>& env,
                                      int timeoutSeconds, const Watcher& watch) {
  return testsupport::RunProgram(argv, cwd, env, timeoutSeconds, watch);
}

// /proc/<pid>/task holds one entry per thread plus "." and "..", which the dot test skips. A
// process that is gone fails opendir and reads as 0.
int ThreadsOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return 0;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

FileState StateOf(const std::string& path) {
  struct stat st {};
  // A missing image throws, so a test comparing states fails loudly instead of comparing empty
  // values.
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  FileState state;
  state.sha256 = testsupport::Sha256OfFile(path);
  state.size = static_cast<std::uint64_t>(st.st_size);
  // Nanoseconds since the epoch: 2 s and 5 ns give 2000000005, so a rewrite within the same second
  // still changes the value.
  state.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return state;
}

std::string Describe(const FileState& state) {
  std::ostringstream out;
  out << "sha256 " << state.sha256 << ", " << state.size << " bytes, mtime " << state.mtimeNs
      << " ns";
  return out.str();
}

// Keeps any existing options: "halt_on_error=1" becomes "halt_on_error=1:detect_leaks=0", and an
// unset or empty variable gives just "detect_leaks=0".
std::pair<std::string, std::optional<std::string>> NoLeakCheckUnderPtrace() {
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string value = options != nullptr ? options : "";
  if (!value.empty()) value += ":";
  return {"ASAN_OPTIONS", value + "detect_leaks=0"};
}

// GCC defines __SANITIZE_ADDRESS__ or __SANITIZE_THREAD__, and Clang answers through
// __has_feature. The nested #if keeps __has_feature out of any compiler that lacks it.
bool Sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// The probe traces no calls of /bin/true. A nonzero exit, as where ptrace is forbidden, puts
// strace's stderr in why, which must not be null.
bool StraceUsable(std::string* why) {
  if (access("/usr/bin/strace", X_OK) != 0) {
    *why = "strace is not installed";
    return false;
  }
  const auto probe = testsupport::RunProgram(
      {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=none", "/bin/true"}, "/", {},
      30);
  if (probe.exitCode != 0) {
    *why = "strace cannot trace here: " + probe.err;
    return false;
  }
  return true;
}

std::vector<Syscall> ParseStrace(const std::string& log) {
  // "PID name(args) = result", or "PID name(args <unfinished ...>" and later
  // "PID <... name resumed>rest) = result".
  static const std::regex whole(R"(^(\d+)\s+(\w+)\((.*)\)\s+=\s+(.*)$)");
  static const std::regex unfinished(R"(^(\d+)\s+(\w+)\((.*) <unfinished \.\.\.>$)");
  static const std::regex resumed(R"(^(\d+)\s+<\.\.\. (\w+) resumed>(.*)\)\s+=\s+(.*)$)");
  std::vector<Syscall> calls;
  // Keyed by pid because a thread is inside one call at a time. A second unfinished line for the
  // same pid replaces the first.
  std::map<int, Syscall> pending;
  std::istringstream in(log);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, unfinished)) {
      Syscall call{std::stoi(m[1]), m[2], m[3], ""};
      pending[call.pid] = call;
    } else if (std::regex_match(line, m, resumed)) {
      const int pid = std::stoi(m[1]);
      // For example, "101 pwrite64(3, "abc", 3, 0 <unfinished ...>" and then "101 <... pwrite64
      // resumed>) = 3" give args `3, "abc", 3, 0` and result "3". A resumed half with no pending
      // start keeps only its own text.
      Syscall call = pending.count(pid) ? pending[pid] : Syscall{pid, m[2], "", ""};
      pending.erase(pid);
      call.args += m[3];
      call.result = m[4];
      calls.push_back(call);
    } else if (std::regex_match(line, m, whole)) {
      calls.push_back(Syscall{std::stoi(m[1]), m[2], m[3], m[4]});
    }
  }
  // A call that never returned (the process ended inside it) still counts.
  for (auto& [pid, call] : pending) calls.push_back(call);
  return calls;
}

}  // namespace hardening
