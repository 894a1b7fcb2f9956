// Whole runs of the built kelvarin on an image through the emulated disk.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

#include <gtest/gtest.h>

#include "sanitized.h"
#include "program_runner.h"

namespace {

using testsupport::Count;
using testsupport::DefaultSettings;
using testsupport::Dword;
using testsupport::KelvarinPath;
using testsupport::RunProgram;
using testsupport::TempDir;

constexpr std::uint64_t kMiB = 1024 * 1024;
// The emulated disk's requests are about 1 MiB; 130 requests per pass and the
// 16 MiB kept below the end of the drive fit 160 MiB.
constexpr std::uint64_t kImageBytes = 160 * kMiB;

struct RunCase {
  const char* name;
  std::uint32_t softwareIo;
  std::uint32_t threads;
  std::uint32_t requests;
};

class WholeRunTest : public testing::TestWithParam<RunCase> {};

TEST_P(WholeRunTest, CompletesWritesTheResultsAndLeavesTheImageAlone) {
  const RunCase& c = GetParam();
  TempDir dir;
  testsupport::MakeImage(dir.File("disk.img"), kImageBytes);
  const std::string before = testsupport::Sha256OfFile(dir.File("disk.img"));
  const std::string hive = testsupport::WriteHive(
      dir.File("settings.reg"),
      DefaultSettings("./disk.img", {{"NumberOfThreads", Dword(c.threads)},
                                     {"SoftwareIo", Dword(c.softwareIo)},
                                     {"NumberOfIoRequests", Dword(c.requests)},
                                     {"ShowCacheSpeed", Dword(1)},
                                     {"ShowDefectList", Dword(0)},
                                     {"SingleStepInKBytes", Dword(1024)}}));
  const auto run = RunProgram({KelvarinPath()}, dir.path(), {{"KELVARIN_REGISTRY", hive}}, 240);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(testsupport::WithoutProbeNote(testsupport::WithoutSlowPlaces(run.err)), "");

  const auto tests = run.out.find("                 Executing non-destructive tests\n");
  ASSERT_NE(tests, std::string::npos) << run.out;
  const std::string phase = run.out.substr(tests);
  EXPECT_EQ(Count(phase, "                        thread index: "), c.threads) << phase;
  EXPECT_EQ(Count(phase, "       Cache-to-Host (in KBytes/sec): "), c.threads) << phase;
  EXPECT_EQ(Count(phase, "                    thread exec time: "), c.threads) << phase;
  EXPECT_EQ(Count(phase, "failed"), 0u) << phase;
  EXPECT_EQ(Count(phase, "Surface-to-Cache (in KBytes/sec): "), 4 * c.threads);
  EXPECT_NE(phase.find("         Logical capacity (in Bytes): 0x000000000A000000 (167772160)\n"),
            std::string::npos)
      << phase;
  EXPECT_TRUE(
      std::regex_search(phase, std::regex("\n        CPU Utilization \\(in percent\\): "
                                          "-?[0-9]+\\.[0-9]{2}\n"
                                          "                           void time: [0-9]+\n"
                                          "                            I/O time: [0-9]+\n$")))
      << phase;

  const std::regex step("            ([0-9]{8}) \\(in KBytes/sec\\): ([0-9]{8})\n");
  std::vector<std::uint32_t> printed;
  for (auto it = std::sregex_iterator(phase.begin(), phase.end(), step);
       it != std::sregex_iterator(); ++it) {
    printed.push_back(static_cast<std::uint32_t>(std::stoul((*it)[2])));
  }
  ASSERT_EQ(printed.size(), kImageBytes / kMiB);

  const std::string file = testsupport::ReadFileBytes(dir.File("kelvarin.rst"));
  ASSERT_EQ(file.size(), 4 + 4 * printed.size());
  std::vector<std::uint32_t> stored(printed.size() + 1);
  std::memcpy(stored.data(), file.data(), file.size());
  EXPECT_EQ(stored[0], 4 * printed.size());
  EXPECT_EQ(std::vector<std::uint32_t>(stored.begin() + 1, stored.end()), printed);

  EXPECT_EQ(testsupport::Sha256OfFile(dir.File("disk.img")), before);
}

INSTANTIATE_TEST_SUITE_P(Levels, WholeRunTest,
                         testing::Values(RunCase{"Hardware", 0, 2, 130},
                                         RunCase{"Software", 1, 2, 16}),
                         [](const testing::TestParamInfo<RunCase>& info) {
                           return std::string(info.param.name);
                         });

// With 1 GiB thread stacks and an address space of about 2.85 GB, two test
// threads fit and the third cannot be created.
TEST(ThreadCreation, FailureOfTheThirdOfFourEndsTheRunWithCode1) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
  TempDir dir;
  testsupport::MakeImage(dir.File("disk.img"), kImageBytes);
  const std::string hive = testsupport::WriteHive(
      dir.File("settings.reg"), DefaultSettings("./disk.img", {{"NumberOfThreads", Dword(4)},
                                                               {"NumberOfIoRequests", Dword(130)},
                                                               {"ShowDefectList", Dword(0)}}));
  const auto run =
      RunProgram({"/usr/bin/prlimit", "--stack=1073741824", "--as=2850000000", KelvarinPath()},
                 dir.path(), {{"KELVARIN_REGISTRY", hive}}, 120);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 1);
  const std::string tail = "\nthread creation failed\n";
  ASSERT_GE(run.out.size(), tail.size()) << run.out;
  // Threads that started may have printed before the process ended, nothing after.
  EXPECT_NE(run.out.find(tail), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("CPU Utilization"), std::string::npos) << run.out;
  EXPECT_EQ(Count(run.out, "thread creation failed"), 1u);
  EXPECT_EQ(access(dir.File("kelvarin.rst").c_str(), F_OK), -1);
}

