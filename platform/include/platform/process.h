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

// Holds the signals that end a process (hang-up, interrupt, quit, terminate,
// broken pipe, timers, user signals, resource limits) for the calling thread
// while it lives; a held signal takes effect when it is released.
class TerminationSignalsHeld {
 public:
  TerminationSignalsHeld();
  ~TerminationSignalsHeld();
  TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
  TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

 private:
  sigset_t old_{};
};

}  // namespace platform
