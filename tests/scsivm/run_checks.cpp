/*
 * Shared checks for guest test suites: GuestSuite::BootOnce takes over a configured session and
 * boots it, and the Expect helpers compare kelvarin's printed report, its run.json record and its
 * kelvarin.rst results file against the guest's queue limits, the run's shape and the volume size.
 * Outside tools act as second readers: ddrescuelog for ddrescue maps and python3's jsonschema for
 * the record schema at SCSIVM_RECORD_SCHEMA. Independent facts use EXPECT so one run reports every
 * mismatch, while ASSERT guards values that later arithmetic depends on; a failed ASSERT returns
 * only from the helper, not from the calling test.
 */
#include "run_checks.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include "program_runner.h"
#include "reference.h"

namespace scsivm {

// Takes ownership of the session, then stores in ok_ whether Boot succeeded within timeoutSeconds
// and in why_ the session's explanation.
void GuestSuite::BootOnce(std::unique_ptr<GuestSession> session, int timeoutSeconds) {
  session_ = std::move(session);
  ok_ = session_->Boot(timeoutSeconds);
  why_ = session_->why();
}

// An entry at 1024 of 1536 bytes with 512-byte blocks lists 2, 3 and 4; a block partly covered at
// an entry's start is listed, one partly covered at its end is not.
std::string UnreadableInMap(const std::string& mapPath, std::uint32_t blockLength) {
  if (!std::filesystem::exists(mapPath)) {
    ADD_FAILURE() << "no map at " << mapPath;
    return {};
  }
  // Our own reading: every '-' line after the status line, block by block.
  std::string own;
  for (const auto& [pos, size, status] :
       testsupport::ReadMap(testsupport::ReadFileBytes(mapPath))) {
    if (status != '-') continue;
    for (std::uint64_t b = pos / blockLength; b < (pos + size) / blockLength; ++b) {
      own += std::to_string(b) + "\n";
    }
  }
  // ddrescuelog -l- lists the blocks whose status is '-' at the given block size, one per line;
  // its listing must equal our own and is what gets returned.
  const auto listed = testsupport::RunProgram(
      {"ddrescuelog", "-l-", "-b" + std::to_string(blockLength), mapPath}, ".", {}, 60);
  EXPECT_EQ(listed.exitCode, 0) << "ddrescuelog (Debian gddrescue): " << listed.err;
  EXPECT_EQ(listed.out, own) << "ddrescuelog and the map's own lines differ";
  return listed.out;
}

// A missing file or unparsable JSON returns JSON null after a failure; a schema violation is only
// a non-fatal failure, so the record is still parsed and returned.
nlohmann::json ValidRecord(const CaseResult& run) {
  const std::string path = run.dir + "/run.json";
  if (!std::filesystem::exists(path)) {
    ADD_FAILURE() << "no run record in " << run.dir << "\n" << run.out;
    return nullptr;
  }
  const auto check = testsupport::RunProgram(
      {"/usr/bin/python3", "-c",
       "import json, sys, jsonschema\n"
       "jsonschema.validate(json.load(open(sys.argv[1])), json.load(open(sys.argv[2])))",
       path, SCSIVM_RECORD_SCHEMA},
      run.dir, {}, 60);
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  nlohmann::json record = nlohmann::json::parse(testsupport::ReadFileBytes(path), nullptr, false);
  if (record.is_discarded()) {
    ADD_FAILURE() << "the run record is no JSON";
    return nullptr;
  }
  // The record's exit code must equal run.exitCode.
  EXPECT_EQ(record["exit_code"], run.exitCode);
  return record;
}

// For each schema rule whose if-clause names this page, each field's label is taken from a
// description that starts with a quoted text, so "'Read retry count' ..." gives Read retry count.
// An unreadable schema gives an empty map.
std::map<std::string, std::string> ModePageLabels(int page) {
  std::map<std::string, std::string> labels;
  const nlohmann::json schema =
      nlohmann::json::parse(testsupport::ReadFileBytes(SCSIVM_RECORD_SCHEMA), nullptr, false);
  if (schema.is_discarded()) return labels;
  for (const auto& rule : schema["properties"]["mode_pages"]["items"]["allOf"]) {
    if (rule["if"]["properties"]["page"]["const"] != page) continue;
    for (const auto& [key, field] : rule["then"]["properties"]["fields"]["properties"].items()) {
      const std::string description = field.value("description", "");
      const auto end = description.find('\'', 1);
      if (description.rfind('\'', 0) == 0 && end != std::string::npos) {
        labels[key] = description.substr(1, end - 1);
      }
    }
  }
  return labels;
}

// Booleans match Yes/No, objects match by their "text" member, and unsigned numbers match
// "Unlimited" for 0 or else the leading number of the text, hex after "0x": "0x0200" and "512"
// both match 512. Any other value gives false.
bool RecordedAsPrinted(const nlohmann::json& value, const std::string& printed) {
  if (value.is_boolean()) return printed == (value.get<bool>() ? "Yes" : "No");
  if (value.is_object()) return value.value("text", "") == printed;
  if (!value.is_number_unsigned()) return false;
  if (printed == "Unlimited") return value.get<std::uint64_t>() == 0;
  const bool hex = printed.rfind("0x", 0) == 0;
  return std::strtoull(printed.c_str(), nullptr, hex ? 16 : 10) == value.get<std::uint64_t>();
}

// 0 when the line is absent, which both callers' ASSERTs then reject.
std::uint32_t ReportedPhysicalPages(const std::string& out) {
  auto v = ValueOf(out, "Maximum physical pages in buffer");
  return v ? static_cast<std::uint32_t>(std::strtoul(v->c_str(), nullptr, 10)) : 0;
}

void ExpectCapabilitiesWithinQueueLimits(const std::string& out, const std::string& queue) {
  // q[key] inserts an empty value for a missing key, so the check below catches absent and blank
  // entries alike.
  auto q = KeyValues(queue);
  for (const char* key : {"max_sectors_kb", "max_hw_sectors_kb", "max_segments", "dma_alignment",
                          "queue_depth", "logical_block_size"}) {
    ASSERT_FALSE(q[key].empty()) << key << " missing in\n" << queue;
  }
  const std::uint64_t maxSectors = std::stoull(q["max_sectors_kb"]) * 1024;
  const std::uint64_t maxHw = std::stoull(q["max_hw_sectors_kb"]) * 1024;
  const std::uint64_t segments = std::stoull(q["max_segments"]);
  const unsigned dmaAlignment = std::stoul(q["dma_alignment"]);
  const unsigned depth = std::stoul(q["queue_depth"]);
  const std::uint32_t block = std::stoul(q["logical_block_size"]);

  const std::uint32_t pages = ReportedPhysicalPages(out);
  ASSERT_GT(std::uint64_t{pages} * 4096, block) << out;
  // The per-request transfer is the buffer's pages less one block: 33 pages with 512-byte blocks
  // give 135168 - 512 = 134656 bytes.
  const std::uint64_t transfer = std::uint64_t{pages} * 4096 - block;
  // Within max_sectors, spread over at most max_segments pages wherever the
  // buffer starts, and far below what sg gathers for one request.
  EXPECT_LE(transfer, maxSectors);
  // A buffer not aligned to a page spans one more page, hence the 4095 added before comparing with
  // max_segments pages.
  EXPECT_LE(transfer + 4095, segments * 4096);
  EXPECT_LT(transfer, 8u << 20);
  auto maxTransfer = ValueOf(out, "Maximum transfer size (in Bytes)");
  ASSERT_TRUE(maxTransfer.has_value()) << out;
  const std::uint64_t reported = std::strtoull(maxTransfer->c_str(), nullptr, 16);
  EXPECT_GE(reported, transfer);
  EXPECT_LE(reported, maxHw);

  // dma_alignment is a mask: 0, 1, 3 and 7 name BYTE, WORD, DWORD and QWORD, and any other value,
  // such as 511, is printed as "511 Bytes".
  const char* names[] = {"BYTE", "WORD", nullptr, "DWORD", nullptr, nullptr, nullptr, "QWORD"};
  const std::string alignment = dmaAlignment < 8 && names[dmaAlignment]
                                    ? names[dmaAlignment]
                                    : std::to_string(dmaAlignment) + " Bytes";
  EXPECT_EQ(ValueOf(out, "Alignment mask for data transfers").value_or(""), alignment);
  EXPECT_EQ(ValueOf(out, "Supports tagged command queuing").value_or(""), depth > 1 ? "Yes" : "No");
}

void ExpectCompleteRun(const CaseResult& run, const RunShape& shape, std::uint64_t volumeBytes,
                       std::uint32_t sectorSize) {
  SCOPED_TRACE(shape.name);
  ASSERT_TRUE(run.present) << "the guest did not run " << shape.name;
  EXPECT_EQ(run.exitCode, 0) << run.out;
  for (const char* failure : {"failed", "error opening", "readen", "retries", "not ready",
                              "unable to", "allocating memory", "non critical"}) {
    EXPECT_EQ(CountOf(run.out, failure), 0) << failure << " in\n" << run.out;
  }
  EXPECT_EQ(CountOf(run.out, " reading /dev/"), 0) << run.out;

  // Thread reports: one per thread, with the request size the adapter allows.
  // Lines of different threads may interleave, and a rate line is two prints,
  // so the report is counted by its pieces rather than by whole lines.
  const std::uint32_t pages = ReportedPhysicalPages(run.out);
  ASSERT_GT(pages, 0u) << run.out;
  // With 512-byte sectors and 33 pages this is 134656 bytes, printed as 131.5 KiB when software is
  // off and, truncated to whole KiB first, as 131.0 when it is on.
  const std::uint64_t transfer = std::uint64_t{pages} * 4096 - sectorSize;
  const int threads = shape.threads;
  EXPECT_EQ(CountOf(run.out, "thread index: "), threads) << run.out;
  char size[96];
  if (shape.software) {
    std::snprintf(size, sizeof size, "Single transfer size (in KBytes): %.1f\n",
                  static_cast<double>(transfer >> 10));
  } else {
    std::snprintf(size, sizeof size, "Single transfer size (in KBytes): %.1f\n",
                  static_cast<double>(transfer) / 1024.0);
    // No read had to be repeated.
    EXPECT_EQ(CountOf(run.out, " 0(1) 0(2) 0(3) 0(4) 0(5)\n"), threads) << run.out;
  }
  EXPECT_EQ(CountOf(run.out, size), threads) << size << "\nin:\n" << run.out;
  // Four Surface-to-Cache samples per thread against one Cache-to-Host and one exec-time line.
  EXPECT_EQ(CountOf(run.out, "Surface-to-Cache (in KBytes/sec): "), 4 * threads) << run.out;
  EXPECT_EQ(CountOf(run.out, "Cache-to-Host (in KBytes/sec): "), threads) << run.out;
  EXPECT_EQ(CountOf(run.out, "thread exec time: "), threads) << run.out;
  if (!shape.software) {
    // Rows 6 and 9 name block M - K - B.
    const long long m = static_cast<long long>(volumeBytes / sectorSize) - 1;
    const long long k = 16777216 / sectorSize;
    const long long b = static_cast<long long>(transfer / sectorSize);
    const std::string tail = "(at logical block " + std::to_string(m - k - b) + ")\n";
    EXPECT_EQ(CountOf(run.out, tail), 2 * threads) << run.out;
    EXPECT_EQ(CountOf(run.out, "(at logical block 0)\n"), 2 * threads) << run.out;
  } else {
    EXPECT_EQ(CountOf(run.out, "at logical block 0\n"), 2 * threads) << run.out;
    EXPECT_EQ(CountOf(run.out, "at logical block (?)\n"), 2 * threads) << run.out;
  }

  // The scan: geometry of the block device, one line per whole step.
  EXPECT_EQ(CountOf(run.out, "                        Logical drive geometry\n"), 1) << run.out;
  auto sectors = ValuesOf(run.out, "Bytes per sector");
  ASSERT_EQ(sectors.size(), 2u) << run.out;  // capacity report and geometry
  EXPECT_EQ(sectors[1], std::to_string(sectorSize));
  char capacity[96];
  // The capacity prints as 16 hex digits built from two 32-bit halves plus the decimal, so 256 MiB
  // gives "0x0000000010000000 (268435456)".
  std::snprintf(capacity, sizeof capacity, "0x%08" PRIX32 "%08" PRIX32 " (%" PRIu64 ")",
                static_cast<std::uint32_t>(volumeBytes >> 32),
                static_cast<std::uint32_t>(volumeBytes), volumeBytes);
  EXPECT_EQ(ValueOf(run.out, "Logical capacity (in Bytes)").value_or("(missing)"), capacity);

  std::vector<std::uint32_t> printed;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    unsigned step = 0, rate = 0;
    char rest = 0;
    if (line.rfind("            ", 0) == 0 &&
        std::sscanf(line.c_str(), " %8u (in KBytes/sec): %8u%c", &step, &rate, &rest) == 2) {
      EXPECT_EQ(step, printed.size()) << line;
      printed.push_back(rate);
    }
  }
  // 256 MiB in 1024-KiB steps gives 256; a final partial step is not counted.
  const std::uint64_t steps = volumeBytes / (std::uint64_t{shape.stepKb} << 10);
  EXPECT_EQ(printed.size(), steps);

  // The results file holds the printed samples behind their length word.
  const std::string rst = run.dir + "/kelvarin.rst";
  ASSERT_TRUE(std::filesystem::exists(rst)) << "no results file";
  const Bytes file = ToBytes(testsupport::ReadFileBytes(rst));
  ASSERT_GE(file.size(), 4u);
  const auto le32 = [&](std::size_t at) {
    return std::uint32_t{file[at]} | (std::uint32_t{file[at + 1]} << 8) |
           (std::uint32_t{file[at + 2]} << 16) | (std::uint32_t{file[at + 3]} << 24);
  };
  // The little-endian length word counts the sample bytes, 4 per step, so 256 steps give 1024.
  EXPECT_EQ(le32(0), 4 * steps);
  ASSERT_EQ(file.size(), 4 + 4 * steps);
  for (std::size_t i = 0; i < printed.size() && 4 + 4 * i < file.size(); ++i) {
    EXPECT_EQ(le32(4 + 4 * i), printed[i]) << "sample " << i;
  }
  EXPECT_TRUE(ValueOf(run.out, "CPU Utilization (in percent)").has_value()) << run.out;
}

}  // namespace scsivm
