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
// Where the terminal does not tell its size.
constexpr int kUsualWidth = 79;

bool started = false;
std::uint64_t startUs = 0;
// Looked at again by every phase: standard error may change hands between them.
std::atomic<bool> shown{false};
bool reportHere = false;  // standard output is the same terminal
std::atomic<std::uint8_t> stages[kMaxThreads];
std::int32_t testRequests = 0;
std::int32_t testPasses = 0;
std::uint64_t testsStartUs = 0;
// Per thread: the requests sent in its current pass, and the last pass it
// began. Each written by its own thread only, on a line of its own.
struct alignas(64) ThreadCount {
  std::atomic<std::int32_t> requests{0};
  std::atomic<std::uint8_t> pass{0};
};
ThreadCount counts[kMaxThreads];
// The line's width: one less than the terminal's columns, so that the
// cursor never moves to a next row, which a carriage return cannot leave.
std::atomic<int> width{0};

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

// The terminal's width, asked again after it changed (main thread).
int Width() {
  if (width.load(std::memory_order_relaxed) == 0 || platform::TerminalResized()) {
    const int columns = platform::TerminalColumns();
    width.store(columns > 1 ? columns - 1 : kUsualWidth, std::memory_order_relaxed);
  }
  return width.load(std::memory_order_relaxed);
}

// Takes the line away (any thread): the width last shown covers it.
void Erase() {
  const int w = width.load(std::memory_order_relaxed);
  std::fprintf(stderr, "\r%*s\r", w > 0 ? w : kUsualWidth, "");
}

// Each line replaces the one before: one write, cut to the terminal's width
// so that it never wraps (a carriage return only goes back one row).
void Show(const std::string& text) {
  const int w = Width();
  const std::string line = text.substr(0, static_cast<std::size_t>(w));
  std::fprintf(stderr, "\r%-*s", w, line.c_str());
}

const char* StageName(std::uint8_t stage) {
  static const char* const kNames[] = {"starting", "read 1", "read 2", "read 3",
                                       "read 4",   "cache",  "report", "done"};
  return stage < sizeof kNames / sizeof kNames[0] ? kNames[stage] : "?";
}

// The time the slowest thread still needs, from the requests all have sent
// so far; empty while one has sent none.
std::string TimeLeft(std::int32_t threads) {
  if (testRequests <= 0 || testPasses <= 0) return {};
  const double total = static_cast<double>(testRequests) * testPasses;
  const double spent = static_cast<double>(NowUs() - testsStartUs);
  double most = 0;
  for (std::int32_t i = 0; i < threads && i < kMaxThreads; ++i) {
    const std::uint8_t stage = stages[i].load(std::memory_order_relaxed);
    const std::uint8_t pass = counts[i].pass.load(std::memory_order_relaxed);
    double done = 0;
    if (stage == kStageDone) {
      continue;
    } else if (stage >= kStageRead1 && stage <= kStageCache) {
      const std::int32_t sent = counts[i].requests.load(std::memory_order_relaxed);
      done = static_cast<double>(stage - 1) * testRequests +
             (sent < testRequests ? sent : testRequests);
    } else if (stage == kStagePrinting) {
      done = static_cast<double>(pass) * testRequests;  // its pass is over
    }
    if (done <= 0) return {};
    const double left = spent * (total - done) / done;
    if (left > most) most = left;
  }
  const auto seconds = static_cast<unsigned long long>(most / 1e6 + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, ", %llu:%02llu left", seconds / 60, seconds % 60);
  return text;
}

// A thread's stage, with the requests sent in its pass of all of them where
// it counts them ("read 2 130/512").
std::string StageText(std::int32_t index, std::uint8_t stage, bool withRequests) {
  std::string text = StageName(stage);
  if (withRequests && stage >= kStageRead1 && stage <= kStageCache) {
    const std::int32_t sent = counts[index].requests.load(std::memory_order_relaxed);
    if (sent > 0) text += " " + std::to_string(sent) + "/" + std::to_string(testRequests);
  }
  return text;
}

// "tests: #0 read 2 130/512, #1 cache, ..." while it fits; else without the
// requests, "tests, 512 requests a pass: #0 read 2, #1 cache, ..."; else how
// many threads are at each stage. Then the time left and the time elapsed.
std::string ThreadsText(std::int32_t threads) {
  const std::string tail = TimeLeft(threads) + ", " + ProgressElapsed();
  const auto fits = [&](const std::string& text) {
    return text.size() + tail.size() <= static_cast<std::size_t>(Width());
  };
  std::string each[2];
  int count[kStageDone + 1] = {};
  for (std::int32_t i = 0; i < threads && i < kMaxThreads; ++i) {
    const std::uint8_t stage = stages[i].load(std::memory_order_relaxed);
    for (int withRequests = 0; withRequests < 2; ++withRequests) {
      each[withRequests] += std::string(i == 0 ? " #" : ", #") + std::to_string(i) + " " +
                            StageText(i, stage, withRequests != 0);
    }
    if (stage <= kStageDone) ++count[stage];
  }
  if (fits("tests:" + each[1])) return "tests:" + each[1] + tail;
  std::string text = "tests, " + std::to_string(testRequests) + " requests a pass:";
  if (fits(text + each[0])) return text + each[0] + tail;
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
  Width();
  Erase();
}

void ProgressTestsBegin(std::int32_t threads, std::int32_t requests) {
  testRequests = requests;
  // The hardware level's cache-to-host pass reads through the file interface
  // and is not counted request by request; it counts whole.
  testPasses = SoftwareIo != 0 ? 5 : 4 + (ShowCacheSpeed != 0 ? 1 : 0);
  testsStartUs = NowUs();
  for (auto& stage : stages) stage.store(kStageStarting, std::memory_order_relaxed);
  for (auto& count : counts) {
    count.requests.store(0, std::memory_order_relaxed);
    count.pass.store(0, std::memory_order_relaxed);
  }
  // Looked at now, before the threads start: no call of this thread's may
  // fall between theirs while they are timed.
  if (ProgressShown() && threads > 0) {
    std::fflush(stdout);
    Show(ThreadsText(threads));
  }
}

void ProgressThreadStage(std::int32_t index, ThreadStage stage) {
  if (index < 0 || index >= kMaxThreads) return;
  if (stage >= kStageRead1 && stage <= kStageCache) {
    counts[index].requests.store(0, std::memory_order_relaxed);
    counts[index].pass.store(stage, std::memory_order_relaxed);
  }
  stages[index].store(stage, std::memory_order_relaxed);
  if (stage == kStagePrinting && shown.load(std::memory_order_relaxed)) Erase();
}

void ProgressRequestSent(std::int32_t index) {
  if (index < 0 || index >= kMaxThreads) return;
  // Only this thread writes its count: a plain store, no locked instruction.
  std::atomic<std::int32_t>& sent = counts[index].requests;
  sent.store(sent.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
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
  Erase();
}
