// The run driver: settings, device path, banner and options, the idle probe,
// the open of the drive, then the report and test phases in their fixed order.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "health.h"
#include "kelvarin.h"
#include "messages.h"
#include "platform/hive.h"
#include "latency.h"
#include "progress.h"
#include "run_record.h"
#include "run_state.h"

namespace {

struct Setting {
  const char* name;  // value name in the Kelvarin key
  void* storage;
  DWORD size;
  bool number;            // a string value is refused: "4" would read as the bytes '4', NUL
  bool optional = false;  // absent: stays 0
};

const char* YesNo(std::uint32_t flag) { return flag != 0 ? "Yes" : "No"; }

// The line the hive printed about its file, kept with the run's messages; and
// when the file itself could not be read, where it was looked for and how to
// point elsewhere.
void KeepSettingsFileFault() {
  if (*RegLastFault() != '\0') KeepMessage(MessageKind::Failure, RegLastFault());
  if (const int error = RegSettingsFileError(); error != 0) {
    PrintWarning(
        "the settings file %s cannot be read (%s); set KELVARIN_REGISTRY to the path of the "
        "settings file to use (see README.md, Settings)",
        RegSettingsFilePath(), std::strerror(error));
  }
}

// One value, with the keys opened for it alone. Any failure ends the run;
// the keys still open then go with the process.
void ReadSetting(const Setting& setting) {
  HKEY software = nullptr;
  LONG result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &software);
  if (result != ERROR_SUCCESS) {
    KeepSettingsFileFault();
    PrintMessage(MessageKind::Fatal, "Unable to open SOFTWARE key with error code %d\n",
                 static_cast<int>(result));
    std::exit(1);
  }
  HKEY kelvarin = nullptr;
  result = RegOpenKeyExA(software, "Kelvarin", 0, KEY_READ, &kelvarin);
  if (result != ERROR_SUCCESS) {
    PrintMessage(MessageKind::Fatal, "Unable to open Kelvarin key with error code %d\n",
                 static_cast<int>(result));
    std::exit(1);
  }
  // A value shorter than its storage then reads as its own little-endian
  // number (or text), not mixed with the bytes of the initial value.
  std::memset(setting.storage, 0, setting.size);
  DWORD type = 0;
  DWORD size = setting.size;
  result = setting.number ? RegQueryNumberValueA(kelvarin, setting.name, &type,
                                                 static_cast<BYTE*>(setting.storage), &size)
                          : RegQueryValueExA(kelvarin, setting.name, nullptr, &type,
                                             static_cast<BYTE*>(setting.storage), &size);
  if (setting.optional && result == ENOENT) {
    std::memset(setting.storage, 0, setting.size);
    result = ERROR_SUCCESS;
  }
  if (result != ERROR_SUCCESS) {
    KeepSettingsFileFault();
    PrintMessage(MessageKind::Fatal, "Unable to read %s value with error code %d\n", setting.name,
                 static_cast<int>(result));
    std::exit(1);
  }
  RegCloseKey(kelvarin);
  RegCloseKey(software);
}

}  // namespace

void ReadSettings(std::uint32_t* singleStepInKBytes) {
  // Verbatim texts: the value names are printed in the messages as they stand.
  const Setting settings[] = {
      {"NumberOfThreads", &RealNumberOfThreads, sizeof RealNumberOfThreads, true},
      {"ShowDefectList", &ShowDefectList, sizeof ShowDefectList, true},
      {"DebugOutput", &DebugOutput, sizeof DebugOutput, true},
      {"SameSectorIo", &SameSectorIo, sizeof SameSectorIo, true},
      {"DriveToTest", DriveName, sizeof DriveName, false},
      {"ShowCacheSpeed", &ShowCacheSpeed, sizeof ShowCacheSpeed, true},
      {"NumberOfIoRequests", &NUMBER_OF_PASSES, sizeof NUMBER_OF_PASSES, true},
      {"SoftwareIo", &SoftwareIo, sizeof SoftwareIo, true},
      {"SingleStepInKBytes", singleStepInKBytes, sizeof *singleStepInKBytes, true},
      // Optional, after the nine: a hive without it runs as before.
      {"ShowHealth", &ShowHealth, sizeof ShowHealth, true, true},
  };
  for (const Setting& setting : settings) ReadSetting(setting);
}

void BuildDevicePath(const char* name, std::size_t nameSize, char* path, std::size_t pathSize) {
  if (pathSize == 0) return;
  // The name need not carry a NUL when it fills its storage.
  std::size_t nameLength = strnlen(name, nameSize);
  const char* prefix = std::memchr(name, '/', nameLength) != nullptr ? "" : "/dev/";
  std::size_t prefixLength = std::strlen(prefix);
  std::size_t used = 0;
  auto append = [&](const char* text, std::size_t length) {
    std::size_t room = pathSize - 1 - used;
    if (length > room) length = room;
    std::memcpy(path + used, text, length);
    used += length;
  };
  append(prefix, prefixLength);
  append(name, nameLength);
  path[used] = '\0';
}

void BuildScsiPortName() {
  BuildDevicePath(DriveName, sizeof DriveName, ScsiPortName, sizeof ScsiPortName);
}

