/*
 * Builds a test guest session in two phases: the recording methods each append one line to the
 * plan text, and the run methods also write a settings hive into stage/hives under the case name.
 * Some of them set flags that make Boot ship an extra tool. Boot writes plan.txt, locates the
 * kernel, runs the runner with the program files, tools, hives, plan and extra runner arguments,
 * and keeps a reason in why_ when anything fails. Case, Ref and HasRef then read what the guest
 * brought back under back/out and back/ref. Every plan call must come before Boot, and the readers
 * only find results after it.
 */
#include "guest_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace scsivm {
namespace {

// sg3_utils tools the guest uses for its references (their shared libraries
// travel with them).
constexpr const char* kTools[] = {"sg_inq", "sg_readcap", "sg_modes", "sg_raw"};

// Tries each PATH entry in order and returns the first executable match. An unset or empty PATH
// falls back to "/usr/bin:/bin", and empty entries are skipped rather than taken as the current
// directory. An empty result means not found, which Boot reports as a missing tool.
std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr && *path != '\0' ? path : "/usr/bin:/bin");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    if (d.empty()) continue;
    fs::path p = fs::path(d) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// Strips only trailing newlines and blanks, so the runner's "/root/k\n" becomes "/root/k"; leading
// blanks stay.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A 5000-byte log cut to 4000 gives "..." followed by its last 4000 bytes; text at or under the
// limit comes back whole.
std::string Tail(const std::string& text, std::size_t bytes) {
  return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

}  // namespace

// The debug flag becomes Dword(1) or Dword(0).
std::map<std::string, std::string> ReportOnly(bool debug) {
  return {
      {"NumberOfThreads", Dword(0)}, {"ShowDefectList", Dword(1)}, {"DebugOutput", Dword(debug)}};
}

// Truncating the fresh file to the wanted length writes no data, so the image is sparse wherever
// the filesystem keeps holes. On a failed ftruncate the descriptor is closed before the throw.
void SparseImage(const std::string& path, std::uint64_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot create image " + path);
  }
  ::close(fd);
}

