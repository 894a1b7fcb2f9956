// The linear surface scan and the results file.
#include <sys/resource.h>

#include <filesystem>
#include <sstream>

#include "runphase_fixture.h"

namespace runphase {
namespace {

constexpr std::uint32_t kStepKBytes = 64;
// One step is 65536 bytes.
constexpr std::uint64_t kStep = kStepKBytes * 1024;

// The header printed when the geometry query succeeds; it must be followed directly by the
// capacity line.
const char kGeometry[] =
    "                        Logical drive geometry\n"
    "                        ~~~~~~~~~~~~~~~~~~~~~~\n"
    "                           Cylinders: 1024\n"
    "                               Heads: 255\n"
    "                             Sectors: 63\n"
    "                    Bytes per sector: 512\n";

class LinearScanTest : public RunPhaseTest {
 protected:
  // Runs the scan with standard output captured into out and returns the scan's own result.
  int Scan(const char* drive, std::uint32_t stepKBytes, std::string& out) {
    int result = -1;
    out = CaptureOutput([&] { result = ShowDeviceLinearRead(drive, stepKBytes); });
    return result;
  }

  // The names in the working directory, sorted.
  std::vector<std::string> Names() const {
    // Sorting makes the comparisons against literal name lists independent of the order in which
    // the directory is read.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The samples as the step lines print them.
std::vector<std::uint32_t> PrintedSamples(const std::string& out) {
  std::vector<std::uint32_t> samples;
  // Each step line is 12 spaces, an 8-digit index, " (in KBytes/sec): " and an 8-digit rate: 47
  // characters with the newline.
  const std::regex line("            ([0-9]{8}) \\(in KBytes/sec\\): ([0-9]{8})\n");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it) {
    // The indices must run 0, 1, 2, and so on without gaps.
    EXPECT_EQ(std::stoul((*it)[1]), samples.size());
    samples.push_back(static_cast<std::uint32_t>(std::stoul((*it)[2])));
  }
  return samples;
}

// The results file read as little-endian 32-bit words: the first word is the header and the rest
// are samples. A partial trailing word is dropped.
std::vector<std::uint32_t> FileSamples(const std::string& bytes, std::uint32_t& header) {
  auto word = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
  };
  std::vector<std::uint32_t> samples;
  // A file shorter than four bytes yields header 0 and no samples.
  header = bytes.size() >= 4 ? word(0) : 0;
  for (std::size_t at = 4; at + 4 <= bytes.size(); at += 4) samples.push_back(word(at));
  return samples;
}

struct VolumeCase {
  const char* name;
  std::uint64_t bytes;
  std::uint32_t steps;
};

class ScanVolumeTest : public LinearScanTest, public testing::WithParamInterface<VolumeCase> {};

TEST_P(ScanVolumeTest, OneSamplePerWholeStep) {
  const VolumeCase& c = GetParam();
  testsupport::MakeImage(File("disk.img"), c.bytes);
  UseDrive("./disk.img", "./disk.img");
  std::string out;
  EXPECT_EQ(Scan("./disk.img", kStepKBytes, out), 0);

  char capacity[128];
  std::snprintf(capacity, sizeof capacity,
                "         Logical capacity (in Bytes): 0x%016llX (%llu)\n\n",
                static_cast<unsigned long long>(c.bytes), static_cast<unsigned long long>(c.bytes));
  // The capacity is printed in 16-digit hex and in decimal, followed by a blank line before the
  // step lines.
  ASSERT_EQ(out.rfind(std::string(kGeometry) + capacity, 0), 0u) << out;
  const auto printed = PrintedSamples(out);
  ASSERT_EQ(printed.size(), c.steps);
  // Nothing but the geometry block and the step lines.
  EXPECT_EQ(out.size(), std::strlen(kGeometry) + std::strlen(capacity) + 47 * c.steps);
  for (auto sample : printed) EXPECT_GT(sample, 0u);

  const std::string file = testsupport::ReadFileBytes(File("kelvarin.rst"));
  // The results file holds a 4-byte header plus one 4-byte word per step; three steps make 16
  // bytes.
  ASSERT_EQ(file.size(), 4u + 4u * c.steps);
  std::uint32_t header = 0;
  EXPECT_EQ(FileSamples(file, header), printed);
  // The header records the byte count of the samples that follow it, 12 for three steps.
  EXPECT_EQ(header, 4u * c.steps);
  EXPECT_EQ(Names(), (std::vector<std::string>{"disk.img", "kelvarin.rst"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ScanVolumeTest,
                         testing::Values(VolumeCase{"ThreeSteps", 3 * kStep, 3},
                                         VolumeCase{"TailNotRead", 3 * kStep + kStep / 2 + 512, 3},
                                         VolumeCase{"OneStep", kStep, 1}),
                         [](const testing::TestParamInfo<VolumeCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(LinearScanTest, SecondRunKeepsTheFirstResultsFile) {
  testsupport::MakeImage(File("disk.img"), 3 * kStep);
  UseDrive("./disk.img", "./disk.img");
  std::string first;
  ASSERT_EQ(Scan("./disk.img", kStepKBytes, first), 0);
  const std::string kept = testsupport::ReadFileBytes(File("kelvarin.rst"));

  std::string second;
  // The scan runs in full again, but the results file cannot be created because one already exists
  // (17, EEXIST), and the first file's bytes are left unchanged.
  EXPECT_EQ(Scan("./disk.img", kStepKBytes, second), 1);
  EXPECT_EQ(PrintedSamples(second).size(), 3u);
  const std::string failure = "\nfile kelvarin.rst creation failed with error code 17\n";
  ASSERT_GE(second.size(), failure.size());
  EXPECT_EQ(second.substr(second.size() - failure.size()), failure);
  EXPECT_EQ(testsupport::ReadFileBytes(File("kelvarin.rst")), kept);
  EXPECT_EQ(Names(), (std::vector<std::string>{"disk.img", "kelvarin.rst"}));
}

// No results file is written, and the result says so.
TEST_F(LinearScanTest, VolumeSmallerThanOneStepReadsNothing) {
  // One sector short of a step means zero steps, and the scan stops with EINVAL (22) before
  // creating any file.
  testsupport::MakeImage(File("disk.img"), kStep - 512);
  UseDrive("./disk.img", "./disk.img");
  std::string out;
  EXPECT_EQ(Scan("./disk.img", kStepKBytes, out), 1);
  EXPECT_EQ(out, "\nerror 22 allocating memory\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"disk.img"});
}

TEST_F(LinearScanTest, GeometryFailureIsNotCritical) {
  testsupport::MakeImage(File("disk.img"), 2 * kStep);
  UseDrive("./disk.img", "./disk.img");
  script_->FailGeometry(EIO);
  std::string out;
  EXPECT_EQ(Scan("./disk.img", kStepKBytes, out), 0);
  // With the geometry query failing, the geometry block is left out and the step lines follow the
  // message directly.
  EXPECT_EQ(out.rfind("\nnon critical error 5 recieving drive geometry\n"
                      "            00000000 (in KBytes/sec): ",
                      0),
            0u)
      << out;
  EXPECT_EQ(PrintedSamples(out).size(), 2u);
  // 4 header bytes plus 2 samples.
  EXPECT_EQ(testsupport::ReadFileBytes(File("kelvarin.rst")).size(), 12u);
}

TEST_F(LinearScanTest, VolumeThatCannotBeOpened) {
  std::string out;
  EXPECT_EQ(Scan("./absent.img", kStepKBytes, out), 1);
  EXPECT_EQ(out, "\nunable to get valid handle to ./absent.img\n");
}

TEST_F(LinearScanTest, StepSizesWithoutAStepCount) {
  testsupport::MakeImage(File("disk.img"), kStep);
  UseDrive("./disk.img", "./disk.img");
  // 0 KBytes gives no step, while 4 Mi KBytes (2^32 bytes) and 0xFFFFFFFF KBytes cannot be turned
  // into a usable step; none of them may create a file.
  for (std::uint32_t kbytes : {0u, 4u * 1024u * 1024u, 0xFFFFFFFFu}) {
    std::string out;
    EXPECT_EQ(Scan("./disk.img", kbytes, out), 1);
    EXPECT_EQ(out,
              "\nstep size of " + std::to_string(kbytes) + " KBytes cannot be used for the scan\n");
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"disk.img"});
}

// On a terminal a long scan shows its progress on standard error, between
// steps; standard output carries the step lines alone.
TEST_F(LinearScanTest, ProgressOnATerminalOnly) {
  // 128 MiB scanned in 4-KByte steps gives 32768 steps.
  testsupport::MakeImage(File("disk.img"), 128 * 1024 * 1024);
  UseDrive("./disk.img", "./disk.img");
  const ChildResult child = RunInChild([] {
    // Standard error becomes a pseudo-terminal while standard output stays captured. Exit codes 99
    // and 98 mark setup failures, distinct from the scan's 0 or 1.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 99;
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (terminal < 0 || dup2(terminal, 2) < 0) return 98;
    const int result = ShowDeviceLinearRead("./disk.img", 4);
    std::fflush(stdout);
    // Nonblocking, so the loop stops once the terminal's buffer is empty instead of waiting for
    // more.
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string shown;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(master, buffer, sizeof buffer)) > 0) shown.append(buffer, n);
    std::printf("--- terminal ---\n%s", shown.c_str());
    return result;
  });
  EXPECT_EQ(child.exitCode, 0);
  const auto split = child.out.find("--- terminal ---\n");
  ASSERT_NE(split, std::string::npos);
  const std::string out = child.out.substr(0, split);
  // 17 is the length of the marker line.
  const std::string shown = child.out.substr(split + 17);
  EXPECT_EQ(PrintedSamples(out).size(), 32768u);
  EXPECT_EQ(out.find("scan:"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      shown, std::regex("\rscan: [0-9]+ of 32768 steps \\([0-9]+\\.[0-9]%\\), [0-9]+ KBytes/sec, "
                        "[0-9]+:[0-9]{2} left")))
      << shown;
  // A cap on the bytes written to the terminal, which limits how often progress is redrawn.
  EXPECT_LT(shown.size(), 8192u) << "more than a few updates a second";
}

// A write that fails (here: the file size limit) leaves no results file and
// no temporary file behind.
class ResultsWriteFailureTest : public LinearScanTest,
                                public testing::WithParamInterface<rlim_t> {};

TEST_P(ResultsWriteFailureTest, LeavesNoFileBehind) {
  testsupport::MakeImage(File("disk.img"), 3 * kStep);
  UseDrive("./disk.img", "./disk.img");
  const rlim_t limit = GetParam();
  const ChildResult child = RunInChild([limit] {
    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG (27) instead of killing the
    // child.
    signal(SIGXFSZ, SIG_IGN);
    rlimit fsize{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &fsize) != 0) return 99;
    return ShowDeviceLinearRead("./disk.img", kStepKBytes);
  });
  EXPECT_EQ(child.exitCode, 1);
  EXPECT_EQ(PrintedSamples(child.out).size(), 3u);
  const std::string failure = "\nwrite to file kelvarin.rst failed with error code 27\n";
  ASSERT_GE(child.out.size(), failure.size());
  EXPECT_EQ(child.out.substr(child.out.size() - failure.size()), failure) << child.out;
  // Neither the results file nor any temporary file may remain.
  EXPECT_EQ(Names(), std::vector<std::string>{"disk.img"});
}

// 0: the header cannot be written; 6: the samples are cut short.
INSTANTIATE_TEST_SUITE_P(Limits, ResultsWriteFailureTest, testing::Values(rlim_t{0}, rlim_t{6}));

// The file size limit while the results file is written, with SIGXFSZ at
// its default action: the signal is ignored during the write, so a complete
// scan is not ended by it; the write fails like any other, no temporary file
// is left, and the default action is back afterwards (0: at the header; 6:
// in the middle of the samples).
class ResultsWriteSignalTest : public LinearScanTest, public testing::WithParamInterface<rlim_t> {};

TEST_P(ResultsWriteSignalTest, IsAFailedWriteNotTheEnd) {
  testsupport::MakeImage(File("disk.img"), 3 * kStep);
  UseDrive("./disk.img", "./disk.img");
  const rlim_t limit = GetParam();
  const ChildResult child = RunInChild([limit] {
    // The default action would kill the child at the limit; the scan itself must ignore the signal
    // while it writes.
    signal(SIGXFSZ, SIG_DFL);
    rlimit fsize{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &fsize) != 0) return 99;
    const int result = ShowDeviceLinearRead("./disk.img", kStepKBytes);
    struct sigaction after {};
    sigaction(SIGXFSZ, nullptr, &after);
    // 98 reports that the scan did not restore SIGXFSZ's default action afterwards.
    return after.sa_handler == SIG_DFL ? result : 98;
  });
  EXPECT_EQ(child.exitCode, 1);
  const std::string failure = "\nwrite to file kelvarin.rst failed with error code 27\n";
  ASSERT_GE(child.out.size(), failure.size());
  EXPECT_EQ(child.out.substr(child.out.size() - failure.size()), failure) << child.out;
  EXPECT_EQ(Names(), std::vector<std::string>{"disk.img"});
}

INSTANTIATE_TEST_SUITE_P(Limits, ResultsWriteSignalTest, testing::Values(rlim_t{0}, rlim_t{6}));

}  // namespace
}  // namespace runphase
