#include "progress.h"

#include <time.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/process.h"
#include "run_state.h"
#include "test_threads.h"

namespace {

constexpr std::uint64_t kIntervalUs = 250000;
constexpr int kWidth = 79;

bool started = false;
std::uint64_t startUs = 0;
// Looked at again by every phase: standard error may change hands between them.
std::atomic<bool> shown{false};
bool reportHere = false;  // standard output is the same terminal
std::atomic<std::uint8_t> stages[kMaxThreads];
std::int32_t testRequests = 0;

inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

std::uint64_t NowUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// Each line replaces the one before: one write, cut to the terminal's usual
// width so that it never wraps (a carriage return only goes back one line).
void Show(const std::string& text) {
  const std::string line = text.substr(0, kWidth);
  std::fprintf(stderr, "\r%-*s", kWidth, line.c_str());
}

const char* StageName(std::uint8_t stage) {
  static const char* const kNames[] = {"starting", "read 1", "read 2", "read 3",
                                       "read 4",   "cache",  "report", "done"};
  return stage < sizeof kNames / sizeof kNames[0] ? kNames[stage] : "?";
}

// "#0 read 2, #1 cache, ..." while it fits, else how many threads are at each stage.
std::string ThreadsText(std::int32_t threads) {
  std::string text = "tests, " + std::to_string(testRequests) + " requests a pass:";
  std::string each;
  int count[kStageDone + 1] = {};
  for (std::int32_t i = 0; i < threads && i < kMaxThreads; ++i) {
    const std::uint8_t stage = stages[i].load(std::memory_order_relaxed);
    each += std::string(i == 0 ? " #" : ", #") + std::to_string(i) + " " + StageName(stage);
    if (stage <= kStageDone) ++count[stage];
  }
  const std::string tail = ", " + ProgressElapsed();
  if (text.size() + each.size() + tail.size() <= static_cast<std::size_t>(kWidth)) {
    return text + each + tail;
  }
  bool first = true;
  for (int s = 0; s <= kStageDone; ++s) {
    if (count[s] == 0) continue;
    text += std::string(first ? " " : ", ") + std::to_string(count[s]) + " " + StageName(s);
    first = false;
  }
  return text + tail;
}

}  // namespace

void ProgressStart() {
  started = true;
  startUs = NowUs();
}

bool ProgressShown() {
  if (!started) ProgressStart();
  const platform::StandardStreams streams = platform::LookAtStandardStreams();
  reportHere = streams.outputOnSameTerminal;
  shown.store(streams.errorIsTerminal, std::memory_order_relaxed);
  return streams.errorIsTerminal;
}

std::string ProgressElapsed() {
  if (!started) ProgressStart();
  const std::uint64_t seconds = (NowUs() - startUs) / 1000000u;
  char text[32];
  std::snprintf(text, sizeof text, "%llu:%02llu elapsed",
                static_cast<unsigned long long>(seconds / 60),
                static_cast<unsigned long long>(seconds % 60));
  return text;
}

void ProgressPhase(const char* text) {
  if (!ProgressShown()) return;
  // Whatever the main thread printed before must stand above the line.
  std::fflush(stdout);
  Show(std::string(text) + ", " + ProgressElapsed());
}

void ProgressReportStep(const char* text) {
  if (!ProgressShown() || reportHere) return;
  Show(std::string("reports: ") + text + ", " + ProgressElapsed());
}

void ProgressLine(const std::string& text) {
  if (ProgressShown()) Show(text);
}

void ProgressClear() {
  if (!ProgressShown()) return;
  std::fprintf(stderr, "\r%*s\r", kWidth, "");
}

void ProgressTestsBegin(std::int32_t threads, std::int32_t requests) {
  testRequests = requests;
  for (auto& stage : stages) stage.store(kStageStarting, std::memory_order_relaxed);
  // Looked at now, before the threads start: no call of this thread's may
  // fall between theirs while they are timed.
  if (ProgressShown() && threads > 0) {
    std::fflush(stdout);
    Show(ThreadsText(threads));
  }
}

void ProgressThreadStage(std::int32_t index, ThreadStage stage) {
  if (index < 0 || index >= kMaxThreads) return;
  stages[index].store(stage, std::memory_order_relaxed);
  if (stage == kStagePrinting && shown.load(std::memory_order_relaxed)) {
    std::fprintf(stderr, "\r%*s\r", kWidth, "");
  }
}

void ProgressWaitForThreads(std::int32_t threads) {
  if (!shown.load(std::memory_order_relaxed) || threads <= 0) {
    WaitForAllThreads(threads);
    return;
  }
  std::uint64_t last = NowUs();
  while (Complete.load(std::memory_order_acquire) < threads) {
    SpinPause();
    const std::uint64_t now = NowUs();
    if (now - last < kIntervalUs) continue;
    last = now;
    bool printing = false;
    for (std::int32_t i = 0; i < threads && i < kMaxThreads; ++i) {
      printing = printing || stages[i].load(std::memory_order_relaxed) == kStagePrinting;
    }
    // A thread printing its report owns the terminal's last line meanwhile.
    if (!printing) Show(ThreadsText(threads));
  }
  std::fprintf(stderr, "\r%*s\r", kWidth, "");
}
