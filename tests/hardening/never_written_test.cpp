// The drive under test is never written: complete runs with every option on
// leave an image's bytes and modification time as they were; a traced run
// never opens it for writing nor writes it; and the emulated disk behind a
// complete run receives nothing but the system's read-only commands.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "hardening_support.h"
#include "kelvarin.h"
#include "platform/scsi_target.h"
#include "program_runner.h"

namespace {

using hardening::Dword;
using testsupport::DefaultSettings;
using testsupport::KelvarinPath;
using testsupport::TempDir;

constexpr std::uint64_t kMiB = 1024 * 1024;
// Room for eight requests of about 1 MiB per pass and the 16 MiB kept below
// the end of the drive.
constexpr std::uint64_t kImageBytes = 32 * kMiB;
constexpr int kRunSeconds = 300;

struct Level {
  const char* name;
  std::uint32_t softwareIo;
  std::uint32_t sameSectorIo;
  std::uint32_t requests;
};

void PrintTo(const Level& c, std::ostream* os) { *os << c.name; }

const Level kLevels[] = {
    {"HardwareSequential", 0, 0, 8},
    {"HardwareSameSector", 0, 1, 8},
    {"Software", 1, 0, 8},
};

// Every option on: the defect lists, the debug dumps, the cache-to-host pass.
std::vector<testsupport::HiveValue> AllOptions(const Level& level) {
  return DefaultSettings("./disk.img", {{"NumberOfThreads", Dword(2)},
                                        {"ShowDefectList", Dword(1)},
                                        {"DebugOutput", Dword(1)},
                                        {"SameSectorIo", Dword(level.sameSectorIo)},
                                        {"ShowCacheSpeed", Dword(1)},
                                        {"NumberOfIoRequests", Dword(level.requests)},
                                        {"SoftwareIo", Dword(level.softwareIo)},
                                        {"SingleStepInKBytes", Dword(1024)}});
}

std::string LevelName(const testing::TestParamInfo<Level>& info) { return info.param.name; }

// One image shared by the runs (written once: it is large).
class NeverWrittenThreads : public testing::TestWithParam<Level> {
 protected:
  static void SetUpTestSuite() {
    images_ = new TempDir;
    testsupport::MakeImage(Image(), kImageBytes);
  }
  static void TearDownTestSuite() {
    delete images_;
    images_ = nullptr;
  }
  static std::string Image() { return images_->File("disk.img"); }

  // A run directory whose ./disk.img is the shared image.
  static void LinkImage(const TempDir& dir) {
    ASSERT_EQ(symlink(Image().c_str(), dir.File("disk.img").c_str()), 0);
  }

  static TempDir* images_;
};
TempDir* NeverWrittenThreads::images_ = nullptr;

TEST_P(NeverWrittenThreads, CompleteRunLeavesTheImageAsItWas) {
  const Level& level = GetParam();
  TempDir dir;
  LinkImage(dir);
  const std::string hive = testsupport::WriteHive(dir.File("settings.reg"), AllOptions(level));
  const hardening::FileState before = hardening::StateOf(Image());

  const auto run = testsupport::RunProgram({KelvarinPath()}, dir.path(),
                                           {{"KELVARIN_REGISTRY", hive}}, kRunSeconds);
  ASSERT_FALSE(run.timedOut) << run.out;
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  // The run went through every phase: lists, pages, threads with the cache
  // pass at the hardware level, the scan and its results file.
  EXPECT_NE(run.out.find("Grown defect list (User defects)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Caching page (0x08)"), std::string::npos) << run.out;
  EXPECT_EQ(hardening::Count(run.out, "thread exec time: "), 2u) << run.out;
  EXPECT_EQ(hardening::Count(run.out, "Cache-to-Host (in KBytes/sec): "), 2u) << run.out;
  EXPECT_NE(run.out.find("CPU Utilization (in percent): "), std::string::npos) << run.out;
  EXPECT_EQ(access(dir.File("kelvarin.rst").c_str(), F_OK), 0);

  const hardening::FileState after = hardening::StateOf(Image());
  EXPECT_EQ(after, before) << "before: " << hardening::Describe(before)
                           << "\nafter:  " << hardening::Describe(after);
}

INSTANTIATE_TEST_SUITE_P(Levels, NeverWrittenThreads, testing::ValuesIn(kLevels), LevelName);

// ---- the run under strace ------------------------------------------------------

// Flags of an open that could change the file.
const char* const kWritingFlags[] = {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND"};
// Calls that change a file through a descriptor.
const std::set<std::string> kWritingCalls = {"write",  "pwrite64",  "pwritev",  "pwritev2",
                                             "writev", "ftruncate", "fallocate"};
// Device queries that only read (what the platform may ask of an image or disk).
const std::set<std::string> kReadOnlyIoctls = {"BLKGETSIZE64",
                                               "BLKGETSIZE",
                                               "BLKSSZGET",
                                               "BLKPBSZGET",
                                               "BLKIOMIN",
                                               "BLKIOOPT",
                                               "BLKROGET",
                                               "HDIO_GETGEO",
                                               "SG_GET_VERSION_NUM",
                                               "SG_GET_SCSI_ID",
                                               "SCSI_IOCTL_GET_IDLUN",
                                               "SCSI_IOCTL_GET_BUS_NUMBER",
                                               "TCGETS",
                                               "FIONREAD"};

// The six read-only commands of the system (and INQUIRY).
bool ReadOnlyCommand(std::uint8_t opcode, std::uint8_t serviceAction) {
  switch (opcode) {
    case 0x00:  // TEST UNIT READY
    case 0x12:  // INQUIRY
    case 0x25:  // READ CAPACITY(10)
    case 0x37:  // READ DEFECT DATA(10)
    case 0x1A:  // MODE SENSE(6)
    case 0x28:  // READ(10)
      return true;
    case 0x9E:  // SERVICE ACTION IN(16): READ CAPACITY(16) only
      return (serviceAction & 0x1F) == 0x10;
    default: return false;
  }
}

std::string QuotedPath(const std::string& args) {
  const auto open = args.find('"');
  if (open == std::string::npos) return "";
  const auto close = args.find('"', open + 1);
  return args.substr(open + 1, close - open - 1);
}

int FirstNumber(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] < '0' || text[i] > '9') && text[i] != '-') ++i;
  return i < text.size() ? std::atoi(text.c_str() + i) : -1;
}

