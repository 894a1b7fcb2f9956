/*
 * Starts, controls and inspects a private tgtd iSCSI target for the tests. The constructor may
 * first copy the start and stop scripts into a directory owned by the test user. It then picks a
 * free loopback port and runs start-target.sh, and keeps the script's last output line as the URL
 * and tgtd's pid from the state directory. Every script or tgtadm run gets Environment() and is
 * wrapped by AsUser. Stop, Kill, Pause and Resume act on that pid and port, and the destructor
 * resumes before it stops.
 */
#include "private_target.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "program_runner.h"

namespace iscsitest {

namespace {

// Deadline in seconds for each script or tgtadm run.
constexpr int kScriptSeconds = 60;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns the last non-empty line, or "" if there is none. For example, "a\nb\n\n" gives "b".
std::string LastLine(const std::string& text) {
  std::string line;
  std::istringstream in(text);
  std::string last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  return last;
}

}  // namespace

std::string Script(const std::string& name) {
  return std::string(KELVARIN_ISCSI_SCRIPTS) + "/" + name;
}

void CopyForUser(const std::string& file, const std::string& to, std::pair<uid_t, gid_t> user) {
  std::filesystem::copy_file(file, to, std::filesystem::copy_options::overwrite_existing);
  if (chown(to.c_str(), user.first, user.second) != 0 || chmod(to.c_str(), 0755) != 0)
    throw std::runtime_error("cannot hand " + to + " to the test user");
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free port on 127.0.0.1");
  }
  close(fd);
  return ntohs(address.sin_port);
}

// Counts the fd links of the process that start with "socket:". The zeroed buffer leaves room for
// a terminator, so a link is read as at most 63 characters. A vanished process gives 0.
int SocketsOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (fds == nullptr) return 0;
  int count = 0;
  while (const dirent* entry = readdir(fds)) {
    char target[64] = {};
    const std::string link = dir + "/" + entry->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::string(target).starts_with("socket:")) {
      ++count;
    }
  }
  closedir(fds);
  return count;
}

// Returns each logged command's opcode in log order, parsed as hex; the sample line yields 0x28.
std::vector<unsigned> CommandsInLog(const std::string& log) {
  // "tgtd: iscsi_scsi_cmd_rx_start(1649) 1 28 0 0 261632 1 9a252125": the opcode is the second field.
  static const std::regex command(R"(iscsi_scsi_cmd_rx_start\(\d+\) \S+ ([0-9a-f]+) )");
  std::vector<unsigned> opcodes;
  for (std::sregex_iterator it(log.begin(), log.end(), command), end; it != end; ++it) {
    opcodes.push_back(static_cast<unsigned>(std::stoul((*it)[1].str(), nullptr, 16)));
  }
  return opcodes;
}

PrivateTarget::PrivateTarget(const std::string& image, const std::string& stateDir,
                             const TargetOptions& options)
    : stateDir_(stateDir), scriptsDir_(KELVARIN_ISCSI_SCRIPTS), options_(options) {
  if (options_.user) {
    scriptsDir_ = stateDir_ + "-scripts";
    std::filesystem::create_directories(scriptsDir_);
    if (chown(scriptsDir_.c_str(), options_.user->first, options_.user->second) != 0)
      throw std::runtime_error("cannot hand " + scriptsDir_ + " to the test user");
    for (const char* name : {"start-target.sh", "stop-target.sh"})
      CopyForUser(Script(name), scriptsDir_ + "/" + name, *options_.user);
  }
  std::string failures;
  // At most five attempts, each on a new port. A failure that does not mention "already in use"
  // ends the loop at once, and the collected output is thrown.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    const auto run = testsupport::RunProgram(
        AsUser({"bash", ScriptPath("start-target.sh"), image, std::to_string(port_)}), "/",
        Environment(), kScriptSeconds);
    if (run.exitCode == 0) {
      url_ = LastLine(run.out);
      // The pid file is read only after the script exits with 0.
      pid_ = static_cast<pid_t>(std::stol(ReadText(stateDir_ + "/tgtd.pid")));
      return;
    }
    failures += run.out + run.err;
    // Another program may have taken the port in the meantime: try another.
    if (run.err.find("already in use") == std::string::npos) break;
  }
  throw std::runtime_error("tgtd did not start:\n" + failures);
}

// Errors are swallowed because a destructor that throws during unwinding terminates the program.
PrivateTarget::~PrivateTarget() {
  try {
    Resume();
    Stop();
  } catch (...) {
  }
}

std::map<std::string, std::optional<std::string>> PrivateTarget::Environment() const {
  return {{"STATE_DIR", stateDir_},
          {"MODE_PAGES", options_.modePages},
          {"LUN_PARAMS", options_.lunParams},
          {"CHAP_USER", options_.chapUser},
          {"CHAP_SECRET", options_.chapSecret},
          {"TGTD_DEBUG", std::to_string(options_.debug)},
          {"WAIT_SECS", "20"},
          {"TGT_IPC_SOCKET", stateDir_ + "/mgmt"}};
}

std::string PrivateTarget::ScriptPath(const std::string& name) const {
  return scriptsDir_ + "/" + name;
}

// With no user set, argv is returned unchanged. Otherwise it is prefixed with setpriv, which sets
// the user's uid and gid and clears the supplementary groups.
std::vector<std::string> PrivateTarget::AsUser(std::vector<std::string> argv) const {
  if (!options_.user) return argv;
  std::vector<std::string> wrapped = {"setpriv", "--reuid=" + std::to_string(options_.user->first),
                                      "--regid=" + std::to_string(options_.user->second),
                                      "--clear-groups"};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

void PrivateTarget::Stop() {
  // Only the first call runs the stop script. After that, Resume no longer signals the pid either.
  if (stopped_) return;
  stopped_ = true;
  testsupport::RunProgram(AsUser({"bash", ScriptPath("stop-target.sh"), std::to_string(port_)}),
                          "/", Environment(), kScriptSeconds);
}

void PrivateTarget::Kill() {
  if (pid_ > 0) kill(pid_, SIGKILL);
  // The script finds it gone and removes the stale socket and lock.
  for (int i = 0; i < 100 && Running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
}

void PrivateTarget::Pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void PrivateTarget::Resume() {
  if (pid_ > 0 && !stopped_) kill(pid_, SIGCONT);
}

// The state letter is two characters past the last ')', since the command name may itself contain
// ')'. A zombie ('Z') or an unreadable stat file counts as not running.
bool PrivateTarget::Running() const {
  const std::string stat = ReadText("/proc/" + std::to_string(pid_) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string PrivateTarget::Portal() const { return "127.0.0.1:" + std::to_string(port_); }

std::string PrivateTarget::Log() const { return ReadText(stateDir_ + "/tgtd.log"); }

// Returns tgtadm's standard output only; its exit code is not checked.
std::string PrivateTarget::Show() const {
  return testsupport::RunProgram(
             AsUser({"tgtadm", "--lld", "iscsi", "--op", "show", "--mode", "target"}), "/",
             Environment(), kScriptSeconds)
      .out;
}

}  // namespace iscsitest
