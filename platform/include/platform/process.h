// What the benchmark asks of its own process beyond the NT-named services:
// the host's name, a call at exit with the exit status, how the standard
// streams are connected, and holding the signals that end a process while a
// file is published.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string>

namespace platform {

// The host's name; empty when the system gives none.
std::string HostName();

// Calls `function(status, argument)` when the process ends through exit(),
// with the status it ends with.
void CallAtExit(void (*function)(int status, void* argument), void* argument);

// The processor time this process has used so far, as the kernel counts it.
struct ProcessorTime {
  std::uint64_t userMicroseconds = 0;
  std::uint64_t systemMicroseconds = 0;
};
ProcessorTime ProcessProcessorTime();
// The processors this process may run on (at least 1).
unsigned UsableProcessors();

// The columns of the terminal on standard error; 0 when it is none or does
// not say.
int TerminalColumns();
// From the first call on, a change of the terminal's size (SIGWINCH) is
// noted; true once after each change.
bool TerminalResized();

struct StandardStreams {
  bool outputIsTerminal = false;
  bool errorIsTerminal = false;
  // Standard output goes to the same terminal as standard error.
  bool outputOnSameTerminal = false;
};
StandardStreams LookAtStandardStreams();

// From here on the process leaves no core file and cannot be traced by
// another process of its user: it holds a secret.
void ForbidCoreDumps();

// Holds the signals that end a process (hang-up, interrupt, quit, terminate,
// broken pipe, timers, user signals, CPU limit) for the calling thread while
// it lives; a held signal takes effect when it is released. The file-size
// limit's signal is ignored meanwhile, process-wide: a write past the limit
// then fails with EFBIG, which the writer handles like any failed write.
class TerminationSignalsHeld {
 public:
  TerminationSignalsHeld();
  ~TerminationSignalsHeld();
  TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
  TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

 private:
  sigset_t old_{};
  struct sigaction oldFileSize_ {};
};

// While it lives, an interrupt, a termination request or a hang-up (SIGINT,
// SIGTERM, SIGHUP) no longer ends the process at once: the signal is noted
// (Signal()), for the caller to stop at a point of its choosing and end with
// EndWithSignal(); one not acted on takes effect when the object goes.
// Blocking calls in progress are restarted, not cut short.
class StopSignalsNoted {
 public:
  StopSignalsNoted();
  ~StopSignalsNoted();
  StopSignalsNoted(const StopSignalsNoted&) = delete;
  StopSignalsNoted& operator=(const StopSignalsNoted&) = delete;
  // The first signal noted, or 0.
  static int Signal();

 private:
  struct sigaction old_[3]{};
};

// Flushes standard output and ends the process by `signal`, with its default
// action, as if it had never been caught.
[[noreturn]] void EndWithSignal(int signal);

}  // namespace platform
