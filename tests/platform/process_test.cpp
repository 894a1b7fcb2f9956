// What the benchmark asks of its own process: signals held while a file is
// published, the standard streams' terminals, the call at exit.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Written by Count from inside a signal handler, hence volatile sig_atomic_t.
volatile sig_atomic_t delivered = 0;
void Count(int) { delivered = delivered + 1; }

sigset_t CurrentMask() {
  sigset_t mask;
  // A null new set makes pthread_sigmask only report the current mask, leaving it unchanged.
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return mask;
}

TEST(TerminationSignalsHeld, ASignalWaitsUntilTheHoldEndsAndTheMaskIsRestored) {
  struct sigaction count {
  }, before{};
  // Count replaces the SIGTERM action; the old action is saved in before and put back at the end.
  count.sa_handler = Count;
  sigemptyset(&count.sa_mask);
  ASSERT_EQ(sigaction(SIGTERM, &count, &before), 0);
  // A signal the caller held already stays held afterwards.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

  delivered = 0;
  {
    const platform::TerminationSignalsHeld held;
    const sigset_t mask = CurrentMask();
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                       SIGXCPU, SIGVTALRM, SIGPROF}) {
      EXPECT_EQ(sigismember(&mask, signal), 1) << strsignal(signal);
    }
    // SIGCHLD stays deliverable during the hold.
    EXPECT_EQ(sigismember(&mask, SIGCHLD), 0);
    // While blocked, the raised SIGTERM stays pending instead of running Count.
    raise(SIGTERM);
    EXPECT_EQ(delivered, 0);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGTERM), 1);
  }
  // Leaving the scope unblocks SIGTERM, so the pending signal runs Count once before this check.
  EXPECT_EQ(delivered, 1);
  const sigset_t after = CurrentMask();
  EXPECT_EQ(sigismember(&after, SIGTERM), 0);
  EXPECT_EQ(sigismember(&after, SIGUSR1), 1);

  // The test undoes its own changes so later tests get the original mask and handler.
  pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
  sigaction(SIGTERM, &before, nullptr);
}

