// The narrowing of failed scan steps and the map of the surface.
#include "scan_surface.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

// Adds a run behind the last one, joined to it when it continues it alike.
void AddRun(SurfaceFindings& findings, std::uint64_t offset, std::uint64_t length, char status,
            DWORD error) {
  if (length == 0) return;
  if (!findings.runs.empty()) {
    SurfaceRun& last = findings.runs.back();
    if (last.status == status && last.error == error && last.offset + last.length == offset) {
      last.length += length;
      return;
    }
  }
  findings.runs.push_back({offset, length, status, error});
}

// One positioned read into `buffer`; true when all `length` bytes came.
// `got` holds the bytes read, `error` the errno of a failed call (0 when it
// came back short).
bool ReadAt(HANDLE volume, std::uint8_t* buffer, std::uint64_t offset, DWORD length, DWORD& got,
            DWORD& error) {
  got = 0;
  error = 0;
  LONG high = static_cast<LONG>(offset >> 32);
  SetLastError(0);
  if (SetFilePointer(volume, static_cast<LONG>(offset & 0xFFFFFFFFu), &high, FILE_BEGIN) ==
          0xFFFFFFFFu &&
      GetLastError() != 0) {
    error = GetLastError();
    return false;
  }
  if (!ReadFile(volume, buffer, length, &got, nullptr)) {
    error = GetLastError();
    return false;
  }
  return got == length;
}

