// The linear surface scan: read the whole volume once in fixed steps, time
// every step, print the rates and store them in the results file.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "kelvarin.h"
#include "messages.h"
#include "latency.h"
#include "platform/process.h"
#include "platform/scsi_port.h"
#include "progress.h"
#include "run_record.h"
#include "run_state.h"
#include "scan_surface.h"
#include "test_threads.h"

namespace {

constexpr const char* kResultsFile = "kelvarin.rst";
constexpr std::size_t kDevicePathSize = 260;
// The header word holds the sample block length in bytes.
constexpr std::uint64_t kMaxSteps = (std::uint64_t{1} << 30) - 1;

// A step of 0 bytes, or of 4 GiB or more, gives no step count.
bool StepUsable(std::uint32_t singleStepInKBytes) {
  return singleStepInKBytes != 0 && singleStepInKBytes < (std::uint32_t{1} << 22);
}

// Prints why the scan or the results file failed; the run record keeps it as
// the reason why no results file was written. Returns 1.
__attribute__((format(printf, 1, 2))) int Failure(const char* format, ...) {
  std::string text;
  va_list arguments;
  va_start(arguments, format);
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  text = buffer;
  std::fputs(text.c_str(), stdout);
  KeepMessage(MessageKind::Failure, text);
  const auto begin = text.find_first_not_of('\n');
  const auto end = text.find_last_not_of('\n');
  RecordResultsFile(false, begin == std::string::npos ? text : text.substr(begin, end - begin + 1));
  return 1;
}

std::uint64_t MonotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// Progress of a long scan on a terminal's standard error, a few times a
// second, always between two timed reads. Standard output is untouched.
class ScanProgress {
 public:
  ScanProgress(std::uint32_t steps, std::uint32_t stepSize, std::uint64_t startUs)
      : enabled_(ProgressShown()),
        steps_(steps),
        stepSize_(stepSize),
        startUs_(startUs),
        lastUs_(startUs) {}

  void StepDone(std::uint32_t done, std::uint64_t nowUs) {
    if (!enabled_ || nowUs - lastUs_ < kIntervalUs) return;
    const std::uint64_t bytes = static_cast<std::uint64_t>(done - lastDone_) * stepSize_;
    const std::uint32_t rate = ScanSample(bytes, nowUs - lastUs_);
    const std::uint64_t spentUs = nowUs - startUs_;
    const std::uint64_t leftS = spentUs / done * (steps_ - done) / 1000000u;
    char text[128];
    std::snprintf(text, sizeof text,
                  "scan: %u of %u steps (%.1f%%), %u KBytes/sec, %llu:%02llu left", done, steps_,
                  100.0 * done / steps_, rate, static_cast<unsigned long long>(leftS / 60),
                  static_cast<unsigned long long>(leftS % 60));
    ProgressLine(std::string(text) + ", " + ProgressElapsed());
    shown_ = true;
    lastUs_ = nowUs;
    lastDone_ = done;
  }

  void Finish() {
    if (shown_) ProgressClear();
  }