struct TraceFindings {
  std::vector<std::string> faults;
  int imageOpens = 0;
  int commandsSeen = 0;
};

// Follows the image's descriptors through the log and notes every open for
// writing, every write and every ioctl that is not a read-only query.
TraceFindings Examine(const std::vector<hardening::Syscall>& calls,
                      const std::set<std::string>& imageNames) {
  TraceFindings findings;
  std::set<int> imageFds;
  static const std::regex cdb(R"re(cmdp="\\x([0-9a-fA-F]{2})\\x([0-9a-fA-F]{2}))re");
  for (const auto& call : calls) {
    const std::string line = call.name + "(" + call.args + ") = " + call.result;
    const int fdArg = FirstNumber(call.args);
    if (call.name == "open" || call.name == "openat" || call.name == "truncate") {
      const std::string path = QuotedPath(call.args);
      // The image reopened through one of its descriptors counts as the image.
      static const std::regex procFd(R"(/proc/(self|[0-9]+)/fd/([0-9]+))");
      std::smatch fdMatch;
      const bool reopened =
          std::regex_match(path, fdMatch, procFd) && imageFds.count(std::stoi(fdMatch[2])) != 0;
      if (imageNames.count(path) == 0 && !reopened) continue;
      if (call.name == "truncate") {
        findings.faults.push_back("truncated: " + line);
        continue;
      }
      ++findings.imageOpens;
      for (const char* flag : kWritingFlags) {
        if (call.args.find(flag) != std::string::npos) {
          findings.faults.push_back(std::string("opened with ") + flag + ": " + line);
        }
      }
      const int fd = FirstNumber(call.result);
      if (fd >= 0) imageFds.insert(fd);
    } else if (call.name == "close") {
      imageFds.erase(fdArg);
    } else if (call.name == "dup" || call.name == "dup2" || call.name == "dup3" ||
               (call.name == "fcntl" && call.args.find("F_DUPFD") != std::string::npos)) {
      const int fd = FirstNumber(call.result);
      if (imageFds.count(fdArg) && fd >= 0) imageFds.insert(fd);
    } else if (kWritingCalls.count(call.name)) {
      if (imageFds.count(fdArg)) findings.faults.push_back("written: " + line);
    } else if (call.name == "ioctl") {
      std::smatch m;
      if (call.args.find("SG_IO") != std::string::npos) {
        ++findings.commandsSeen;
        if (!std::regex_search(call.args, m, cdb)) {
          findings.faults.push_back("SG_IO without a readable CDB: " + line);
        } else if (!ReadOnlyCommand(static_cast<std::uint8_t>(std::stoul(m[1], nullptr, 16)),
                                    static_cast<std::uint8_t>(std::stoul(m[2], nullptr, 16)))) {
          findings.faults.push_back("command not read-only: " + line);
        }
        continue;
      }
      if (!imageFds.count(fdArg)) continue;
      const auto comma = call.args.find(',');
      std::string request = comma == std::string::npos ? "" : call.args.substr(comma + 1);
      request = request.substr(request.find_first_not_of(' '));
      request = request.substr(0, request.find_first_of(",) "));
      if (kReadOnlyIoctls.count(request) == 0) {
        findings.faults.push_back("ioctl that is not a read-only query: " + line);
      }
    }
  }
  return findings;
}

