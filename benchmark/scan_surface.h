// What the linear scan learns of a failing surface: the steps it could not
// read whole are read again in smaller pieces to find the blocks that cannot
// be read; the result is kept as a map of the volume (the mapfile format of
// GNU ddrescue), in the run record, and in a summary on standard error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/nt.h"

// Status characters of the map, as ddrescue writes them.
inline constexpr char kSurfaceRead = '+';
inline constexpr char kSurfaceUnreadable = '-';
inline constexpr char kSurfaceNotTried = '?';

// A run of bytes that was not read: unreadable blocks or a part never tried.
struct SurfaceRun {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  char status = kSurfaceNotTried;
  DWORD error = 0;  // the errno of an unreadable run; 0 for a read that came back short
};

enum class StepState : std::uint8_t { Read, Unreadable, NotTried };

struct FailedStep {
  std::uint32_t step = 0;
  StepState state = StepState::Unreadable;
};

// A step slower than kSlowFactor times the median step time, read once more
// after the scan: slow both times (a slow place of the surface), or only the
// first time (the read was disturbed).
inline constexpr std::uint32_t kSlowFactor = 4;
struct SlowStep {
  std::uint32_t step = 0;
  std::uint32_t factor = 4;  // its class: 4, 16 or 64 times the median, by its first time
  std::uint64_t firstUs = 0;
  std::uint64_t secondUs = 0;  // 0 when the second read failed
  bool slowAgain = false;
};

// The scan's findings. Only steps that failed or were slow add to it.
struct SurfaceFindings {
  std::uint64_t volumeBytes = 0;
  std::uint32_t stepBytes = 0;
  std::uint32_t blockLength = 512;
  std::vector<SurfaceRun> runs;  // in volume order, never overlapping
  std::vector<FailedStep> failedSteps;
  bool driveGone = false;  // the drive stopped answering: the scan ended early
  DWORD goneError = 0;
  std::uint32_t goneAtStep = 0;
  std::uint64_t medianStepUs = 0;
  std::vector<SlowStep> slowSteps;
};

// Pieces the narrowing reads before it goes down to single blocks, and the
// failing reads after which a step is left.
inline constexpr std::uint32_t kNarrowingPieceBytes = 64 * 1024;
inline constexpr int kNarrowingFailuresPerStep = 64;

// Reads the step at `stepOffset` again to find its unreadable blocks, first
// in pieces of kNarrowingPieceBytes, then block by block inside each piece
// that fails; every block is read at most once. The first `goodBytes` of the
// step are known readable. Adds what it finds to `findings`; returns false
// when the drive stopped answering (the scan must end).
bool NarrowFailedStep(HANDLE volume, std::uint8_t* buffer, std::uint32_t step,
                      std::uint64_t stepOffset, std::uint32_t goodBytes, SurfaceFindings& findings);

// Whether an errno from a read means the drive is no longer there, rather
// than a block that cannot be read.
bool DriveStoppedAnswering(DWORD error);

// Marks [offset, volume end) not tried, and the steps from `firstStep` on.
void MarkRestNotTried(SurfaceFindings& findings, std::uint64_t offset, std::uint32_t firstStep,
                      std::uint32_t steps);

// Reads every step slower than kSlowFactor times the median step time once
// more, timed; the samples give each step's time (a 0 sample was not read).
void ReadSlowStepsAgain(HANDLE volume, std::uint8_t* buffer, const std::uint32_t* samples,
                        std::uint32_t steps, SurfaceFindings& findings);

// The summary of the slow places for standard error (steps slow both
// times): each class with the steps' positions in percent of the volume, and
// the number of steps slow only once; empty when no step was slow twice.
std::string SlowStepsSummary(const SurfaceFindings& findings);

// Logical blocks in unreadable runs.
std::uint64_t UnreadableBlocks(const SurfaceFindings& findings);

// The map's text: ddrescue's mapfile with the whole volume in order.
std::string SurfaceMapText(const SurfaceFindings& findings, const std::string& deviceName);

// Where the map goes: $KELVARIN_MAP, or kelvarin.map when the scan met an
// unreadable block or the drive stopped answering; empty when no map is written.
std::string SurfaceMapPath(const SurfaceFindings& findings);

// Writes `text` as a new file at `path`, published whole, never replacing a
// file. 0 or an errno.
int PublishWholeFile(const std::string& path, const std::string& text);
