#include "platform/process.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

TerminationSignalsHeld::TerminationSignalsHeld() {
  sigset_t held;
  sigemptyset(&held);
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU,
                     SIGXFSZ, SIGVTALRM, SIGPROF}) {
    sigaddset(&held, signal);
  }
  pthread_sigmask(SIG_BLOCK, &held, &old_);
}

TerminationSignalsHeld::~TerminationSignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace platform
