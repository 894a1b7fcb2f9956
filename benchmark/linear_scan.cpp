// The linear surface scan: read the whole volume once in fixed steps, time
// every step, print the rates and store them in the results file.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "kelvarin.h"
#include "latency.h"
#include "platform/process.h"
#include "platform/scsi_port.h"
#include "progress.h"
#include "run_record.h"
#include "run_state.h"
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

  DISK_GEOMETRY geometry{};
  DWORD returned = 0;
  if (!DeviceIoControl(volume, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                       sizeof geometry, &returned, nullptr)) {
    std::printf("\nnon critical error %d recieving drive geometry\n",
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

  latency::Histogram& stepLatency = LatencyScan();
  ScanProgress progress(steps, stepSize, MonotonicMicroseconds());
  for (std::uint32_t i = 0; i < steps; ++i) {
    DWORD bytesRead = 0;
    const std::uint64_t sent = NanosecondClock();
    const BOOL ok = ReadFile(volume, buffer, stepSize, &bytesRead, nullptr);
    const std::uint64_t received = NanosecondClock();
    // The same instants in microseconds, as MonotonicMicroseconds gives them.
    const std::uint64_t t0 = sent / 1000u;
    const std::uint64_t t1 = received / 1000u;
    stepLatency.Add(received - sent);
    if (!ok) {
      progress.Finish();
      Failure("error %d reading %s\n", static_cast<int>(GetLastError()), devicePath);
      release();
      return 1;
    }
    if (bytesRead != stepSize) {
      progress.Finish();
      Failure("\nbytes readen %d != IoRequestSize %d\n", static_cast<int>(bytesRead),
              static_cast<int>(stepSize));
      release();
      return 1;
    }
    samples[i] = ScanSample(stepSize, t1 - t0);
    progress.StepDone(i + 1, t1);
  }
  progress.Finish();

  for (std::uint32_t i = 0; i < steps; ++i) {
    std::printf("            %08u (in KBytes/sec): %08u\n", i, samples[i]);
  }
  RecordScan(stepSize, samples, steps);

  int result = 0;
  {
    // No ending signal may leave the temporary file behind: a held signal
    // takes effect when the write is over.
    const platform::TerminationSignalsHeld held;
    result = WriteResultsFile(samples, blockLength);
  }
  if (result == 0) RecordResultsFile(true, "");
  release();
  return result;
}

bool ResultsFileCanBeWritten(std::uint32_t singleStepInKBytes) {
  char why[160] = "";
  if (!StepUsable(singleStepInKBytes)) {
    std::snprintf(why, sizeof why, "a scan step of %u KBytes cannot be used", singleStepInKBytes);
  } else if (!NewFileCanBeCreated(kResultsFile, why, sizeof why)) {
    // `why` says what stands in the way.
  } else {
    return true;
  }
  std::fprintf(stderr, "kelvarin: the results file %s will not be written: %s\n", kResultsFile,
               why);
  return false;
}
