// One guest, one disk: how the data of the hardware-level reads travels
// through /dev/sg0. With the sg driver's allow_dio off, each thread grows its
// descriptor's reserved buffer to its request size once; with it on, the reads
// go straight into the thread's buffer (direct I/O). strace shows the ioctls of
// one run of each kind; complete runs of three threads show that both ways
// work, and both traces show the same read-only commands going out.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "guest_session.h"
#include "reference.h"
#include "run_checks.h"

namespace scsivm {
namespace {

constexpr std::uint64_t kDiskBytes = 256ull << 20;
constexpr std::uint32_t kDefaultReserve = 32768;  // what sg gives every descriptor

const RunShape kTraced[] = {
    {"trace_reserve", "sg0", false, 1, 8, 4096},
    {"trace_dio", "sg0", false, 1, 8, 4096},
};
const RunShape kRuns[] = {
    {"hw_sg0_reserve", "sg0", false, 3, 130, 1024},
    {"hw_sg0_dio", "sg0", false, 3, 130, 1024},
};

std::map<std::string, std::string> Settings(const RunShape& shape) {
  return {{"NumberOfThreads", Dword(shape.threads)},
          {"NumberOfIoRequests", Dword(shape.requests)},
          {"ShowCacheSpeed", Dword(1)},
          {"SingleStepInKBytes", Dword(shape.stepKb)}};
}

// One ioctl line of `strace -f -v`: "PID ioctl(FD, REQUEST, ARGS) = RESULT".
struct Ioctl {
  std::string thread;  // PID and FD
  std::string request;
  std::string args;
  std::string result;

  // A field of the argument structure ("flags" -> "SG_FLAG_DIRECT_IO").
  std::string Field(const std::string& name) const {
    const std::regex field("[{ ]" + name + "=(\"[^\"]*\"|[^,}]*)");
    std::smatch m;
    return std::regex_search(args, m, field) ? m[1].str() : std::string();
  }
  // The value of a SG_*_RESERVED_SIZE ioctl ("[32768]").
  long Number() const {
    const auto open = args.find('[');
    return open == std::string::npos ? -1 : std::atol(args.c_str() + open + 1);
  }
  bool IsRead10() const { return request == "SG_IO" && Field("cmdp").rfind("\"\\x28", 0) == 0; }
};

std::vector<Ioctl> ParseTrace(const std::string& text) {
  static const std::regex line(R"(^(\d+) +ioctl\((\d+), ([A-Z0-9_]+), ?(.*)\) += (.*)$)");
  std::vector<Ioctl> calls;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (std::regex_match(l, m, line))
      calls.push_back({m[1].str() + " " + m[2].str(), m[3], m[4], m[5]});
  }
  return calls;
}

class DataPath : public GuestSuite {
 protected:
  static void SetUpTestSuite() {
    auto s = std::make_unique<GuestSession>("DataPath");
    s->RunnerArgs({"--cpus", "2", "--size", std::to_string(kDiskBytes >> 20), "--fill", "zero"});
    s->Wait("sg0");
    s->Wait("sda");
    s->RefDisk("sg0");
    s->SgDirectIo(false);
    s->Trace(kTraced[0].name, kTraced[0].drive, Settings(kTraced[0]));
    s->Run(kRuns[0].name, kRuns[0].drive, Settings(kRuns[0]));
    s->SgDirectIo(true);
    s->Trace(kTraced[1].name, kTraced[1].drive, Settings(kTraced[1]));
    s->Run(kRuns[1].name, kRuns[1].drive, Settings(kRuns[1]));
    s->SgDirectIo(false);
    BootOnce(std::move(s), 400);
  }
  static void TearDownTestSuite() { Release(); }