 private:
  static constexpr std::uint64_t kIntervalUs = 250000;
  bool enabled_;
  bool shown_ = false;
  std::uint32_t steps_;
  std::uint32_t stepSize_;
  std::uint64_t startUs_;
  std::uint64_t lastUs_;
  std::uint32_t lastDone_ = 0;
};

// The results file: the sample block length, then the samples. It appears
// complete or not at all (see CreateFileA's CREATE_NEW): written under a
// temporary name, synced, and then linked to its name, which fails when a
// results file exists already.
int WriteResultsFile(const std::uint32_t* samples, std::uint32_t length) {
  HANDLE file = CreateFileA(kResultsFile, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    Failure("\nfile kelvarin.rst creation failed with error code %d\n",
            static_cast<int>(GetLastError()));
    return 1;
  }
  // Every failure below leaves nothing behind: closing the unpublished file removes it.
  auto fail = [file] {
    CloseHandle(file);
    return 1;
  };

  unsigned char header[4];
  for (int i = 0; i < 4; ++i) header[i] = static_cast<unsigned char>(length >> (8 * i));
  DWORD written = 0;
  if (!WriteFile(file, header, sizeof header, &written, nullptr)) {
    Failure("\nwrite to file kelvarin.rst failed with error code %d\n",
            static_cast<int>(GetLastError()));
    return fail();
  }
  if (written != sizeof header) {
    Failure("\nnumber of bytes written (%d) != size of write buffer(%d)\n",
            static_cast<int>(written), 4);
    return fail();
  }
  // The samples are little-endian u32 in memory already on this platform.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
  if (!WriteFile(file, samples, length, &written, nullptr)) {
    Failure("\nwrite to file kelvarin.rst failed with error code %d\n",
            static_cast<int>(GetLastError()));
    return fail();
  }
  if (written != length) {
    Failure("\nnumber of bytes written (%d) != size of write buffer(%d)\n",
            static_cast<int>(written), static_cast<int>(length));
    return fail();
  }
  if (!FlushFileBuffers(file)) {
    Failure("\nwrite to file kelvarin.rst failed with error code %d\n",
            static_cast<int>(GetLastError()));
    return fail();
  }
  if (!PublishNewFile(file)) {
    Failure("\nfile kelvarin.rst creation failed with error code %d\n",
            static_cast<int>(GetLastError()));
    return 1;
  }
  return 0;
}

// The block size of the narrowing's reads: the volume's logical block size
// where the geometry tells it and it divides the step, else 512 bytes.
std::uint32_t ScanBlockLength(const DISK_GEOMETRY& geometry, std::uint32_t stepSize) {
  const std::uint32_t length = geometry.BytesPerSector;
  const bool powerOfTwo = length >= 512 && (length & (length - 1)) == 0;
  return powerOfTwo && length <= stepSize && stepSize % length == 0 ? length : 512;
}

// Puts the volume's position at `offset`; false with the last error set.
bool MoveTo(HANDLE volume, std::uint64_t offset) {
  LONG high = static_cast<LONG>(offset >> 32);
  SetLastError(0);
  return SetFilePointer(volume, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN) !=
             0xFFFFFFFFu ||
         GetLastError() == 0;
}

// After the results file: the map, the run record's part, and the summary on
// standard error.
void ReportSurface(const SurfaceFindings& findings, const char* devicePath) {
  const std::string mapPath = SurfaceMapPath(findings);
  int mapError = -1;  // no map
  if (!mapPath.empty()) {
    const platform::TerminationSignalsHeld held;
    mapError = PublishWholeFile(mapPath, SurfaceMapText(findings, devicePath));
    if (mapError != 0) {
      PrintWarning("the map %s was not written: %s", mapPath.c_str(), std::strerror(mapError));
    }
  }
  RecordSurface(findings, mapError == 0 ? mapPath : std::string());
  const std::uint64_t unreadable = UnreadableBlocks(findings);
  if (unreadable != 0) {
    PrintWarning("the scan met %llu unreadable blocks of %u bytes%s%s",
                 static_cast<unsigned long long>(unreadable), findings.blockLength,
                 mapError == 0 ? "; their map is " : "", mapError == 0 ? mapPath.c_str() : "");
  }
  // Each line of the summary is a warning of its own.
  const std::string slow = SlowStepsSummary(findings);
  for (std::size_t at = 0; at < slow.size();) {
    const std::size_t end = slow.find('\n', at);
    std::string line = slow.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? slow.size() : end + 1;
    constexpr std::string_view kPrefix = "kelvarin: ";
    if (line.compare(0, kPrefix.size(), kPrefix) == 0) line.erase(0, kPrefix.size());
    PrintWarning("%s", line.c_str());
  }
  if (findings.driveGone) {
    PrintWarning(
        "the drive stopped answering at step %u (error %d): the steps from "
        "there on were not read",
        findings.goneAtStep, static_cast<int>(findings.goneError));
  }
}

}  // namespace