void PrintBanner() {
  std::printf("\n         Kelvarin for Windows NT  Version 4.10  Release-4  Build 1540\n");
  std::printf("         Written by the Kelvarin project contributors\n");
  std::printf("         Questions and reports: the Kelvarin project's issue tracker\n");
}

const char* MappedDriveName() {
  // Room for any value the key may hold as it is shown (redacted, or said in words).
  static char mapped[8192];
  char name[sizeof DriveName + 1] = {};
  std::memcpy(name, DriveName, sizeof DriveName);
  if (QueryDosDeviceA(name, mapped, sizeof mapped) != 0) return mapped;
  // The device path, as device text is printed: no control byte reaches the terminal.
  const std::string path =
      DeviceText({reinterpret_cast<const std::uint8_t*>(ScsiPortName), sizeof ScsiPortName});
  std::snprintf(mapped, sizeof mapped, "%s", path.c_str());
  return mapped;
}

void PrintExecutionOptions() {
  std::printf("\n                         Execution options\n");
  std::printf("                         ~~~~~~~~~~~~~~~~~\n");
  std::printf("           Testing drive mapped name: %s\n", MappedDriveName());
  std::printf("               Number of I/O threads: %d\n", RealNumberOfThreads);
  std::printf("  Number of I/O requests in a thread: %d\n", NUMBER_OF_PASSES);
  std::printf("                    Show defect list: %s\n", YesNo(ShowDefectList));
  std::printf("               Extended debug output: %s\n", YesNo(DebugOutput));
  std::printf("                     Same sector I/O: %s\n", YesNo(SameSectorIo));
  std::printf("                           I/O Level: %s\n",
              SoftwareIo != 0 ? "Software" : "Hardware");
}

namespace {

int RunKelvarin() {
  std::uint32_t singleStepInKBytes = 0;
  // Read once: every later open (the test threads', the scan's) tests the
  // device that the settings named at the start.
  platform::hive::HoldSettingsHive();
  ReadSettings(&singleStepInKBytes);
  BuildScsiPortName();
  RecordSettings(singleStepInKBytes);

  // ThreadIds has room for kMaxThreads. A negative count starts no thread and
  // still runs the scan, so it is let through.
  if (RealNumberOfThreads > kMaxThreads) {
    PrintMessage(MessageKind::Fatal,
                 "NumberOfThreads value %d is out of range: at most %d threads are supported\n",
                 RealNumberOfThreads, kMaxThreads);
    return 1;
  }

  PrintBanner();
  PrintExecutionOptions();

  ProgressPhase("CPU probe on the idle system");
  VoidTime = CPUReq();
  ProgressClear();
  RecordCpuIdle(VoidTime);

  ScsiPortHandMain =
      CreateFileA(ScsiPortName, AccessMode, ShareMode, nullptr, OPEN_EXISTING, 0, nullptr);
  if (ScsiPortHandMain == INVALID_HANDLE_VALUE) {
    ErrCodeMain = GetLastError();
    // DriveName may fill its 16 bytes without a NUL, and holds any bytes.
    PrintMessageWithSystemText(
        MessageKind::Fatal, ErrCodeMain, "error opening %s. Error: %d\n",
        DeviceText({reinterpret_cast<const std::uint8_t*>(DriveName), sizeof DriveName}).c_str(),
        static_cast<int>(ErrCodeMain));
    return 1;
  }

  ProgressReportStep("adapter, device and capacity");
  if (ShowAdapterAndDevice() != 0) return 1;
  ProgressReportStep("defect lists");
  ShowDefectLists();
  ProgressReportStep("mode pages");
  ShowModePages();
  ShowDriveHealth();
  ProgressClear();
  return RunTests(singleStepInKBytes);
}

}  // namespace

int KelvarinMain() {
  // Each line reaches a file or a pipe as it is printed, so an interrupted
  // run (hours into the scan) keeps every report it printed.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  RecordStart();
  MessagesStart();
  LatencyStart();
  ProgressStart();
  int exitCode = RunKelvarin();
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    PrintWarning("standard output could not be written");
    if (exitCode != 1) exitCode += kExitOutputNotWritten;
  }
  return exitCode;
}

bool AnswerHelpOrVersion(int argc, const char* const* argv) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("kelvarin %s\n", KELVARIN_VERSION);
    return true;
  }
  if (std::strcmp(argv[1], "--help") != 0) return false;
  std::printf(
      "Usage: kelvarin [--help | --version]\n"
      "\n"
      "Benchmarks the read performance of a disk drive and reports its configuration,\n"
      "on standard output; the rates of the linear scan go to kelvarin.rst in the\n"
      "current directory. The drive is only read. kelvarin takes no options: its nine\n"
      "settings come from a settings file in the regedit export format,\n"
      "/etc/kelvarin/registry.reg unless KELVARIN_REGISTRY names another\n"
      "(an example: share/kelvarin/registry.example.reg).\n"
      "\n"
      "Environment:\n"
      "  KELVARIN_REGISTRY  the settings file to read\n"
      "  KELVARIN_JSON      a file to record the run in, as JSON (it must not exist)\n"
      "\n"
      "README.md tells the settings, the reports, the exit codes and the viewer Pelora.\n");
  return true;
}
