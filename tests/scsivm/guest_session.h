// One boot of the SCSI test guest: the plan of steps the guest runs (guest-plan.sh),
// the settings hive of every kelvarin case, the runner's options; then the
// outputs the guest brought back.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "program_runner.h"

namespace scsivm {

// What one kelvarin run inside the guest left behind.
struct CaseResult {
  bool present = false;  // the guest ran it and its files came back
  int exitCode = -1;
  std::string out;  // standard output, byte for byte
  std::string err;
  std::string dir;  // host copy of its working directory (results file etc.)
};

class GuestSession {
 public:
  // `name` names the copy of the outputs kept in $KELVARIN_SCSIVM_KEEP, if set.
  explicit GuestSession(std::string name);

  const std::string& dir() const { return temp_.path(); }

  // Runner options (--size, --qemu-disk-opts, --qemu-args ...).
  void RunnerArgs(const std::vector<std::string>& args);
  // Plan steps, run in the order given (see guest-plan.sh).
  void Wait(const std::string& node);
  void Devices();
  void RefDisk(const std::string& node);
  // One command through sg_raw, offering a buffer of `readBytes`.
  void RefCommand(const std::string& name, const std::string& node, const std::string& cdbHex,
                  std::uint32_t readBytes = 65535);
  // The identity sysfs gives block device `node` (ref/<node>/model ...).
  void RefSysfs(const std::string& node);
  // A kelvarin run on `drive` (the DriveToTest value) with settings overrides
  // (value name -> hive data, e.g. {"NumberOfThreads", "dword:00000003"}).
  void Run(const std::string& name, const std::string& drive,
           const std::map<std::string, std::string>& settings, int seconds = 150);
  // The same with KELVARIN_JSON set: the record comes back as <dir>/run.json.
  void RunWithRecord(const std::string& name, const std::string& drive,
                     const std::map<std::string, std::string>& settings, int seconds = 150);

  // The same with KELVARIN_METRICS set too: <dir>/metrics.prom.
  void RunWithMetrics(const std::string& name, const std::string& drive,
                      const std::map<std::string, std::string>& settings, int seconds = 150);

  // The same, run by user `uid` (group `gid`, supplementary `groups` such as
  // "6", or "-") instead of root.
  void RunAs(const std::string& name, const std::string& drive,
             const std::map<std::string, std::string>& settings, unsigned uid, unsigned gid,
             const std::string& groups, int seconds = 150);
  // The same as Run, under strace: every ioctl in full goes to the case's
  // "trace" file (strace comes from the host with its libraries).
  void Trace(const std::string& name, const std::string& drive,
             const std::map<std::string, std::string>& settings, int seconds = 150);
  // Sets the sg driver's allow_dio for the runs that follow; ref/allow_dio
  // gets a line with the value it reads back.
  void SgDirectIo(bool allowed);
  // chmod `mode` (octal text) and chgrp `gid` /dev/`node`.
  void Access(const std::string& node, const std::string& mode, unsigned gid);
  // Writes back and drops the guest's page cache.
  void DropCaches();
  // Writes `value` to queue attribute `name` of block device `node`
  // (ref/<node>.<name> gets what it reads back).
  void QueueSetting(const std::string& node, const std::string& name, const std::string& value);
  // fio with `args` (blank-separated, none holding a blank) and the request
  // size that case `sizeFrom` printed as its block size: ref/<name>.json in
  // fio's json+ output, ref/<name>.rc.
  // `besideBusyLoop`: fio runs beside a busy loop, as kelvarin's reads run
  // beside its busy main thread.
  void Fio(const std::string& name, const std::string& sizeFrom, const std::string& args,
           bool besideBusyLoop = false);
  // smartctl -j -a of /dev/`node`: ref/<name>.json, ref/<name>.rc (smartctl's
  // exit code is a bit mask of what it found, not a plain failure).
  void Smartctl(const std::string& name, const std::string& node);

  // nvme-cli's Identify Controller of /dev/`controller` and Identify
  // Namespace of /dev/`ns`, as JSON: ref/<controller>.id-ctrl.json,
  // ref/<ns>.id-ns.json (nvme comes from the host with its libraries).
  void RefNvme(const std::string& controller, const std::string& ns);
  // Removes /dev/`node` for the steps that follow.
  void Unlink(const std::string& node);

  // Boots the guest and runs the plan. False (with why()) when the guest could
  // not run it; the runner's exit code 125 means missing packages or kernel.
  bool Boot(int timeoutSeconds);
  const std::string& why() const { return why_; }
  const std::string& guestLog() const { return guestLog_; }

  CaseResult Case(const std::string& name) const;
  // A reference file the guest wrote under ref/ (empty when missing).
  std::string Ref(const std::string& relative) const;
  bool HasRef(const std::string& relative) const;

 private:
  std::string name_;
  testsupport::TempDir temp_;
  std::vector<std::string> runnerArgs_;
  std::vector<std::string> files_;
  std::string plan_;
  bool traced_ = false;
  bool fio_ = false;
  bool smartctl_ = false;
  bool nvme_ = false;
  std::string why_;
  std::string guestLog_;
};

using testsupport::Dword;

// Settings of a run that only reports (no test thread), defect lists shown.
std::map<std::string, std::string> ReportOnly(bool debug);

// A sparse file of `bytes` bytes (reads as zeros) for a disk given through --qemu-args.
void SparseImage(const std::string& path, std::uint64_t bytes);

// Writes an MBR partition table with one Linux partition into the image.
void WritePartitionTable(const std::string& path, std::uint32_t firstBlock, std::uint32_t blocks);

}  // namespace scsivm
