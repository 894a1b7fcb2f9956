/*
 * Each function answers one question about the process or its terminal with one or two system
 * calls and falls back to an empty, zero or neutral answer when a call fails, so no error reaches
 * the caller. TerminalResized installs a SIGWINCH handler on its first call and then shares an
 * atomic flag with it. TerminationSignalsHeld blocks a fixed set of signals for the calling thread
 * while the object lives and restores the earlier mask when it is destroyed.
 */
#include "platform/process.h"

#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <atomic>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::string HostName() {
  char host[256] = {};
  // Passing one byte less keeps the last byte of the zeroed buffer as a terminator, even for a
  // cut-off name.
  if (gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

void CallAtExit(void (*function)(int status, void* argument), void* argument) {
  on_exit(function, argument);
}

ProcessorTime ProcessProcessorTime() {
  rusage usage{};
  ProcessorTime time;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return time;
  auto microseconds = [](const timeval& t) {
    // For example, 2 s and 500 µs give 2000500.
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000u + static_cast<std::uint64_t>(t.tv_usec);
  };
  time.userMicroseconds = microseconds(usage.ru_utime);
  time.systemMicroseconds = microseconds(usage.ru_stime);
  return time;
}

unsigned UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask can hold fewer processors than are online; the online count comes next, then
  // 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1u;
}

int TerminalColumns() {
  winsize size{};
  // The width comes from standard error; the answer is 0 when it is not a terminal.
  if (ioctl(2, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

namespace {

std::atomic<bool> resized{false};

void NoteResize(int) { resized.store(true, std::memory_order_relaxed); }

}  // namespace

bool TerminalResized() {
  // Resizes before the first call go unnoticed; if installing fails, every call answers false.
  static const bool watching = [] {
    struct sigaction action {};
    action.sa_handler = NoteResize;
    sigemptyset(&action.sa_mask);
    // Reads and waits in progress go on as if nothing happened.
    action.sa_flags = SA_RESTART;
    return sigaction(SIGWINCH, &action, nullptr) == 0;
  }();
  // The exchange clears the flag, so a resize is reported to one call only.
  return watching && resized.exchange(false, std::memory_order_relaxed);
}

StandardStreams LookAtStandardStreams() {
  StandardStreams streams;
  streams.outputIsTerminal = isatty(1) == 1;
  streams.errorIsTerminal = isatty(2) == 1;
  struct stat out {};
  struct stat err {};
  streams.outputOnSameTerminal = streams.errorIsTerminal && isatty(1) == 1 && fstat(1, &out) == 0 &&
                                 fstat(2, &err) == 0 && out.st_rdev == err.st_rdev;
  return streams;
}

TerminationSignalsHeld::TerminationSignalsHeld() {
  sigset_t held;
  sigemptyset(&held);
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
                     SIGXFSZ, SIGVTALRM, SIGPROF}) {
    sigaddset(&held, signal);
  }
  // Held signals stay pending until the destructor puts back the saved mask.
  pthread_sigmask(SIG_BLOCK, &held, &old_);
}

TerminationSignalsHeld::~TerminationSignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace platform