class TracedRunThreads : public testing::TestWithParam<Level> {};

TEST_P(TracedRunThreads, ImageIsOpenedReadOnlyAndNeverWritten) {
  std::string why;
  if (!hardening::StraceUsable(&why)) GTEST_SKIP() << why;
  const Level& level = GetParam();
  TempDir dir;
  testsupport::MakeImage(dir.File("disk.img"), kImageBytes);
  const std::string hive = testsupport::WriteHive(dir.File("settings.reg"), AllOptions(level));
  const std::string log = dir.File("trace.log");

  const auto run = testsupport::RunProgram(
      {"/usr/bin/strace", "-f", "-qq", "-s", "64", "-o", log, "-e",
       "trace=open,openat,truncate,write,writev,pwrite64,pwritev,pwritev2,ftruncate,fallocate,"
       "ioctl,close,dup,dup2,dup3,fcntl",
       KelvarinPath()},
      dir.path(), {{"KELVARIN_REGISTRY", hive}, hardening::NoLeakCheckUnderPtrace()}, kRunSeconds);
  ASSERT_FALSE(run.timedOut) << run.out;
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(hardening::Count(run.out, "thread exec time: "), 2u) << run.out;

  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  const auto calls = hardening::ParseStrace(text.str());
  ASSERT_FALSE(calls.empty()) << "empty trace";
  const TraceFindings findings = Examine(calls, {"./disk.img", dir.File("disk.img")});
  // main, each thread and the scan open the image: the trace saw them all.
  EXPECT_GE(findings.imageOpens, 4) << text.str();
  for (const auto& fault : findings.faults) ADD_FAILURE() << fault;
  // The results file is the only file created.
  EXPECT_EQ(access(dir.File("kelvarin.rst").c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, TracedRunThreads, testing::Values(kLevels[0], kLevels[2]),
                         LevelName);

// The examiner itself: a log with a write to the image must not pass.
TEST(TraceExaminer, CatchesEveryKindOfWrite) {
  const std::string log =
      "100 openat(AT_FDCWD, \"./disk.img\", O_RDONLY|O_CLOEXEC) = 3\n"
      "100 openat(AT_FDCWD, \"./disk.img\", O_RDWR|O_CLOEXEC) = 4\n"
      "100 openat(AT_FDCWD, \"/proc/self/fd/3\", O_WRONLY|O_DIRECT) = 6\n"
      "100 openat(AT_FDCWD, \"/proc/self/fd/9\", O_WRONLY) = 8\n"
      "101 pwrite64(3, \"abc\", 3, 0 <unfinished ...>\n"
      "100 write(1, \"hello\\n\", 6) = 6\n"
      "101 <... pwrite64 resumed>) = 3\n"
      "100 fcntl(3, F_DUPFD_CLOEXEC, 0) = 7\n"
      "100 ioctl(7, BLKDISCARD, [0, 4096]) = 0\n"
      "100 ioctl(7, BLKGETSIZE64, [167772160]) = 0\n"
      "100 close(3) = 0\n"
      "100 write(3, \"x\", 1) = 1\n"
      "100 ioctl(5, SG_IO, {interface_id='S', dxfer_direction=SG_DXFER_TO_DEV, cmd_len=10, "
      "cmdp=\"\\x2a\\x00\\x00\", mx_sb_len=24}) = 0\n"
      "100 ioctl(5, SG_IO, {interface_id='S', dxfer_direction=SG_DXFER_FROM_DEV, cmd_len=10, "
      "cmdp=\"\\x28\\x00\\x00\", mx_sb_len=24}) = 0\n";
  const TraceFindings findings = Examine(hardening::ParseStrace(log), {"./disk.img"});
  EXPECT_EQ(findings.imageOpens, 3);
  EXPECT_EQ(findings.commandsSeen, 2);
  // O_RDWR, O_WRONLY through the descriptor's /proc path, the pwrite64,
  // BLKDISCARD and WRITE(10); the /proc path of another descriptor, the write
  // to a closed (reused) descriptor and the one to stdout are not the image's.
  ASSERT_EQ(findings.faults.size(), 5u);
  EXPECT_NE(findings.faults[0].find("O_RDWR"), std::string::npos);
  EXPECT_NE(findings.faults[1].find("/proc/self/fd/3"), std::string::npos);
  EXPECT_NE(findings.faults[2].find("pwrite64"), std::string::npos);
  EXPECT_NE(findings.faults[3].find("BLKDISCARD"), std::string::npos);
  EXPECT_NE(findings.faults[4].find("\\x2a"), std::string::npos);
}

// ---- the commands that reach the emulated disk -----------------------------------

// The emulated disk of a path, noting every CDB it executes in a file.
class CommandLog final : public platform::ScsiTarget {
 public:
  CommandLog(std::unique_ptr<platform::ScsiTarget> disk, int imageFd, int logFd)
      : disk_(std::move(disk)), imageFd_(imageFd), logFd_(logFd) {}
  ~CommandLog() override {
    disk_.reset();
    close(imageFd_);
  }
  platform::ScsiCommandResult Execute(std::span<const std::uint8_t> cdb,
                                      std::span<std::uint8_t> data,
                                      std::uint32_t timeoutMs) override {
    char line[8];
    const int n = std::snprintf(line, sizeof line, "%02X %02X\n", cdb.empty() ? 0xFF : cdb[0],
                                cdb.size() > 1 ? cdb[1] : 0);
    if (write(logFd_, line, static_cast<std::size_t>(n)) != n) std::abort();
    return disk_->Execute(cdb, data, timeoutMs);
  }
  int Capabilities(IO_SCSI_CAPABILITIES& caps) override { return disk_->Capabilities(caps); }
  int InquiryData(std::span<std::uint8_t> out, std::uint32_t& bytesReturned) override {
    return disk_->InquiryData(out, bytesReturned);
  }
  int Address(platform::ScsiAddress& address) override { return disk_->Address(address); }
  int Geometry(DISK_GEOMETRY& geometry) override { return disk_->Geometry(geometry); }

 private:
  std::unique_ptr<platform::ScsiTarget> disk_;
  int imageFd_;
  int logFd_;
};

class EmulatedDiskCommandsThreads : public testing::TestWithParam<Level> {};

// The whole run in a child process, with the real emulated disk behind the
// device path; the parent reads the commands it received.
TEST_P(EmulatedDiskCommandsThreads, OnlyReadOnlyCommandsAreSent) {
  const Level& level = GetParam();
  TempDir dir;
  testsupport::MakeImage(dir.File("disk.img"), kImageBytes);
  const std::string hive = testsupport::WriteHive(dir.File("settings.reg"), AllOptions(level));
  const std::string commands = dir.File("commands.log");

  EXPECT_EXIT(
      {
        if (chdir(dir.path().c_str()) != 0) std::_Exit(90);
        setenv("KELVARIN_REGISTRY", hive.c_str(), 1);
        const int logFd = open(commands.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (logFd < 0) std::_Exit(91);
        const std::string image = dir.File("disk.img");
        platform::AttachTestDevice(
            "./disk.img",
            [image, logFd]() -> std::unique_ptr<platform::ScsiTarget> {
              const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
              if (fd < 0) return nullptr;
              int error = 0;
              auto disk = platform::OpenScsiTarget(image, fd, error);
              if (!disk) {
                close(fd);
                return nullptr;
              }
              return std::make_unique<CommandLog>(std::move(disk), fd, logFd);
            },
            image);
        std::fflush(stdout);
        if (std::freopen("/dev/null", "w", stdout) == nullptr) std::_Exit(92);
        std::exit(KelvarinMain());
      },
      testing::ExitedWithCode(0), "");

  std::ifstream in(commands);
  std::map<std::string, int> seen;
  std::string opcode, second;
  while (in >> opcode >> second) {
    ++seen[opcode];
    EXPECT_TRUE(ReadOnlyCommand(static_cast<std::uint8_t>(std::stoul(opcode, nullptr, 16)),
                                static_cast<std::uint8_t>(std::stoul(second, nullptr, 16))))
        << "command " << opcode << " " << second;
  }
  // The reports' commands were all seen, and the hardware level's reads.
  EXPECT_GE(seen["00"], 1);
  EXPECT_EQ(seen["25"], 1);
  EXPECT_EQ(seen["37"], 2);
  EXPECT_EQ(seen["1A"], 11);
  if (level.softwareIo == 0) {
    EXPECT_EQ(seen["00"], 3);  // main and each of the two threads
    EXPECT_GE(seen["28"], 2 * 4 * static_cast<int>(level.requests));
  } else {
    EXPECT_EQ(seen.count("28"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, EmulatedDiskCommandsThreads, testing::ValuesIn(kLevels),
                         LevelName);

}  // namespace
