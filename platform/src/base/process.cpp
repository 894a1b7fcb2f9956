/*
 * Wraps POSIX and Linux process calls: host name, exit hooks, processor time, usable processors,
 * terminal width and resize notice, and a look at the standard streams. Two scoped types change
 * signal handling and undo it when destroyed. TerminationSignalsHeld blocks the termination
 * signals in the calling thread and ignores SIGXFSZ. StopSignalsNoted records the first SIGINT,
 * SIGTERM or SIGHUP for Signal() to read, and raises it again once the old handlers are back.
 * EndWithSignal ends the process by a signal's default action.
 */
#include "platform/process.h"

#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <atomic>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace platform {

std::string HostName() {
  char host[256] = {};
  // The last byte is kept for the terminator, since a name that does not fit may come back without
  // one. Returns an empty string on failure.
  if (gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

void CallAtExit(void (*function)(int status, void* argument), void* argument) {
  on_exit(function, argument);
}

ProcessorTime ProcessProcessorTime() {
  rusage usage{};
  ProcessorTime time;
  // On failure both times keep the defaults from ProcessorTime.
  if (getrusage(RUSAGE_SELF, &usage) != 0) return time;
  auto microseconds = [](const timeval& t) {
    // For example, 2 s and 500000 µs give 2500000.
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000u + static_cast<std::uint64_t>(t.tv_usec);
  };
  time.userMicroseconds = microseconds(usage.ru_utime);
  time.systemMicroseconds = microseconds(usage.ru_stime);
  return time;
}

unsigned UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the processors this process may run on. The online count is used
  // when that call fails, and 1 when both fail.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

int TerminalColumns() {
  winsize size{};
  // Asks about descriptor 2, standard error, and gives 0 when it is not a terminal.
  if (ioctl(2, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

namespace {

std::atomic<bool> resized{false};

void NoteResize(int) { resized.store(true, std::memory_order_relaxed); }

}  // namespace

bool TerminalResized() {
  // The handler is installed by the first call only. If that fails, every call returns false.
  static const bool watching = [] {
    struct sigaction action {};
    action.sa_handler = NoteResize;
    sigemptyset(&action.sa_mask);
    // Reads and waits in progress go on as if nothing happened.
    action.sa_flags = SA_RESTART;
    return sigaction(SIGWINCH, &action, nullptr) == 0;
  }();
  // The exchange clears the flag, so several resizes between calls are reported once.
  return watching && resized.exchange(false, std::memory_order_relaxed);
}

StandardStreams LookAtStandardStreams() {
  StandardStreams streams;
  streams.outputIsTerminal = isatty(1) == 1;
  streams.errorIsTerminal = isatty(2) == 1;
  struct stat out {};
  struct stat err {};
  // True only when both are terminals with the same device number.
  streams.outputOnSameTerminal = streams.errorIsTerminal && isatty(1) == 1 && fstat(1, &out) == 0 &&
                                 fstat(2, &err) == 0 && out.st_rdev == err.st_rdev;
  return streams;
}

void ForbidCoreDumps() { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

TerminationSignalsHeld::TerminationSignalsHeld() {
  sigset_t held;
  sigemptyset(&held);
  // Blocked in the calling thread only. Threads started while it is held inherit the mask, and
  // signals that arrive meanwhile stay pending.
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
                     SIGVTALRM, SIGPROF}) {
    sigaddset(&held, signal);
  }
  // Ignored and not blocked: a SIGXFSZ raised by a write is discarded at once.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, &oldFileSize_);
  pthread_sigmask(SIG_BLOCK, &held, &old_);
}

TerminationSignalsHeld::~TerminationSignalsHeld() {
  // A held signal that is pending is delivered as the old mask returns.
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  sigaction(SIGXFSZ, &oldFileSize_, nullptr);
}

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> noted{0};
// The signal handler touches this atomic, so it must not rely on a lock.
static_assert(std::atomic<int>::is_always_lock_free);

// Only the first signal is kept until the destructor clears it. SIGTERM then SIGINT leaves
// SIGTERM.
void Note(int signal) {
  int none = 0;
  noted.compare_exchange_strong(none, signal);
}

}  // namespace

StopSignalsNoted::StopSignalsNoted() {
  struct sigaction note {};
  note.sa_handler = Note;
  note.sa_flags = SA_RESTART;
  sigemptyset(&note.sa_mask);
  // The previous handlers are kept in old_ for the destructor.
  for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &note, &old_[i]);
}

StopSignalsNoted::~StopSignalsNoted() {
  // The old handlers come back first, so the raise below meets them.
  for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &old_[i], nullptr);
  // A signal noted but not acted on takes effect now, as it would have then.
  if (const int signal = noted.exchange(0); signal != 0) raise(signal);
}

int StopSignalsNoted::Signal() { return noted.load(); }

void EndWithSignal(int signal) {
  // A signal's default action ends the process without flushing stdio buffers.
  std::fflush(stdout);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  // It may be blocked here, for example by TerminationSignalsHeld, and would otherwise stay
  // pending.
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);  // not reached: the signal's default action ends the process
}

}  // namespace platform
