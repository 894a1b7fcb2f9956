// A private iSCSI target for the tests: tgtd on a free port of 127.0.0.1,
// with its own control socket and state directory, started and stopped by
// the scripts beside this file (start-target.sh, stop-target.sh).
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace iscsitest {

inline constexpr char kTargetName[] = "iqn.2024-01.test.local:bench-disk";

struct TargetOptions {
  std::string modePages;  // MODE_PAGES: PAGE:SUBPAGE:LEN:b2:... blank-separated
  std::string lunParams;  // LUN_PARAMS, e.g. vendor_id=ACME
  std::string chapUser;   // CHAP_USER and CHAP_SECRET: logins need them
  std::string chapSecret;
  int debug = 0;  // TGTD_DEBUG: 1 logs every command
  // Runs the scripts (and so tgtd) as this user, when the tests run as root.
  std::optional<std::pair<uid_t, gid_t>> user;
};

class PrivateTarget {
 public:
  // Starts tgtd with `image` as LUN 1, its state in `stateDir`; throws
  // std::runtime_error with the script's output when it cannot.
  PrivateTarget(const std::string& image, const std::string& stateDir,
                const TargetOptions& options = {});
  ~PrivateTarget();
  PrivateTarget(const PrivateTarget&) = delete;
  PrivateTarget& operator=(const PrivateTarget&) = delete;

  // The orderly stop: tgtd takes its target offline, closes every session and exits.
  void Stop();
  // The target vanishes at once: SIGKILL (the state is cleaned up afterwards).
  void Kill();
  // Freezes and thaws tgtd: its sessions stay open and nothing is answered.
  void Pause();
  void Resume();
  bool Running() const;

  const std::string& Url() const { return url_; }  // iscsi://127.0.0.1:PORT/<iqn>/1
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  std::string Portal() const;  // 127.0.0.1:PORT
  // tgtd's log (with debug 1, a line per command received).
  std::string Log() const;
  // tgtadm --op show --mode target, from the private control socket.
  std::string Show() const;

 private:
  std::map<std::string, std::optional<std::string>> Environment() const;
  std::vector<std::string> AsUser(std::vector<std::string> argv) const;
  std::string ScriptPath(const std::string& name) const;

  std::string stateDir_;
  // Where the scripts run from: this directory, or a copy the user owns.
  std::string scriptsDir_;
  TargetOptions options_;
  std::string url_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool stopped_ = false;
};

// A port of 127.0.0.1 that nothing listens on right now.
int FreePort();

// The script of this directory at `name`.
std::string Script(const std::string& name);

// Copies `file` to `to`, owned by `user` and readable and runnable by all:
// another user than the tests' may not reach into the build or source tree.
void CopyForUser(const std::string& file, const std::string& to, std::pair<uid_t, gid_t> user);

// Sockets held open by a process (0 once it is gone).
int SocketsOf(pid_t pid);

// The opcodes of the SCSI commands in a log of tgtd started with debug 1.
std::vector<unsigned> CommandsInLog(const std::string& log);

}  // namespace iscsitest
