// Progress of the whole run on standard error, shown only when standard error
// is a terminal: the phase the main thread is in, the pass each test thread
// is in, and the run's elapsed time. Standard output never carries any of it,
// nothing of it runs inside a timed interval, and every call returns at once
// when nothing is shown.
#pragma once

#include <cstdint>
#include <string>

// The run's clock starts; decides whether progress is shown at all.
void ProgressStart();
// Whether progress goes to standard error (it is a terminal).
bool ProgressShown();
// "m:ss elapsed" since ProgressStart (or since the first progress shown).
std::string ProgressElapsed();

// One line for a phase of the main thread. Lines of the report phase are
// shown only when the report itself goes elsewhere: on the terminal it shows.
void ProgressPhase(const char* text);
void ProgressReportStep(const char* text);
// Takes the line away (before the main thread prints again).
void ProgressClear();
// Shows `text` as the line, cut to the terminal's width (asked again after
// the terminal changed its size).
void ProgressLine(const std::string& text);

// What a test thread is doing; set between its timed passes, never in them.
enum ThreadStage : std::uint8_t {
  kStageStarting = 0,
  kStageRead1 = 1,  // reads 1 to 4 (software level: passes 1 to 4)
  kStageCache = 5,  // the cache-to-host pass
  kStagePrinting = 6,
  kStageDone = 7,
};
// The test phase begins: every thread is starting.
void ProgressTestsBegin(std::int32_t threads, std::int32_t requests);
// A test thread's new stage; kStagePrinting takes the line away first, so
// that the thread's report does not run into it.
void ProgressThreadStage(std::int32_t index, ThreadStage stage);
// One more request of a test thread's pass sent: a store of its own counter,
// all it costs between two requests.
void ProgressRequestSent(std::int32_t index);
// Waits like WaitForAllThreads, showing the threads' stages meanwhile.
void ProgressWaitForThreads(std::int32_t threads);