int ShowDeviceLinearRead(const char* driveName, std::uint32_t singleStepInKBytes) {
  const DriveNameText name = TerminatedDriveName(driveName);
  char devicePath[kDevicePathSize] = {};
  BuildDevicePath(name.text, sizeof name.text - 1, devicePath, sizeof devicePath);

  if (!StepUsable(singleStepInKBytes)) {
    Failure("\nstep size of %u KBytes cannot be used for the scan\n", singleStepInKBytes);
    return 1;
  }
  const std::uint32_t stepSize = singleStepInKBytes << 10;

  HANDLE volume =
      CreateFileA(devicePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (volume == INVALID_HANDLE_VALUE) {
    Failure("\nunable to get valid handle to %s\n", devicePath);
    return 1;
  }

  ULONGLONG freeToCaller = 0;
  ULONGLONG volumeSize = 0;
  ULONGLONG totalFree = 0;
  if (!GetDiskFreeSpaceExA(name.text, &freeToCaller, &volumeSize, &totalFree)) {
    Failure("\nerror %d unable to get device size\n", static_cast<int>(GetLastError()));
    CloseHandle(volume);
    return 1;
  }

  const std::uint64_t steps64 = volumeSize / stepSize;
  if (steps64 > kMaxSteps) {
    Failure("\nvolume of %llu bytes has too many steps of %u KBytes for the results file\n",
            static_cast<unsigned long long>(volumeSize), singleStepInKBytes);
    CloseHandle(volume);
    return 1;
  }
  const std::uint32_t steps = static_cast<std::uint32_t>(steps64);
  const std::uint32_t blockLength = steps << 2;
  auto* samples =
      static_cast<std::uint32_t*>(VirtualAlloc(nullptr, blockLength, MEM_COMMIT, PAGE_READWRITE));
  if (samples == nullptr) {
    Failure("\nerror %d allocating memory\n", static_cast<int>(GetLastError()));
    CloseHandle(volume);
    return 1;
  }

  // From its first printed line, Ctrl-C, SIGTERM or SIGHUP stop the scan
  // between two steps, and the record keeps what was measured.
  const platform::StopSignalsNoted stopNoted;
  DISK_GEOMETRY geometry{};
  DWORD returned = 0;
  if (!DeviceIoControl(volume, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                       sizeof geometry, &returned, nullptr)) {
    PrintMessage(MessageKind::Failure, "\nnon critical error %d recieving drive geometry\n",
                 static_cast<int>(GetLastError()));
  } else {
    std::printf("                        Logical drive geometry\n");
    std::printf("                        ~~~~~~~~~~~~~~~~~~~~~~\n");
    std::printf("                           Cylinders: %lld\n",
                static_cast<long long>(geometry.Cylinders));
    std::printf("                               Heads: %d\n",
                static_cast<int>(geometry.TracksPerCylinder));
    std::printf("                             Sectors: %d\n",
                static_cast<int>(geometry.SectorsPerTrack));
    std::printf("                    Bytes per sector: %d\n",
                static_cast<int>(geometry.BytesPerSector));
    std::printf("         Logical capacity (in Bytes): 0x%08X%08X (%llu)\n\n",
                static_cast<unsigned>(volumeSize >> 32), static_cast<unsigned>(volumeSize),
                static_cast<unsigned long long>(volumeSize));
    RecordGeometry(geometry.Cylinders, geometry.TracksPerCylinder, geometry.SectorsPerTrack,
                   geometry.BytesPerSector, volumeSize);
  }

  auto* buffer =
      static_cast<std::uint8_t*>(VirtualAlloc(nullptr, stepSize, MEM_COMMIT, PAGE_READWRITE));
  if (buffer == nullptr) {
    Failure("\nerror %d allocating memory\n", static_cast<int>(GetLastError()));
    VirtualFree(samples, 0, MEM_RELEASE);
    CloseHandle(volume);
    return 1;
  }

  auto release = [&] {
    VirtualFree(buffer, 0, MEM_RELEASE);
    VirtualFree(samples, 0, MEM_RELEASE);
    CloseHandle(volume);
  };

  SurfaceFindings findings;
  findings.volumeBytes = volumeSize;
  findings.stepBytes = stepSize;
  findings.blockLength = ScanBlockLength(geometry, stepSize);

  latency::Histogram& stepLatency = LatencyScan();
  ScanProgress progress(steps, stepSize, MonotonicMicroseconds());
  // A stop signal after `done` steps: the record keeps them and what they
  // found, then the process ends by the signal.
  auto stopBy = [&](int signal, std::uint32_t done) {
    if (!findings.driveGone) {
      MarkRestNotTried(findings, static_cast<std::uint64_t>(done) * stepSize, done, done);
    }
    RecordSurface(findings, std::string());
    RecordStoppedScanAndEnd(signal, stepSize, samples, done);
  };
  for (std::uint32_t i = 0; i < steps; ++i) {
    if (const int signal = platform::StopSignalsNoted::Signal(); signal != 0) {
      progress.Finish();
      stopBy(signal, i);
    }
    DWORD bytesRead = 0;
    const std::uint64_t sent = NanosecondClock();
    const BOOL ok = ReadFile(volume, buffer, stepSize, &bytesRead, nullptr);
    const std::uint64_t received = NanosecondClock();
    // The same instants in microseconds, as MonotonicMicroseconds gives them.
    const std::uint64_t t0 = sent / 1000u;
    const std::uint64_t t1 = received / 1000u;
    if constexpr (kTimeRequests) stepLatency.Add(received - sent);
    if (!ok || bytesRead != stepSize) {
      // The step has no rate (its sample stays 0); its unreadable blocks are
      // looked for, and the scan goes on with the next step.
      progress.Finish();
      if (!ok) {
        std::printf("error %d reading %s\n", static_cast<int>(GetLastError()), devicePath);
      } else {
        std::printf("\nbytes readen %d != IoRequestSize %d\n", static_cast<int>(bytesRead),
                    static_cast<int>(stepSize));
      }
      const std::uint64_t offset = static_cast<std::uint64_t>(i) * stepSize;
      if (!NarrowFailedStep(volume, buffer, i, offset, bytesRead, findings)) {
        MarkRestNotTried(findings, offset + stepSize, i + 1, steps);
        break;
      }
      if (!MoveTo(volume, offset + stepSize)) {
        findings.driveGone = true;
        findings.goneError = GetLastError();
        findings.goneAtStep = i + 1;
        MarkRestNotTried(findings, offset + stepSize, i + 1, steps);
        break;
      }
      continue;
    }
    samples[i] = ScanSample(stepSize, t1 - t0);
    progress.StepDone(i + 1, t1);
  }
  progress.Finish();
  if (const int signal = platform::StopSignalsNoted::Signal(); signal != 0) {
    stopBy(signal, steps);
  }
  if (findings.driveGone && findings.runs.size() == 1 && findings.runs.front().offset == 0 &&
      findings.runs.front().status == kSurfaceNotTried) {
    // Not one block could be read (a device without file-level reads): the
    // scan failed as a whole, as a first step that fails always did.
    char why[300];
    std::snprintf(why, sizeof why, "error %d reading %s", static_cast<int>(findings.goneError),
                  devicePath);
    RecordResultsFile(false, why);
    release();
    return 1;
  }
  // The tail past the last whole step is never read.
  if (!findings.driveGone) {
    MarkRestNotTried(findings, static_cast<std::uint64_t>(steps) * stepSize, steps, steps);
    ReadSlowStepsAgain(volume, buffer, samples, steps, findings);
  }

  for (std::uint32_t i = 0; i < steps; ++i) {
    std::printf("            %08u (in KBytes/sec): %08u\n", i, samples[i]);
  }
  RecordScan(stepSize, samples, steps);
  ScanUnreadableBlocks = UnreadableBlocks(findings);
  ScanDriveStopped = findings.driveGone;

  int result = 0;
  {
    // No ending signal may leave the temporary file behind: a held signal
    // takes effect when the write is over.
    const platform::TerminationSignalsHeld held;
    result = WriteResultsFile(samples, blockLength);
  }
  if (result == 0) RecordResultsFile(true, "");
  ReportSurface(findings, devicePath);
  release();
  return result;
}

namespace {

// Why the volume gives the scan no step count the results file can hold, or
// false. A volume whose size cannot be read is the scan's to report.
bool StepsUnusable(std::uint32_t singleStepInKBytes, char* why, std::size_t whySize) {
  ULONGLONG freeToCaller = 0;
  ULONGLONG volumeSize = 0;
  ULONGLONG totalFree = 0;
  if (!GetDiskFreeSpaceExA(TerminatedDriveName(DriveName).text, &freeToCaller, &volumeSize,
                           &totalFree)) {
    return false;
  }
  const std::uint64_t steps = volumeSize / (std::uint64_t{singleStepInKBytes} << 10);
  if (steps == 0) {
    std::snprintf(why, whySize,
                  "a scan step of %u KBytes is larger than the volume (%llu bytes): the scan has "
                  "no step",
                  singleStepInKBytes, static_cast<unsigned long long>(volumeSize));
  } else if (steps > kMaxSteps) {
    std::snprintf(why, whySize, "a volume of %llu bytes has too many steps of %u KBytes",
                  static_cast<unsigned long long>(volumeSize), singleStepInKBytes);
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool ResultsFileCanBeWritten(std::uint32_t singleStepInKBytes) {
  char why[160] = "";
  if (!StepUsable(singleStepInKBytes)) {
    std::snprintf(why, sizeof why, "a scan step of %u KBytes cannot be used", singleStepInKBytes);
  } else if (StepsUnusable(singleStepInKBytes, why, sizeof why)) {
    // `why` says how the volume and the step disagree.
  } else if (!NewFileCanBeCreated(kResultsFile, why, sizeof why)) {
    // `why` says what stands in the way.
  } else {
    return true;
  }
  PrintWarning("the results file %s will not be written: %s", kResultsFile, why);
  return false;
}