// ---- progress on a terminal ----

struct TerminalRun {
  int exitCode = -1;
  std::string out;       // standard output, when it is not the terminal
  std::string terminal;  // everything the terminal got
};

// Runs `argv` in `cwd` with standard error on a new pseudo-terminal, and
// standard output on the same terminal or in a file.
TerminalRun RunOnTerminal(const std::vector<std::string>& argv, const std::string& cwd,
                          const std::string& hive, bool outputOnTerminal,
                          unsigned short columns = 80) {
  TerminalRun run;
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return run;
  const winsize size{24, columns, 0, 0};
  if (ioctl(master, TIOCSWINSZ, &size) != 0) return run;
  const std::string outFile = cwd + "/stdout.txt";
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Leak checking does not work under ptrace.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asanOptions = std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
  const pid_t pid = fork();
  if (pid == 0) {
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    const int out = outputOnTerminal ? terminal : open(outFile.c_str(), O_WRONLY | O_CREAT, 0600);
    if (terminal < 0 || out < 0 || dup2(terminal, 2) < 0 || dup2(out, 1) < 0 ||
        chdir(cwd.c_str()) != 0 || setenv("KELVARIN_REGISTRY", hive.c_str(), 1) != 0 ||
        setenv("ASAN_OPTIONS", asanOptions.c_str(), 1) != 0) {
      _exit(127);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  // The terminal is read while the program runs: a full terminal would stop it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  int status = 0;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) > 0 && (p.revents & POLLIN) != 0) {
      char buffer[4096];
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) run.terminal.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
  }
  close(master);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!outputOnTerminal) run.out = testsupport::ReadFileBytes(outFile);
  return run;
}

// Each progress line as the terminal shows it last: the text after a carriage return.
std::vector<std::string> ProgressLines(const std::string& terminal) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while ((at = terminal.find('\r', at)) != std::string::npos) {
    const std::size_t end = terminal.find_first_of("\r\n", at + 1);
    std::string line = terminal.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) lines.push_back(line);
    at = at + 1;
  }
  return lines;
}

// The image's reads are slowed down (strace delays each by 4 ms), so that
// every pass lasts through a few updates of the line, as on a real drive.
class ProgressTest : public testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    char* real = realpath(dir_.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    image_ = std::string(real) + "/disk.img";
    std::free(real);
    testsupport::MakeImage(image_, kImageBytes);
    hive_ = testsupport::WriteHive(
        dir_.File("settings.reg"),
        DefaultSettings("./disk.img", {{"NumberOfThreads", Dword(2)},
                                       {"NumberOfIoRequests", Dword(130)},
                                       {"ShowCacheSpeed", Dword(1)},
                                       {"ShowDefectList", Dword(1)},
                                       {"SingleStepInKBytes", Dword(1024)}}));
  }
  TerminalRun Run(bool outputOnTerminal, unsigned short columns = 80) {
    return RunOnTerminal(
        {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", image_, "-e",
         "trace=pread64,read", "-e", "inject=pread64,read:delay_enter=4000", KelvarinPath()},
        dir_.path(), hive_, outputOnTerminal, columns);
  }
  TempDir dir_;
  std::string image_;
  std::string hive_;
};

