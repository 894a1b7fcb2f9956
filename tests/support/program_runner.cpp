/*
 * Starts a program in its own process group with standard output and standard error piped back,
 * reads both until they close or a deadline passes (then kills the whole group), reaps the child
 * and turns its wait status into an exit code. The rest builds what a whole-program run needs: a
 * .reg-style hive of settings, a non-zero image file, and a digest taken by running sha256sum
 * through the same runner. WithoutSlowPlaces strips timing-dependent report lines from captured
 * standard error so that outputs can be compared.
 */
#include "program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testsupport {
namespace {

// Copies this process's environment, splitting each entry at its first '=' (entries without one
// are dropped), then applies `env`: a value sets the variable and std::nullopt erases it. For
// example, {"LANG": std::nullopt} removes LANG. The result is sorted by name because it comes from
// a std::map.
std::vector<std::string> MergedEnvironment(
    const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) {
      merged[name] = *value;
    } else {
      merged.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

// The pointers point into each string's own buffer, so `strings` must outlive the result and must
// not change. The trailing nullptr ends the array, as exec-style calls need.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& cwd,
                         const std::map<std::string, std::optional<std::string>>& env,
                         int timeoutSeconds, const ProgramWatcher& watch) {
  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 actions below still give the
  // child working descriptors 1 and 2, because dup2 clears that flag on the copy.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // With standard input on /dev/null, the child never waits for terminal input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Process group 0 makes the child lead a new group whose id is its pid, so kill(-pid) on timeout
  // also reaches any processes it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> args = argv;
  std::vector<std::string> envStrings = MergedEnvironment(env);
  auto cargs = CStrings(args);
  auto cenv = CStrings(envStrings);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargs[0], &actions, &attr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must close its write ends, or read would never see end-of-file after the child
  // exits.
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
  }

  ProgramResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  // Counts the pipes still open. The loop ends only when both have reached end-of-file or an
  // error, or when the deadline passes.
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      result.timedOut = true;
      kill(-pid, SIGKILL);
      break;
    }
    // With a watcher, poll waits at most 1 ms so the watcher is called about every millisecond.
    // Without one, it sleeps up to the time left.
    int n = poll(fds, 2, watch ? 1 : static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // Closed pipes are marked -1, which poll ignores.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || (got < 0 && errno != EINTR)) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
    if (watch) watch(pid, result.out);
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  // After a timeout kill, this still reaps the child. The wait is retried when a signal interrupts
  // it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // Death by signal is reported as 128 plus the signal number, as shells do. For example, a
    // timed-out run killed by SIGKILL (9) gives 137.
    result.exitCode = 128 + WTERMSIG(status);
    result.coreDumped = WCOREDUMP(status);
  }
  return result;
}

// The path comes from the compile-time KELVARIN_EXE macro.
std::string KelvarinPath() { return KELVARIN_EXE; }

std::vector<HiveValue> DefaultSettings(const std::string& driveToTest,
                                       const std::map<std::string, std::string>& overrides) {
  // The dword data is hexadecimal: NumberOfIoRequests 00000200 is 512, and SingleStepInKBytes
  // 00000400 is 1024.
  std::vector<HiveValue> values = {
      {"NumberOfThreads", "dword:00000002"},      {"ShowDefectList", "dword:00000001"},
      {"DebugOutput", "dword:00000000"},          {"SameSectorIo", "dword:00000000"},
      {"DriveToTest", "\"" + driveToTest + "\""}, {"ShowCacheSpeed", "dword:00000001"},
      {"NumberOfIoRequests", "dword:00000200"},   {"SoftwareIo", "dword:00000000"},
      {"SingleStepInKBytes", "dword:00000400"},
  };
  std::vector<HiveValue> out;
  for (auto& v : values) {
    auto it = overrides.find(v.name);
    if (it != overrides.end()) v.data = it->second;
    // An override with empty data drops the setting. For example, {"SoftwareIo", ""} leaves
    // SoftwareIo out of the hive.
    if (!v.data.empty()) out.push_back(v);
  }
  // Optional settings (ShowHealth) after the nine.
  for (const auto& [name, data] : overrides) {
    // Overrides that do not name one of the nine are appended after them in name order. An empty
    // one is skipped.
    const bool nine = std::any_of(values.begin(), values.end(),
                                  [&name](const HiveValue& v) { return v.name == name; });
    if (!nine && !data.empty()) out.push_back({name, data});
  }
  return out;
}

std::string WriteHive(const std::string& path, const std::vector<HiveValue>& values) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Data is written as given, so string values must already carry their quotes.
  out << "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kelvarin]\n";
  for (const auto& v : values) out << "\"" << v.name << "\"=" << v.data << "\n";
  if (!out) throw std::runtime_error("cannot write hive " + path);
  return path;
}

void MakeImage(const std::string& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // One 1 MiB block is refilled each round from the running generator, so blocks do not repeat.
  // The last write is cut to what remains: 1.5 MiB is written as 1 MiB and then 512 KiB.
  std::vector<char> block(1 << 20);
  std::uint64_t written = 0;
  std::uint32_t x = 0x9E3779B9u;
  while (written < bytes) {
    for (auto& c : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      // Setting the low bit makes every byte odd and so never zero.
      c = static_cast<char>(x | 1);
    }
    auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - written));
    out.write(block.data(), n);
    written += static_cast<std::uint64_t>(n);
  }
  if (!out) throw std::runtime_error("cannot write image " + path);
}

std::string Sha256OfFile(const std::string& path) {
  auto r = RunProgram({"/usr/bin/sha256sum", path}, ".", {}, 300);
  if (r.exitCode != 0) throw std::runtime_error("sha256sum failed on " + path);
  // sha256sum's line starts with the 64 hex digits of the digest, followed by the file name.
  return r.out.substr(0, 64);
}

std::string WithoutSlowPlaces(const std::string& err) {
  // Each match runs to and includes its newline, so whole lines of either slow-step form disappear
  // and nothing else changes.
  static const std::regex kSlow(
      "kelvarin: [0-9]+ (slow steps slower than [0-9]+x the median step at [^\n]*|more steps "
      "were slow only once)\n");
  return std::regex_replace(err, kSlow, "");
}

}  // namespace testsupport