// Fills the first of the four MBR partition entries (offset 446) as a type 0x83 partition, with
// start and length as little-endian LBA values, and ends the sector with the 55 AA signature. The
// file must already exist (no O_CREAT), and only its first 512 bytes are overwritten.
void WritePartitionTable(const std::string& path, std::uint32_t firstBlock, std::uint32_t blocks) {
  std::uint8_t mbr[512] = {};
  std::uint8_t* entry = mbr + 446;
  const auto le32 = [](std::uint8_t* at, std::uint32_t v) {
    // Least significant byte first: 2048 is written as 00 08 00 00.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  // CHS fields say "use the LBA fields".
  entry[1] = 0xFE, entry[2] = 0xFF, entry[3] = 0xFF;
  entry[4] = 0x83;
  entry[5] = 0xFE, entry[6] = 0xFF, entry[7] = 0xFF;
  le32(entry + 8, firstBlock);
  le32(entry + 12, blocks);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && ::pwrite(fd, mbr, sizeof mbr, 0) == static_cast<ssize_t>(sizeof mbr);
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("cannot write the partition table of " + path);
}

// The hives directory exists from the start because the run methods write into it before Boot.
GuestSession::GuestSession(std::string name) : name_(std::move(name)) {
  fs::create_directories(fs::path(dir()) / "stage" / "hives");
}

// Repeated calls accumulate; Boot puts these arguments after all the --file options.
void GuestSession::RunnerArgs(const std::vector<std::string>& args) {
  runnerArgs_.insert(runnerArgs_.end(), args.begin(), args.end());
}

// Each recording method appends one line, so the guest performs the steps in the order of the
// calls.
void GuestSession::Wait(const std::string& node) { plan_ += "wait " + node + "\n"; }
void GuestSession::Devices() { plan_ += "devices\n"; }
void GuestSession::RefDisk(const std::string& node) { plan_ += "ref_disk " + node + "\n"; }
void GuestSession::RefCommand(const std::string& name, const std::string& node,
                              const std::string& cdbHex, std::uint32_t readBytes) {
  // The hex command bytes contain blanks, so they go last on the line, after the byte count.
  plan_ += "ref_cmd " + name + " " + node + " " + std::to_string(readBytes) + " " + cdbHex + "\n";
}

void GuestSession::RefSysfs(const std::string& node) { plan_ += "ref_sysfs " + node + "\n"; }

void GuestSession::Run(const std::string& name, const std::string& drive,
                       const std::map<std::string, std::string>& settings, int seconds) {
  // A second run with the same name overwrites the hive of the first.
  testsupport::WriteHive((fs::path(dir()) / "stage" / "hives" / (name + ".reg")).string(),
                         testsupport::DefaultSettings(drive, settings));
  plan_ += "run " + name + " " + std::to_string(seconds) + "\n";
}

void GuestSession::RunWithRecord(const std::string& name, const std::string& drive,
                                 const std::map<std::string, std::string>& settings, int seconds) {
  testsupport::WriteHive((fs::path(dir()) / "stage" / "hives" / (name + ".reg")).string(),
                         testsupport::DefaultSettings(drive, settings));
  plan_ += "run_record " + name + " " + std::to_string(seconds) + "\n";
}

void GuestSession::RunWithMetrics(const std::string& name, const std::string& drive,
                                  const std::map<std::string, std::string>& settings, int seconds) {
  testsupport::WriteHive((fs::path(dir()) / "stage" / "hives" / (name + ".reg")).string(),
                         testsupport::DefaultSettings(drive, settings));
  plan_ += "run_metrics " + name + " " + std::to_string(seconds) + "\n";
}

void GuestSession::RunAs(const std::string& name, const std::string& drive,
                         const std::map<std::string, std::string>& settings, unsigned uid,
                         unsigned gid, const std::string& groups, int seconds) {
  testsupport::WriteHive((fs::path(dir()) / "stage" / "hives" / (name + ".reg")).string(),
                         testsupport::DefaultSettings(drive, settings));
  // The uid, gid and groups come before the case name on this line, unlike the other run lines.
  plan_ += "run_as " + std::to_string(uid) + " " + std::to_string(gid) + " " + groups + " " + name +
           " " + std::to_string(seconds) + "\n";
}

void GuestSession::Trace(const std::string& name, const std::string& drive,
                         const std::map<std::string, std::string>& settings, int seconds) {
  testsupport::WriteHive((fs::path(dir()) / "stage" / "hives" / (name + ".reg")).string(),
                         testsupport::DefaultSettings(drive, settings));
  plan_ += "trace " + name + " " + std::to_string(seconds) + "\n";
  // Makes Boot require strace and ship it.
  traced_ = true;
}

void GuestSession::SgDirectIo(bool allowed) {
  plan_ += std::string("sg_dio ") + (allowed ? "1" : "0") + "\n";
}

void GuestSession::Access(const std::string& node, const std::string& mode, unsigned gid) {
  plan_ += "access " + node + " " + mode + " " + std::to_string(gid) + "\n";
}

void GuestSession::DropCaches() { plan_ += "drop_caches\n"; }

void GuestSession::QueueSetting(const std::string& node, const std::string& name,
                                const std::string& value) {
  plan_ += "queue " + node + " " + name + " " + value + "\n";
}

void GuestSession::Fio(const std::string& name, const std::string& sizeFrom,
                       const std::string& args, bool besideBusyLoop) {
  plan_ += (besideBusyLoop ? "fio_busy " : "fio ") + name + " " + sizeFrom + " " + args + "\n";
  fio_ = true;
}

void GuestSession::Smartctl(const std::string& name, const std::string& node) {
  plan_ += "smartctl " + name + " " + node + "\n";
  smartctl_ = true;
}

void GuestSession::RefNvme(const std::string& controller, const std::string& ns) {
  plan_ += "ref_nvme " + controller + " " + ns + "\n";
  nvme_ = true;
}

void GuestSession::Unlink(const std::string& node) { plan_ += "unlink " + node + "\n"; }

bool GuestSession::Boot(int timeoutSeconds) {
  const fs::path stage = fs::path(dir()) / "stage";
  // The plan is written first because it travels to the guest as one of the --file arguments
  // below.
  testsupport::WriteText((stage / "plan.txt").string(), plan_);

  auto root = testsupport::RunProgram({SCSIVM_FETCH_KERNEL, "--print-root"}, dir(), {}, 30);
  // The fetch program gets 30 seconds, and its trimmed output must be non-empty to count as a
  // kernel root.
  std::string kernelRoot = Trimmed(root.out);
  if (root.exitCode != 0 || kernelRoot.empty()) {
    why_ = "cannot tell where the test kernel lives: " + root.err;
    return false;
  }

  std::vector<std::string> argv = {SCSIVM_RUNNER,
                                   "--kernel-root",
                                   kernelRoot,
                                   "--timeout",
                                   std::to_string(timeoutSeconds),
                                   "--outdir",
                                   (fs::path(dir()) / "back").string(),
                                   "--file",
                                   SCSIVM_KELVARIN,
                                   "--file",
                                   SCSIVM_AS_USER,
                                   "--file",
                                   (stage / "hives").string(),
                                   "--file",
                                   (stage / "plan.txt").string()};
  // All four sg3_utils tools are required for every session, whatever its plan uses.
  for (const char* tool : kTools) {
    std::string path = FindInPath(tool);
    if (path.empty()) {
      why_ = std::string(tool) + " is missing: install sg3-utils (scripts/install-deps)";
      return false;
    }
    argv.insert(argv.end(), {"--file", path});
  }
  if (traced_) {
    const std::string strace = FindInPath("strace");
    if (strace.empty()) {
      why_ = "strace is missing (scripts/install-deps installs it)";
      return false;
    }
    argv.insert(argv.end(), {"--file", strace});
  }
  if (fio_) {
    const std::string fio = FindInPath("fio");
    if (fio.empty()) {
      why_ = "fio is missing (scripts/install-deps installs it)";
      return false;
    }
    argv.insert(argv.end(), {"--file", fio});
  }
  if (smartctl_) {
    std::string smartctl = FindInPath("smartctl");
    // When PATH lacks smartctl, /usr/sbin is checked, where only existence is tested; the nvme
    // fallback below also checks that the file is executable.
    if (smartctl.empty() && fs::exists("/usr/sbin/smartctl")) smartctl = "/usr/sbin/smartctl";
    if (smartctl.empty()) {
      why_ = "smartctl is missing: install smartmontools (scripts/install-deps)";
      return false;
    }
    argv.insert(argv.end(), {"--file", smartctl});
  }
  if (nvme_) {
    std::string nvme = FindInPath("nvme");
    if (nvme.empty() && access("/usr/sbin/nvme", X_OK) == 0) nvme = "/usr/sbin/nvme";
    if (nvme.empty()) {
      why_ = "nvme is missing: install nvme-cli (scripts/install-deps)";
      return false;
    }
    argv.insert(argv.end(), {"--file", nvme});
  }
  argv.insert(argv.end(), runnerArgs_.begin(), runnerArgs_.end());
  // Everything after "--" is the script the guest runs.
  argv.insert(argv.end(), {"--", SCSIVM_GUEST_SCRIPT});

  // The host waits 60 seconds longer than the guest's own limit, for example 360 seconds for a
  // 300-second guest.
  auto r = testsupport::RunProgram(argv, dir(), {}, timeoutSeconds + 60);
  guestLog_ = r.out + r.err;
  // The copy happens before the exit-code checks, so failed sessions are kept too; copy errors are
  // ignored.
  if (const char* keep = std::getenv("KELVARIN_SCSIVM_KEEP"); keep != nullptr && *keep != '\0') {
    // For a look at what the guest brought back after the test.
    std::error_code ignored;
    const fs::path to = fs::path(keep) / name_;
    fs::remove_all(to, ignored);
    fs::create_directories(to, ignored);
    fs::copy(fs::path(dir()) / "back", to, fs::copy_options::recursive, ignored);
    testsupport::WriteText((to / "guest.log").string(), guestLog_);
  }
  // Exit code 124 is treated like the host-side timeout.
  if (r.timedOut || r.exitCode == 124) {
    why_ = "the guest ran out of time\n" + Tail(guestLog_, 4000);
    return false;
  }
  if (r.exitCode == 125) {
    why_ =
        "the guest could not be started (exit code 125: missing packages or kernel; "
        "scripts/install-deps installs them and fetches the kernel)\n" +
        Tail(guestLog_, 4000);
    return false;
  }
  // For each failure, why_ carries the last 4000 bytes of the combined stdout and stderr.
  if (r.exitCode != 0) {
    why_ = "the guest plan failed with exit code " + std::to_string(r.exitCode) + "\n" +
           Tail(guestLog_, 4000);
    return false;
  }
  return true;
}

// The rc file marks a case as present. Without it the result keeps only dir, with present false. A
// contents of "16\n" gives exitCode 16 through atoi, and stderr is optional.
CaseResult GuestSession::Case(const std::string& name) const {
  CaseResult c;
  fs::path d = fs::path(dir()) / "back" / "out" / name;
  c.dir = d.string();
  if (!fs::exists(d / "rc")) return c;
  c.present = true;
  c.exitCode = std::atoi(testsupport::ReadFileBytes((d / "rc").string()).c_str());
  c.out = testsupport::ReadFileBytes((d / "stdout").string());
  if (fs::exists(d / "stderr")) c.err = testsupport::ReadFileBytes((d / "stderr").string());
  return c;
}

// A missing file and an empty file both give an empty string; HasRef tells them apart.
std::string GuestSession::Ref(const std::string& relative) const {
  fs::path p = fs::path(dir()) / "back" / "ref" / relative;
  return fs::exists(p) ? testsupport::ReadFileBytes(p.string()) : std::string();
}

bool GuestSession::HasRef(const std::string& relative) const {
  return fs::exists(fs::path(dir()) / "back" / "ref" / relative);
}

}  // namespace scsivm