TEST_F(ProgressTest, EveryPhaseOnTheTerminalNothingOnStandardOutput) {
  TerminalRun run = Run(false);
  run.terminal = testsupport::WithoutProbeNote(run.terminal);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.terminal;
  const std::vector<std::string> lines = ProgressLines(run.terminal);
  auto shown = [&](const std::string& pattern) {
    const std::regex re(pattern);
    for (const auto& line : lines) {
      if (std::regex_match(line, re)) return true;
    }
    return false;
  };
  const std::string elapsed = ", [0-9]+:[0-9]{2} elapsed";
  EXPECT_TRUE(shown("CPU probe on the idle system" + elapsed)) << run.terminal;
  for (const char* step : {"adapter, device and capacity", "defect lists", "mode pages"}) {
    EXPECT_TRUE(shown(std::string("reports: ") + step + elapsed)) << step;
  }
  // Both threads, each through its passes: with the requests each has sent
  // of its pass where the line has room, else with the requests a pass.
  const std::string heading = "(tests:|tests, 130 requests a pass:)";
  const std::string other = "#[01] [a-z0-9 ]+( [0-9]+/130)?";
  for (const char* stage : {"read 1", "read 2", "read 3", "read 4", "cache"}) {
    EXPECT_TRUE(shown(heading + " (" + other + ", )*#[01] " + std::string(stage) +
                      "( [0-9]+/130)?(, " + other + ")*(, [0-9]+:[0-9]{2} left)?" + elapsed))
        << stage << "\n"
        << run.terminal;
  }
  // The requests sent in the current pass, and the time left, as the scan shows them.
  EXPECT_TRUE(
      shown("tests: .*#[01] read [1-4] ([1-9][0-9]?|1[0-2][0-9]|130)/130.*, "
            "[0-9]+:[0-9]{2} left" +
            elapsed))
      << run.terminal;
  EXPECT_TRUE(
      shown("scan: [0-9]+ of 160 steps \\([0-9.]+%\\), [0-9]+ KBytes/sec, "
            "[0-9]+:[0-9]{2} left" +
            elapsed))
      << run.terminal;
  for (const auto& line : lines) EXPECT_LE(line.size(), 79u) << line;
  // The progress line is taken away (the latency table follows it);
  // standard output holds the report alone.
  const auto table = run.terminal.find("kelvarin: request latency");
  ASSERT_NE(table, std::string::npos) << run.terminal;
  const std::string progress = run.terminal.substr(0, table);
  EXPECT_EQ(progress.substr(progress.rfind('\r')), "\r");
  for (const char* text : {"elapsed", "\rreports: ", "scan:", "\r"}) {
    EXPECT_EQ(run.out.find(text), std::string::npos) << text;
  }
  EXPECT_NE(run.out.find("CPU Utilization"), std::string::npos);
}

// On a terminal of 40 columns every line fits in 39: none wraps, so each
// carriage return takes the whole line back and no trail of stale rows is
// left; the terminal ends on an empty row.
TEST_F(ProgressTest, LinesFitANarrowTerminal) {
  TerminalRun run = Run(false, 40);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.terminal;
  run.terminal = testsupport::WithoutProbeNote(run.terminal);
  // The progress ends where the latency table begins: a table, not a line
  // that is rewritten.
  const auto table = run.terminal.find("kelvarin: request latency");
  ASSERT_NE(table, std::string::npos) << run.terminal;
  run.terminal.erase(table);
  const std::vector<std::string> lines = ProgressLines(run.terminal);
  ASSERT_GT(lines.size(), 5u) << run.terminal;
  bool tests = false;
  bool scan = false;
  for (const auto& line : lines) {
    EXPECT_LE(line.size(), 39u) << line;
    tests = tests || line.starts_with("tests");
    scan = scan || line.starts_with("scan: ");
  }
  EXPECT_TRUE(tests && scan) << run.terminal;
  // Everything written between two carriage returns fits as well.
  std::size_t at = 0;
  while ((at = run.terminal.find('\r', at)) != std::string::npos) {
    const std::size_t end = run.terminal.find('\r', at + 1);
    const std::string piece =
        run.terminal.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    EXPECT_LE(piece.size(), 39u) << piece;
    ++at;
  }
  EXPECT_EQ(run.terminal.substr(run.terminal.rfind('\r')), "\r");
}

// The rows a terminal shows after `bytes`: a carriage return goes back to the
// row's start, a line feed to the next row, anything else overwrites.
std::vector<std::string> Screen(const std::string& bytes) {
  std::vector<std::string> rows(1);
  std::size_t column = 0;
  for (char c : bytes) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      rows.emplace_back();
      column = 0;
    } else {
      std::string& row = rows.back();
      if (row.size() <= column) row.resize(column + 1, ' ');
      row[column++] = c;
    }
  }
  for (auto& row : rows) {
    while (!row.empty() && row.back() == ' ') row.pop_back();
  }
  return rows;
}

