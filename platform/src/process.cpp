#include "platform/process.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace platform {

std::string HostName() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return {};
  return host;
}

void CallAtExit(void (*function)(int status, void* argument), void* argument) {
  on_exit(function, argument);
}

StandardStreams LookAtStandardStreams() {
  StandardStreams streams;
  streams.errorIsTerminal = isatty(2) == 1;
  struct stat out {};
  struct stat err {};
  streams.outputOnSameTerminal = streams.errorIsTerminal && isatty(1) == 1 && fstat(1, &out) == 0 &&
                                 fstat(2, &err) == 0 && out.st_rdev == err.st_rdev;
  return streams;
}

void ForbidCoreDumps() { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

TerminationSignalsHeld::TerminationSignalsHeld() {
  sigset_t held;
  sigemptyset(&held);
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
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  sigaction(SIGXFSZ, &oldFileSize_, nullptr);
}

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> noted{0};
static_assert(std::atomic<int>::is_always_lock_free);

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
  for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &note, &old_[i]);
}

StopSignalsNoted::~StopSignalsNoted() {
  for (int i = 0; i < 3; ++i) sigaction(kStopSignals[i], &old_[i], nullptr);
  // A signal noted but not acted on takes effect now, as it would have then.
  if (const int signal = noted.exchange(0); signal != 0) raise(signal);
}

int StopSignalsNoted::Signal() { return noted.load(); }

void EndWithSignal(int signal) {
  std::fflush(stdout);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);  // not reached: the signal's default action ends the process
}

}  // namespace platform
