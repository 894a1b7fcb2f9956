// Every input that once crashed a fuzz target (fuzz/regressions/<target>/),
// and the seed corpus beside it, replayed through the targets' entry
// functions. A fault that comes back fails here, under any compiler.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz_entries.h"
#include "test_kit.h"

namespace {

namespace fs = std::filesystem;

using Entry = int (*)(const std::uint8_t*, std::size_t);

// Pairs a target's directory name under the fuzz directory with the entry function that each of
// its inputs is fed to; the name also names the test instance.
struct Target {
  const char* name;
  Entry entry;
};

// gtest calls this to print the parameter, so failures show the target's name rather than the
// struct's bytes.
void PrintTo(const Target& c, std::ostream* os) { *os << c.name; }

// Regressions come before the corpus; a missing set directory is skipped, and subdirectories are
// ignored. Order inside one directory is whatever directory_iterator yields.
std::vector<fs::path> InputsOf(const std::string& target) {
  std::vector<fs::path> inputs;
  for (const char* set : {"regressions", "corpus"}) {
    const fs::path dir = fs::path(KELVARIN_FUZZ_DIR) / set / target;
    if (!fs::is_directory(dir)) continue;
    for (const auto& file : fs::directory_iterator(dir)) {
      if (file.is_regular_file()) inputs.push_back(file.path());
    }
  }
  return inputs;
}

// An unreadable file gives an empty vector, so the entry is still called, with a zero-length
// input.
std::vector<std::uint8_t> Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FuzzReplay : public testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, EveryKeptInputRunsClean) {
  const Target& target = GetParam();
  const auto inputs = InputsOf(target.name);
  // The seed corpus is committed with every target.
  ASSERT_FALSE(inputs.empty()) << "no inputs for " << target.name;
  for (const auto& path : inputs) {
    SCOPED_TRACE(path.string());
    const auto bytes = Bytes(path);
    // Starts at -1, which the expectation rejects, so an input passes only once the entry has
    // returned 0.
    int result = -1;
    testsupport::CaptureOutput([&] { result = target.entry(bytes.data(), bytes.size()); });
    EXPECT_EQ(result, 0);
  }
}

// Each instance is named after its target (for example
// Targets/FuzzReplay.EveryKeptInputRunsClean/hive), so every target name must be a valid test-name
// identifier.
INSTANTIATE_TEST_SUITE_P(
    Targets, FuzzReplay,
    testing::Values(Target{"hive", fuzzentry::Hive}, Target{"inquiry", fuzzentry::InquiryData},
                    Target{"capacity", fuzzentry::Capacity},
                    Target{"defect_list", fuzzentry::DefectList},
                    Target{"mode_pages", fuzzentry::ModePages}, Target{"health", fuzzentry::Health},
                    Target{"drives", fuzzentry::Drives},
                    Target{"iscsi_results", fuzzentry::IscsiResults},
                    Target{"nvme", fuzzentry::Nvme}),
    [](const testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