// With the report on the same terminal the report phase shows itself, and
// every progress line is taken away before the report goes on: none is left
// on the screen, none runs into a report line.
TEST_F(ProgressTest, ReportOnTheSameTerminalIsNeverRunInto) {
  const TerminalRun run = Run(true);
  ASSERT_EQ(run.exitCode, 0) << run.terminal;
  EXPECT_EQ(run.terminal.find("\rreports: "), std::string::npos);
  EXPECT_NE(run.terminal.find("CPU probe on the idle system"), std::string::npos);
  EXPECT_TRUE(run.terminal.find("\rtests: #") != std::string::npos ||
              run.terminal.find("\rtests, 130 requests a pass:") != std::string::npos)
      << run.terminal;
  EXPECT_NE(run.terminal.find("scan: "), std::string::npos);
  const std::vector<std::string> rows = Screen(run.terminal);
  std::size_t reportRows = 0;
  for (const auto& row : rows) {
    EXPECT_EQ(row.find("elapsed"), std::string::npos) << row;
    if (row.find("thread index: ") != std::string::npos ||
        row.find("Surface-to-Cache") != std::string::npos ||
        row.find("Cache-to-Host") != std::string::npos) {
      EXPECT_TRUE(
          std::regex_match(row, std::regex(" +[A-Za-z -]+ \\(?[A-Za-z/ ]*\\)?: [0-9. ()a-z]+")))
          << row;
      ++reportRows;
    }
  }
  EXPECT_EQ(reportRows, 2u * 6u);
}

// Standard output is line-buffered: what a run has printed reaches a pipe or
// a file at once, so a run stopped during the scan leaves every report before
// it, the thread reports included, in its log.
TEST(StandardOutput, LinesReachAPipeAsTheyArePrinted) {
  TempDir dir;
  testsupport::MakeImage(dir.File("disk.img"), kImageBytes);
  const std::string hive = testsupport::WriteHive(
      dir.File("settings.reg"), DefaultSettings("./disk.img", {{"NumberOfThreads", Dword(2)},
                                                               {"NumberOfIoRequests", Dword(130)},
                                                               {"ShowDefectList", Dword(0)},
                                                               {"SingleStepInKBytes", Dword(4)}}));
  bool stopped = false;
  const auto run =
      RunProgram({KelvarinPath()}, dir.path(), {{"KELVARIN_REGISTRY", hive}}, 240,
                 [&](pid_t pid, const std::string& out) {
                   // The geometry block comes just before the scan.
                   if (!stopped && Count(out, "thread exec time: ") == 2 &&
                       out.find("Logical capacity (in Bytes): ") != std::string::npos) {
                     stopped = kill(pid, SIGKILL) == 0;
                   }
                 });
  ASSERT_FALSE(run.timedOut);
  ASSERT_TRUE(stopped) << "the thread reports did not show while the run went on\n" << run.out;
  EXPECT_EQ(run.exitCode, 128 + SIGKILL);
  // Stopped in the scan (40960 steps of 4 KBytes), whose step lines come after it.
  EXPECT_EQ(run.out.find(" (in KBytes/sec): 0000"), std::string::npos) << run.out;
  EXPECT_EQ(Count(run.out, "    Surface-to-Cache (in KBytes/sec): "), 8u) << run.out;
}

// A run whose standard output cannot be written ends with a non-zero exit
// code and says why on standard error; the results file is still written.
TEST(StandardOutput, WriteErrorMakesTheExitCodeNonZero) {
  TempDir dir;
  testsupport::MakeImage(dir.File("disk.img"), 32 * kMiB);
  const std::string hive =
      testsupport::WriteHive(dir.File("settings.reg"),
                             DefaultSettings("./disk.img", {{"NumberOfThreads", Dword(1)},
                                                            {"NumberOfIoRequests", Dword(8)},
                                                            {"ShowDefectList", Dword(0)},
                                                            {"SingleStepInKBytes", Dword(1024)}}));
  const auto run = RunProgram({"/bin/sh", "-c", "exec \"$0\" >/dev/full", KelvarinPath()},
                              dir.path(), {{"KELVARIN_REGISTRY", hive}}, 120);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 8);
  EXPECT_EQ(testsupport::WithoutProbeNote(testsupport::WithoutSlowPlaces(run.err)),
            "kelvarin: standard output could not be written\n");
  EXPECT_EQ(testsupport::ReadFileBytes(dir.File("kelvarin.rst")).size(), 4u + 4u * 32u);
}

}  // namespace