std::string LocalTime(std::time_t when) {
  tm local{};
  localtime_r(&when, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

bool DriveStoppedAnswering(DWORD error) {
  switch (error) {
    case ENODEV:
    case ENXIO:
    case ENOMEDIUM:
    // The way to a network LUN is gone, or it did not answer in time.
    case ENOTCONN:
    case ECONNRESET:
    case ECONNABORTED:
    case ECONNREFUSED:
    case EPIPE:
    case ESHUTDOWN:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ETIMEDOUT: return true;
    default: return false;
  }
}

bool NarrowFailedStep(HANDLE volume, std::uint8_t* buffer, std::uint32_t step,
                      std::uint64_t stepOffset, std::uint32_t goodBytes,
                      SurfaceFindings& findings) {
  const std::uint32_t block = findings.blockLength;
  const std::uint64_t end = stepOffset + findings.stepBytes;
  std::uint64_t at = stepOffset + goodBytes / block * block;
  int failures = 0;
  bool unreadable = false;
  // Ends the step's narrowing: its rest is not tried.
  auto leave = [&](bool gone, DWORD error) {
    AddRun(findings, at, end - at, kSurfaceNotTried, 0);
    if (gone) {
      findings.driveGone = true;
      findings.goneError = error;
      findings.goneAtStep = step;
    }
    findings.failedSteps.push_back(
        {step, unreadable ? StepState::Unreadable : StepState::NotTried});
    return !gone;
  };

  while (at < end) {
    const std::uint64_t pieceEnd = std::min(
        end, stepOffset + ((at - stepOffset) / kNarrowingPieceBytes + 1) * kNarrowingPieceBytes);
    // A step of one piece was just read whole: go straight to its blocks.
    if (findings.stepBytes > kNarrowingPieceBytes || at != stepOffset) {
      DWORD got = 0;
      DWORD error = 0;
      if (ReadAt(volume, buffer, at, static_cast<DWORD>(pieceEnd - at), got, error)) {
        at = pieceEnd;
        continue;
      }
      ++failures;
      at += got / block * block;
      if (DriveStoppedAnswering(error) || failures >= kNarrowingFailuresPerStep) {
        return leave(DriveStoppedAnswering(error), error);
      }
    }
    for (; at < pieceEnd; at += block) {
      DWORD got = 0;
      DWORD error = 0;
      if (ReadAt(volume, buffer, at, block, got, error)) continue;
      if (DriveStoppedAnswering(error)) return leave(true, error);
      ++failures;
      unreadable = true;
      AddRun(findings, at, block, kSurfaceUnreadable, error);
      if (failures >= kNarrowingFailuresPerStep) {
        at += block;
        return leave(false, 0);
      }
    }
  }
  findings.failedSteps.push_back({step, unreadable ? StepState::Unreadable : StepState::Read});
  return true;
}

void MarkRestNotTried(SurfaceFindings& findings, std::uint64_t offset, std::uint32_t firstStep,
                      std::uint32_t steps) {
  if (offset < findings.volumeBytes) {
    AddRun(findings, offset, findings.volumeBytes - offset, kSurfaceNotTried, 0);
  }
  for (std::uint32_t step = firstStep; step < steps; ++step) {
    findings.failedSteps.push_back({step, StepState::NotTried});
  }
}

void ReadSlowStepsAgain(HANDLE volume, std::uint8_t* buffer, const std::uint32_t* samples,
                        std::uint32_t steps, SurfaceFindings& findings) {
  // A sample is bytes x 1000 / microseconds, so the time comes back from it.
  const std::uint64_t stepMs1000 = std::uint64_t{findings.stepBytes} * 1000u;
  std::vector<std::uint64_t> times;
  times.reserve(steps);
  for (std::uint32_t i = 0; i < steps; ++i) {
    if (samples[i] != 0) times.push_back(stepMs1000 / samples[i]);
  }
  if (times.empty()) return;
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  const std::uint64_t median = std::max<std::uint64_t>(times[times.size() / 2], 1);
  findings.medianStepUs = median;
  for (std::uint32_t i = 0; i < steps; ++i) {
    if (samples[i] == 0) continue;
    const std::uint64_t first = stepMs1000 / samples[i];
    if (first <= kSlowFactor * median) continue;
    SlowStep slow;
    slow.step = i;
    slow.firstUs = first;
    slow.factor = first > 64 * median ? 64 : first > 16 * median ? 16 : 4;
    timespec t0{};
    timespec t1{};
    DWORD got = 0;
    DWORD error = 0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const bool read = ReadAt(volume, buffer, std::uint64_t{i} * findings.stepBytes,
                             findings.stepBytes, got, error);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (read) {
      const std::int64_t us = (t1.tv_sec - t0.tv_sec) * 1000000 + (t1.tv_nsec - t0.tv_nsec) / 1000;
      slow.secondUs = static_cast<std::uint64_t>(std::max<std::int64_t>(us, 1));
      slow.slowAgain = slow.secondUs > kSlowFactor * median;
    }
    findings.slowSteps.push_back(slow);
  }
}

std::string SlowStepsSummary(const SurfaceFindings& findings) {
  std::string text;
  char part[64];
  std::size_t disturbed = 0;
  for (const SlowStep& slow : findings.slowSteps) disturbed += slow.slowAgain ? 0 : 1;
  for (const std::uint32_t factor : {64u, 16u, 4u}) {
    std::string where;
    std::size_t count = 0;
    for (const SlowStep& slow : findings.slowSteps) {
      if (slow.factor != factor || !slow.slowAgain) continue;
      ++count;
      if (count <= 10) {
        std::snprintf(
            part, sizeof part, "%s%.1f%%", count == 1 ? "" : ", ",
            100.0 * slow.step * findings.stepBytes / static_cast<double>(findings.volumeBytes));
        where += part;
      }
    }
    if (count == 0) continue;
    if (count > 10) where += ", ...";
    char head[128];
    std::snprintf(head, sizeof head, "kelvarin: %zu slow steps slower than %ux the median step at ",
                  count, factor);
    text += head + where + "\n";
  }
  // Steps slow only once say nothing of the drive: counted where slow places are named.
  if (!text.empty() && disturbed != 0) {
    std::snprintf(part, sizeof part, "kelvarin: %zu more steps were slow only once\n", disturbed);
    text += part;
  }
  return text;
}

std::uint64_t UnreadableBlocks(const SurfaceFindings& findings) {
  std::uint64_t blocks = 0;
  for (const SurfaceRun& run : findings.runs) {
    if (run.status == kSurfaceUnreadable) blocks += run.length / findings.blockLength;
  }
  return blocks;
}

std::string SurfaceMapText(const SurfaceFindings& findings, const std::string& deviceName) {
  const std::string now = LocalTime(std::time(nullptr));
  std::string text;
  text += "# Mapfile. Created by kelvarin " KELVARIN_VERSION "\n";
  text += "# Command line: kelvarin (linear scan of " + deviceName + ")\n";
  text += "# Start time:   " + now + "\n";
  text += "# Current time: " + now + "\n";
  text += "# Finished\n";
  text += "# current_pos  current_status  current_pass\n";
  text += "0x00000000     +               1\n";
  text += "#      pos        size  status\n";
  char line[80];
  auto add = [&](std::uint64_t offset, std::uint64_t length, char status) {
    if (length == 0) return;
    std::snprintf(line, sizeof line, "0x%08llX  0x%08llX  %c\n",
                  static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
                  status);
    text += line;
  };
  // The runs hold what was not read; the gaps between them were read. Runs of
  // the same status that meet are one line.
  std::uint64_t at = 0;
  std::uint64_t pendingOffset = 0;
  std::uint64_t pendingLength = 0;
  char pendingStatus = kSurfaceRead;
  auto put = [&](std::uint64_t offset, std::uint64_t length, char status) {
    if (length == 0) return;
    if (pendingLength != 0 && pendingStatus == status) {
      pendingLength += length;
      return;
    }
    add(pendingOffset, pendingLength, pendingStatus);
    pendingOffset = offset;
    pendingLength = length;
    pendingStatus = status;
  };
  for (const SurfaceRun& run : findings.runs) {
    put(at, run.offset - at, kSurfaceRead);
    put(run.offset, run.length, run.status);
    at = run.offset + run.length;
  }
  if (at < findings.volumeBytes) put(at, findings.volumeBytes - at, kSurfaceRead);
  add(pendingOffset, pendingLength, pendingStatus);
  return text;
}

std::string SurfaceMapPath(const SurfaceFindings& findings) {
  const char* named = std::getenv("KELVARIN_MAP");
  if (named != nullptr && *named != '\0') return named;
  return UnreadableBlocks(findings) != 0 || findings.driveGone ? "kelvarin.map" : "";
}

int PublishWholeFile(const std::string& path, const std::string& text) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return static_cast<int>(GetLastError());
  std::size_t done = 0;
  while (done < text.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, text.data() + done, chunk, &written, nullptr)) {
      const int error = static_cast<int>(GetLastError());
      CloseHandle(file);  // an unpublished file is removed
      return error;
    }
    if (written == 0) {  // nothing moved: a full disk
      CloseHandle(file);
      return ENOSPC;
    }
    done += written;
  }
  if (!FlushFileBuffers(file)) {
    const int error = static_cast<int>(GetLastError());
    CloseHandle(file);
    return error;
  }
  return PublishNewFile(file) ? 0 : static_cast<int>(GetLastError());
}
