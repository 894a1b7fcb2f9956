#include "hardening_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace hardening {

std::string Dword(std::uint32_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "dword:%08x", value);
  return text;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

namespace {

std::vector<std::string> Environment(const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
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

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

testsupport::ProgramResult WatchedRun(const std::vector<std::string>& argv, const std::string& cwd,
                                      const std::map<std::string, std::optional<std::string>>& env,
                                      int timeoutSeconds, const Watcher& watch) {
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> args = argv;
  std::vector<std::string> envStrings = Environment(env);
  auto cargs = Pointers(args);
  auto cenv = Pointers(envStrings);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, cargs[0], &actions, &attr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }

  testsupport::ProgramResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      kill(-pid, SIGKILL);
      break;
    }
    const int n = poll(fds, 2, 1);
    if (n < 0 && errno != EINTR) break;
    for (auto& f : fds) {
      if (f.fd < 0 || f.revents == 0) continue;
      const ssize_t got = read(f.fd, buffer, sizeof buffer);
      if (got > 0) {
        (&f == &fds[0] ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(f.fd);
        f.fd = -1;
        --open;
      }
    }
    if (watch) watch(pid, result.out);
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exitCode = 128 + WTERMSIG(status);
  }
  return result;
}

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
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  FileState state;
  state.sha256 = testsupport::Sha256OfFile(path);
  state.size = static_cast<std::uint64_t>(st.st_size);
  state.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return state;
}

std::string Describe(const FileState& state) {
  std::ostringstream out;
  out << "sha256 " << state.sha256 << ", " << state.size << " bytes, mtime " << state.mtimeNs
      << " ns";
  return out.str();
}

std::pair<std::string, std::optional<std::string>> NoLeakCheckUnderPtrace() {
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string value = options != nullptr ? options : "";
  if (!value.empty()) value += ":";
  return {"ASAN_OPTIONS", value + "detect_leaks=0"};
}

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

bool StraceUsable(std::string* why) {
  if (access("/usr/bin/strace", X_OK) != 0) {
    *why = "strace is not installed";
    return false;
  }
  const auto probe = testsupport::RunProgram(
      {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=none", "/bin/true"}, "/",
      {}, 30);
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