// A write past the file-size limit fails with EFBIG inside the hold, and the
// process lives on after it (without the hold it ends with SIGXFSZ).
TEST(TerminationSignalsHeld, AWritePastTheFileSizeLimitFailsAndDoesNotEndTheProcess) {
  char path[] = "/tmp/held-write-XXXXXX";
  // Unlinking at once leaves only the descriptor, so the file vanishes when it is closed.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  // The limit and any SIGXFSZ stay in the child, so the test runner itself is never limited or
  // ended.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    static char block[8192];
    ssize_t written = 0;
    int error = 0;
    {
      const platform::TerminationSignalsHeld held;
      written = write(fd, block, sizeof block);               // cut short at the limit
      if (write(fd, block, sizeof block) < 0) error = errno;  // past it
    }
    struct sigaction after {};
    // After the hold, SIGXFSZ must have its default action again.
    sigaction(SIGXFSZ, nullptr, &after);
    // The exit code is 0 only when all three checks held; _exit skips the exit handlers inherited
    // from the parent.
    _exit(written == 4096 && error == EFBIG && after.sa_handler == SIG_DFL ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(fd);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Standard output and standard error pointed at `out` and `err` while
// `look` runs; both restored afterwards.
platform::StandardStreams WithStreams(int out, int err) {
  // Flushing first sends buffered output to the original streams before the descriptors move.
  std::fflush(stdout);
  std::fflush(stderr);
  // Copies of descriptors 1 and 2 let both be restored after the look.
  const int savedOut = dup(1), savedErr = dup(2);
  dup2(out, 1);
  dup2(err, 2);
  const platform::StandardStreams streams = platform::LookAtStandardStreams();
  dup2(savedOut, 1);
  dup2(savedErr, 2);
  close(savedOut);
  close(savedErr);
  return streams;
}

TEST(StandardStreams, TheSameTerminalOnlyWhenBothGoToIt) {
  // Two pseudo-terminals and a pipe give two distinct terminals and a target that is no terminal.
  int master = -1, terminal = -1, otherMaster = -1, otherTerminal = -1, pipeEnds[2];
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(openpty(&otherMaster, &otherTerminal, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(pipe(pipeEnds), 0);

  struct Case {
    const char* name;
    int out, err;
    bool outputIsTerminal, errorIsTerminal, sameTerminal;
  };
  // The last case shows that sharing a target is not enough: the shared target must also be a
  // terminal.
  const Case cases[] = {
      {"both on one terminal", terminal, terminal, true, true, true},
      {"output to a pipe", pipeEnds[1], terminal, false, true, false},
      {"error to a pipe", terminal, pipeEnds[1], true, false, false},
      {"two terminals", otherTerminal, terminal, true, true, false},
      {"both to a pipe", pipeEnds[1], pipeEnds[1], false, false, false},
  };
  for (const Case& c : cases) {
    const platform::StandardStreams streams = WithStreams(c.out, c.err);
    EXPECT_EQ(streams.outputIsTerminal, c.outputIsTerminal) << c.name;
    EXPECT_EQ(streams.errorIsTerminal, c.errorIsTerminal) << c.name;
    EXPECT_EQ(streams.outputOnSameTerminal, c.sameTerminal) << c.name;
  }
  for (int fd : {master, terminal, otherMaster, otherTerminal, pipeEnds[0], pipeEnds[1]}) close(fd);
}

// The columns of the terminal on standard error, and a change of its size
// noted once.
TEST(Terminal, ColumnsAndResize) {
  int master = -1, terminal = -1, pipeEnds[2];
  // winsize lists rows, then columns: 24 rows, 40 columns.
  winsize size{24, 40, 0, 0};
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, &size), 0);
  ASSERT_EQ(pipe(pipeEnds), 0);
  std::fflush(stderr);
  const int savedErr = dup(2);
  dup2(terminal, 2);
  const int columns = platform::TerminalColumns();
  (void)platform::TerminalResized();  // watching from here on
  size.ws_col = 132;
  // Setting the size through the master changes what the terminal end reports.
  ioctl(master, TIOCSWINSZ, &size);
  raise(SIGWINCH);  // the terminal is not this process's own
  // The first call after the change reports it; the second finds nothing new.
  const bool resized = platform::TerminalResized();
  const bool again = platform::TerminalResized();
  const int wider = platform::TerminalColumns();
  dup2(pipeEnds[1], 2);
  // A pipe is no terminal, so its width reads as 0 columns.
  const int onPipe = platform::TerminalColumns();
  dup2(savedErr, 2);
  close(savedErr);
  EXPECT_EQ(columns, 40);
  EXPECT_TRUE(resized);
  EXPECT_FALSE(again);
  EXPECT_EQ(wider, 132);
  EXPECT_EQ(onPipe, 0);
  for (int fd : {master, terminal, pipeEnds[0], pipeEnds[1]}) close(fd);
}

// The processor time grows with work done, user time above all.
TEST(ProcessorTime, GrowsWithWork) {
  const platform::ProcessorTime before = platform::ProcessProcessorTime();
  // volatile keeps the work loop from being dropped as having no effect.
  volatile double sum = 0;
  platform::ProcessorTime after;
  do {  // 20 ms of work at least
    for (int i = 0; i < 1000000; ++i) sum = sum + i * 0.5;
    after = platform::ProcessProcessorTime();
  } while (after.userMicroseconds + after.systemMicroseconds <
           before.userMicroseconds + before.systemMicroseconds + 20000);
  EXPECT_GT(after.userMicroseconds, before.userMicroseconds);
  EXPECT_GE(after.systemMicroseconds, before.systemMicroseconds);
  EXPECT_GE(platform::UsableProcessors(), 1u);
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // UsableProcessors must match the count in this process's affinity mask.
  EXPECT_EQ(platform::UsableProcessors(), static_cast<unsigned>(CPU_COUNT(&set)));
}

// Write end of the pipe, set in the child before it exits.
int statusPipe = -1;
void WriteStatus(int status, void*) {
  // Only the low byte of the status is sent; 3 fits in it.
  const unsigned char byte = static_cast<unsigned char>(status);
  (void)!write(statusPipe, &byte, 1);
}

TEST(CallAtExit, GetsTheStatusTheProcessEndsWith) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ends[0]);
    statusPipe = ends[1];
    // Registered before exit(3), so the handler runs during exit with 3 as its status.
    platform::CallAtExit(WriteStatus, nullptr);
    std::exit(3);
  }
  // With the parent's write end closed, the read sees end of file instead of blocking if the child
  // never writes.
  close(ends[1]);
  unsigned char byte = 0;
  EXPECT_EQ(read(ends[0], &byte, 1), 1);
  EXPECT_EQ(byte, 3);
  close(ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
}

}  // namespace