  static std::vector<Ioctl> Trace(const char* name) {
    return ParseTrace(testsupport::ReadFileBytes(S().Case(name).dir + "/trace"));
  }
  // The threads' request size, as the run reports it.
  static long Request(const char* name) {
    return static_cast<long>(ReportedPhysicalPages(S().Case(name).out)) * 4096 - 512;
  }
};

TEST_F(DataPath, RunsCompleteWithAndWithoutDirectIo) {
  EXPECT_EQ(S().Ref("allow_dio"), "0\n1\n0\n");  // each setting took
  for (const auto& shape : kTraced) ExpectCompleteRun(S().Case(shape.name), shape, kDiskBytes, 512);
  for (const auto& shape : kRuns) ExpectCompleteRun(S().Case(shape.name), shape, kDiskBytes, 512);
}

// The calls of the descriptor that sent the READ(10) commands (the test
// thread's; the main thread's own descriptor grows its reserve for the
// defect list).
std::vector<Ioctl> ReaderCalls(const std::vector<Ioctl>& calls) {
  std::string reader;
  for (const auto& c : calls) {
    if (!c.IsRead10()) continue;
    EXPECT_TRUE(reader.empty() || reader == c.thread) << "reads from two descriptors";
    reader = c.thread;
  }
  std::vector<Ioctl> own;
  for (const auto& c : calls) {
    if (c.thread == reader) own.push_back(c);
  }
  return own;
}

TEST_F(DataPath, WithoutDirectIoTheReservedBufferTakesTheWholeRequest) {
  const auto calls = ReaderCalls(Trace("trace_reserve"));
  const long request = Request("trace_reserve");
  ASSERT_GT(request, long{kDefaultReserve});
  std::vector<long> set;
  long granted = 0;
  int reads = 0;
  for (const auto& c : calls) {
    if (c.request == "SG_SET_RESERVED_SIZE") {
      EXPECT_EQ(reads, 0) << "set before the first read";
      set.push_back(c.Number());
    }
    if (c.request == "SG_GET_RESERVED_SIZE") granted = c.Number();
    if (c.IsRead10()) {
      ++reads;
      EXPECT_EQ(c.Field("flags"), "0") << c.args;
      EXPECT_EQ(c.Field("dxfer_len"), std::to_string(request)) << c.args;
    }
  }
  EXPECT_EQ(reads, 4 * 8);
  // Once, and the kernel granted it.
  EXPECT_EQ(set, std::vector<long>{request});
  EXPECT_EQ(granted, request);
}

TEST_F(DataPath, WithDirectIoTheReadsGoStraightIntoTheThreadsBuffer) {
  const auto calls = ReaderCalls(Trace("trace_dio"));
  int reads = 0;
  for (const auto& c : calls) {
    EXPECT_NE(c.request, "SG_SET_RESERVED_SIZE") << c.args;
    if (!c.IsRead10()) continue;
    ++reads;
    EXPECT_EQ(c.Field("flags"), "SG_FLAG_DIRECT_IO") << c.args;
    EXPECT_NE(c.Field("info").find("SG_INFO_DIRECT_IO"), std::string::npos) << c.args;
  }
  EXPECT_EQ(reads, 4 * 8);
}

TEST_F(DataPath, BothWaysSendTheSameReadOnlyCommands) {
  // Every command with its transfer direction and length, in sorted order
  // (the threads interleave).
  auto commands = [](const std::vector<Ioctl>& calls) {
    std::vector<std::string> sent;
    for (const auto& c : calls) {
      if (c.request != "SG_IO") continue;
      const std::string direction = c.Field("dxfer_direction");
      EXPECT_TRUE(direction == "SG_DXFER_FROM_DEV" || direction == "SG_DXFER_NONE") << c.args;
      const std::string cdb = c.Field("cmdp");
      EXPECT_TRUE(std::regex_search(cdb, std::regex(R"(^"\\x(00|12|25|37|1a|28|9e\\x10))")))
          << "not a read-only command: " << c.args;
      sent.push_back(cdb + " " + direction + " " + c.Field("dxfer_len"));
    }
    std::sort(sent.begin(), sent.end());
    return sent;
  };
  const auto reserve = commands(Trace("trace_reserve"));
  const auto direct = commands(Trace("trace_dio"));
  EXPECT_GT(reserve.size(), 32u);
  EXPECT_EQ(reserve, direct);
}

}  // namespace
}  // namespace scsivm
