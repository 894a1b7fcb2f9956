/*
 * Builds a JSON run record and writes it when the process exits, but only when the KELVARIN_JSON
 * environment variable holds a path. RecordStart creates every top-level key in its final order,
 * mostly as null, and registers WriteAtExit. The other Record* calls then replace those keys as
 * the main thread learns each value. Each test thread writes only its own ThreadRecord slot and
 * sets that slot's atomics last, with release order, so the writer reads the plain fields only
 * after it has acquired `published` or `started`. RecordText assembles the text once, at exit or
 * on a stopping signal, and the `writing` flag lets only the first caller write.
 */
#include "run_record.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "health_record.h"
#include "messages.h"
#include "latency.h"
#include "latency_record.h"
#include "platform/process.h"
#include "run_state.h"
#include "scan_surface.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr int kFormat = 2;
// The environment variable whose non-empty value is the record's path; when it is unset or empty,
// every Record* call returns without recording anything.
constexpr const char* kVariable = "KELVARIN_JSON";

// One printed pass of a thread. `rate` is read back from its printed text, so the record holds the
// same digits as the report.
struct PassRecord {
  bool printed = false;
  double rate = 0;  // as printed
  std::uint64_t microseconds = 0;
  std::int64_t bytes = 0;
};

// Written by its own thread only; read by whoever writes the record once
// `published` says it is complete.
struct ThreadRecord {
  // Stored with release order by RecordThreadEnd after all plain fields are set; RecordText reads
  // those fields only after it loads true here.
  std::atomic<bool> published{false};
  bool hardware = false;
  bool completed = false;
  std::int32_t number = 0;
  double transferKBytes = 0;
  bool sameSector = false;
  std::uint32_t endBlock = 0;
  // Indexed by pass - 1: reads 1 to 4, then the cache-to-host pass, matching the names in
  // ThreadJson.
  PassRecord passes[5];
  bool hasFailures = false;
  std::uint32_t failures[5] = {};
  bool execPrinted = false;
  std::uint32_t execTime = 0;
  // Set once the thread knows its request size, before `started`: a thread
  // still running when the process ends is recorded from these.
  std::atomic<bool> started{false};
  bool startHardware = false;
  double startTransferKBytes = 0;
  bool startSameSector = false;
  // Kept current by RecordThreadFailures while the thread runs, so a thread still running at exit
  // still has failure counts; the fifth pass gets no entry here.
  std::atomic<std::uint32_t> liveFailures[4] = {};
  int failedRead = 0;  // the last failed READ(10): its read (1-4), block and sense
  std::uint32_t failedBlock = 0;
  // -1 means the sense data did not supply this byte; FailureJson writes it as null.
  int senseKey = -1;
  int asc = -1;
  int ascq = -1;
};

// The whole record: the main thread's document plus one slot per possible test thread.
struct Record {
  bool active = false;
  std::string path;
  Json doc;  // main thread's part, in the order it is written
  // Indexed by thread index; every function that writes here first rejects indexes outside 0 to
  // kMaxThreads - 1.
  ThreadRecord threads[kMaxThreads];
  bool scanned = false;
  std::uint32_t stepBytes = 0;
  // One rate per scan step, copied by RecordScan; ScanText places step i at byte offset i *
  // stepBytes.
  std::vector<std::uint32_t> samples;
  Json surface = Json::object();  // the scan's findings, merged into "scan"
  // Sorted by step in RecordSurface, so ScanText can walk it once, alongside the samples.
  std::vector<FailedStep> failedSteps;
  // Exchanged to true by WriteAtExit, so only the first caller writes, whether that is the exit
  // handler or the signal path.
  std::atomic<bool> writing{false};
};

// Never destroyed: it is read while the process exits.
Record& R() {
  static Record* record = new Record;
  return *record;
}

// Wall-clock time in UTC, written as an ISO 8601 text with milliseconds and a Z suffix.
// Milliseconds are truncated: 999999999 ns gives .999 and never rounds up to the next second.
std::string UtcNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(now.tv_nsec / 1000000));
  return text;
}

// A number as the report printed it with `format` ("%.1f"), read back.
double Printed(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  // Example: 12.345 with "%.1f" prints "12.3" and reads back as 12.3, so the record never carries
  // more digits than the report showed.
  return std::strtod(text, nullptr);
}

// Decoded report values as JSON: a flag a boolean, a number a number, a
// looked-up value its code and its text together, a text a string.
Json FieldValue(const DecodedField& field) {
  switch (field.kind) {
    case DecodedField::Kind::Flag: return field.number != 0;
    case DecodedField::Kind::Number: return field.number;
    case DecodedField::Kind::Code: return {{"value", field.number}, {"text", field.text}};
    case DecodedField::Kind::Text: return field.text;
    case DecodedField::Kind::None: return nullptr;
  }
  // Reached only for a kind value outside the enum, which is recorded as null.
  return nullptr;
}

Json FieldsJson(const std::vector<DecodedField>& fields) {
  Json object = Json::object();
  // A key that appears twice in `fields` keeps its first position, but the later value replaces
  // the earlier one.
  for (const DecodedField& field : fields) object[field.key] = FieldValue(field);
  return object;
}

// Every failure and warning the run printed, and the failure that ended it.
void RecordMessages(Json& doc, int exitCode) {
  Json messages = Json::array();
  for (const KeptMessage& message : KeptMessages()) {
    messages.push_back({{"kind", MessageKindName(message.kind)}, {"text", message.text}});
  }
  doc["messages"] = messages;
  const std::string ending = EndingMessage();
  // The ending message is recorded only with exit code 1, the code RunTests returns after a fatal
  // message; with any other code, ended_by stays null even when a message exists.
  if (exitCode == 1 && !ending.empty()) {
    doc["ended_by"] = ending;
  } else {
    doc["ended_by"] = nullptr;
  }
}

Json FailureJson(const ThreadRecord& t) {
  // Negative values are the -1 marker for sense bytes that were not given.
  auto orNull = [](int value) { return value < 0 ? Json(nullptr) : Json(value); };
  return {{"read", t.failedRead},
          {"block", t.failedBlock},
          {"sense_key", orNull(t.senseKey)},
          {"asc", orNull(t.asc)},
          {"ascq", orNull(t.ascq)}};
}

// A published thread as an object with keys in a fixed order. "number" appears only when positive,
// and "last_failure" only after a READ(10) failure set failedRead.
Json ThreadJson(std::int32_t index, const ThreadRecord& t) {
  Json thread;
  thread["index"] = index;
  thread["level"] = t.hardware ? "hardware" : "software";
  thread["completed"] = t.completed;
  if (t.number > 0) thread["number"] = t.number;
  thread["transfer_kbytes"] = t.transferKBytes;
  thread["same_sector"] = t.sameSector;
  Json passes = Json::array();
  static const char* const kNames[] = {"read 1", "read 2", "read 3", "read 4", "cache"};
  for (int p = 0; p < 5; ++p) {
    const PassRecord& pass = t.passes[p];
    if (!pass.printed) continue;
    Json entry;
    entry["pass"] = kNames[p];
    // Hardware reads 1 and 3 start at block 0, 2 and 4 at the end block; the
    // software level prints "(?)" for 2 and 4.
    if (p < 4 && (p % 2 == 0 || t.hardware)) {
      // Read 1 and read 3 (p = 0 and p = 2) start at block 0; on the hardware level, read 2 and
      // read 4 start at endBlock. The cache pass (p = 4) is always null.
      entry["at_block"] = p % 2 == 0 ? 0u : t.endBlock;
    } else {
      entry["at_block"] = nullptr;
    }
    entry["rate"] = pass.rate;
    // A duration of zero is written as null.
    if (pass.microseconds != 0) {
      entry["microseconds"] = pass.microseconds;
    } else {
      entry["microseconds"] = nullptr;
    }
    entry["bytes"] = pass.bytes;
    passes.push_back(entry);
  }
  thread["passes"] = passes;
  // hasFailures is set only when RecordThreadEnd receives a non-null array, so a software thread's
  // object has no "failures" key.
  if (t.hasFailures) thread["failures"] = t.failures;
  if (t.execPrinted) {
    thread["exec_time_ms"] = t.execTime;
  } else {
    thread["exec_time_ms"] = nullptr;
  }
  if (t.failedRead != 0) thread["last_failure"] = FailureJson(t);
  return thread;
}

// Any value outside the enum is reported as "read".
const char* StepStateName(StepState state) {
  switch (state) {
    case StepState::Read: return "read";
    case StepState::Unreadable: return "unreadable";
    case StepState::NotTried: return "not tried";
  }
  return "read";
}

// The scan with one sample a line: it may have millions of steps.
std::string ScanText(const Record& r) {
  Json scan;
  scan["step_bytes"] = r.stepBytes;
  scan["steps"] = r.samples.size();
  std::vector<std::uint32_t> sorted = r.samples;
  std::sort(sorted.begin(), sorted.end());
  if (sorted.empty()) {
    // With no steps, all four statistics are null.
    scan["minimum"] = scan["median"] = scan["mean"] = scan["maximum"] = nullptr;
  } else {
    const std::size_t n = sorted.size();
    double sum = 0;
    for (std::uint32_t s : sorted) sum += s;
    scan["minimum"] = sorted.front();
    // Even count: 10, 20, 30, 40 gives (20 + 30) / 2 = 25. Odd count: 10, 20, 30 gives the middle
    // value, 20.
    scan["median"] = n % 2 == 1 ? static_cast<double>(sorted[n / 2])
                                : (static_cast<double>(sorted[n / 2 - 1]) + sorted[n / 2]) / 2;
    scan["mean"] = sum / static_cast<double>(n);
    scan["maximum"] = sorted.back();
  }
  // RecordSurface's keys are added after the statistics, and any key with the same name replaces
  // the statistic.
  for (const auto& [key, value] : r.surface.items()) scan[key] = value;
  std::string text = scan.dump();
  // The object always holds step_bytes, so its dump ends with '}'; removing it lets the samples
  // array be appended by hand.
  text.pop_back();  // the closing brace: the samples follow
  text += ", \"samples\": [";
  char sample[128];
  auto failed = r.failedSteps.begin();
  for (std::size_t i = 0; i < r.samples.size(); ++i) {
    StepState state = StepState::Read;
    while (failed != r.failedSteps.end() && failed->step < i) ++failed;
    if (failed != r.failedSteps.end() && failed->step == i) state = failed->state;
    // The offset is computed in 64 bits: step 3 with 65536-byte steps gives offset 196608.
    std::snprintf(sample, sizeof sample,
                  "%s\n    {\"step\": %zu, \"offset\": %llu, \"rate\": %u, \"state\": \"%s\"}",
                  i == 0 ? "" : ",", i,
                  static_cast<unsigned long long>(i) * static_cast<unsigned long long>(r.stepBytes),
                  r.samples[i], StepStateName(state));
    text += sample;
  }
  // Closes the samples array and the scan object; with no samples the array stays "[]".
  text += r.samples.empty() ? "]}" : "\n  ]}";
  return text;
}

// A thread that started but had not ended when the process did: what it had
// done so far, read only from what it set before `started` and its atomics.
Json RunningThreadJson(std::int32_t index, const ThreadRecord& t) {
  Json thread;
  thread["index"] = index;
  thread["level"] = t.startHardware ? "hardware" : "software";
  thread["completed"] = false;
  thread["transfer_kbytes"] = t.startTransferKBytes;
  thread["same_sector"] = t.startSameSector;
  thread["passes"] = Json::array();
  // Failure counts are listed only for hardware-level threads, four live ones followed by the
  // fifth pass.
  if (t.startHardware) {
    Json failures = Json::array();
    for (const auto& f : t.liveFailures) failures.push_back(f.load(std::memory_order_relaxed));
    failures.push_back(0);  // the cache-to-host pass is never retried
    thread["failures"] = failures;
  }
  thread["exec_time_ms"] = nullptr;
  return thread;
}

// Changes r.doc (finish, messages, threads, latency, exit_code), so it is meant to run once;
// WriteAtExit's flag makes sure it does.
std::string RecordText(Record& r, int exitCode) {
  r.doc["finish"] = UtcNow();
  RecordMessages(r.doc, exitCode);
  Json threads = Json::array();
  for (std::int32_t i = 0; i < kMaxThreads; ++i) {
    ThreadRecord& t = r.threads[i];
    // A published slot takes precedence over a started one, and a slot that never started gets no
    // entry.
    if (t.published.load(std::memory_order_acquire)) {
      // A thread cut short before its report still used its request size.
      if (t.transferKBytes == 0 && t.started.load(std::memory_order_acquire)) {
        t.transferKBytes = t.startTransferKBytes;
      }
      threads.push_back(ThreadJson(i, t));
    } else if (t.started.load(std::memory_order_acquire)) {
      threads.push_back(RunningThreadJson(i, t));
    }
  }
  r.doc["threads"] = threads;
  r.doc["latency"] = LatencyRecord();
  r.doc["exit_code"] = exitCode;
  // One top-level field a line; texts that came from outside may hold bytes
  // that are no UTF-8, which are replaced rather than refused.
  std::string text = "{";
  bool first = true;
  // Keys come in insertion order, which RecordStart fixed; later assignments keep each key's
  // place.
  for (const auto& [key, value] : r.doc.items()) {
    text += first ? "\n  " : ",\n  ";
    first = false;
    text += Json(key).dump() + ": ";
    // The scan's text is built by ScanText only after RecordScan ran; otherwise the stored value,
    // null, is dumped.
    text += key == "scan" && r.scanned ? ScanText(r)
                                       : value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return text + "\n}\n";
}

// Runs from exit(), on whichever thread calls it, with the code it was given.
void WriteAtExit(int status, void*) {
  Record& r = R();
  // Does nothing when no record is active, or when another caller already claimed the write.
  if (!r.active || r.writing.exchange(true)) return;
  // No ending signal may leave the temporary file behind, and a file-size
  // limit is a failed write, not the end of the process.
  const platform::TerminationSignalsHeld held;
  const int error = PublishWholeFile(r.path, RecordText(r, status));
  // `error` is an errno value, printed through strerror; the exit status is left as it was.
  if (error != 0) {
    std::fprintf(stderr, "kelvarin: the run record %s was not written: %s\n", r.path.c_str(),
                 std::strerror(error));
  }
}

}  // namespace

// Does nothing on a second call or when the variable is unset or empty. Every key created here
// fixes its place in the final file.
void RecordStart() {
  Record& r = R();
  const char* path = std::getenv(kVariable);
  if (r.active || path == nullptr || *path == '\0') return;
  r.active = true;
  r.path = path;
  Json& d = r.doc;
  d["format"] = kFormat;
  d["program"] = "kelvarin";
  d["version"] = KELVARIN_VERSION;
  d["start"] = UtcNow();
  d["finish"] = nullptr;
  d["host"] = platform::HostName();
  d["settings"] = nullptr;
  d["device"] = nullptr;
  d["adapter"] = nullptr;
  d["identity"] = nullptr;
  d["capacity"] = nullptr;
  d["defect_lists"] = nullptr;
  d["mode_pages"] = Json::array();
  d["health"] = nullptr;
  d["threads"] = Json::array();
  d["geometry"] = nullptr;
  d["scan"] = nullptr;
  d["latency"] = nullptr;
  d["cpu"] = {{"void_time_ms", nullptr},
              {"io_time_ms", nullptr},
              {"utilization_percent", nullptr},
              {"probe_percent", nullptr},
              {"process", nullptr}};
  d["results_file"] = {
      {"name", "kelvarin.rst"}, {"written", false}, {"why_not", "the run ended before the scan"}};
  d["interrupted"] = nullptr;
  d["messages"] = Json::array();
  d["ended_by"] = nullptr;
  d["exit_code"] = nullptr;
  // Registered only after the skeleton is complete, so any later exit writes a document with every
  // key.
  platform::CallAtExit(WriteAtExit, nullptr);
}

bool RecordActive() { return R().active; }

void RecordSettings(std::uint32_t singleStepInKBytes) {
  Record& r = R();
  if (!r.active) return;
  // DriveName may fill its whole array without a terminator, so strnlen bounds the copy to the
  // array.
  r.doc["settings"] = {
      {"NumberOfThreads", RealNumberOfThreads},
      {"ShowDefectList", ShowDefectList},
      {"DebugOutput", DebugOutput},
      {"SameSectorIo", SameSectorIo},
      {"DriveToTest", std::string(DriveName, strnlen(DriveName, sizeof DriveName))},
      {"ShowCacheSpeed", ShowCacheSpeed},
      {"NumberOfIoRequests", NUMBER_OF_PASSES},
      {"SoftwareIo", SoftwareIo},
      {"SingleStepInKBytes", singleStepInKBytes},
      {"ShowHealth", ShowHealth},
  };
  // As the options show it: an iSCSI URL without its credentials.
  r.doc["device"] = {{"path", MappedDriveName()}, {"backend", nullptr}};
  // With no threads, RunTests never scans, so no results file can exist.
  if (RealNumberOfThreads == 0) {
    r.doc["results_file"]["why_not"] = "NumberOfThreads is 0: the run has no scan";
  }
}

void RecordCpuIdle(std::uint32_t voidTime) {
  if (R().active) R().doc["cpu"]["void_time_ms"] = voidTime;
}

void RecordAdapter(const IO_SCSI_CAPABILITIES& c) {
  Record& r = R();
  if (!r.active) return;
  // The backend stays null when the adapter gives no name.
  if (const char* backend = GetScsiBackendName(ScsiPortHandMain)) {
    r.doc["device"]["backend"] = backend;
  }
  r.doc["adapter"] = {
      {"maximum_transfer_bytes", c.MaximumTransferLength},
      {"maximum_physical_pages", c.MaximumPhysicalPages},
      {"async_events", c.SupportedAsynchronousEvents},
      {"alignment_mask", c.AlignmentMask},
      {"tagged_queuing", c.TaggedQueuing != 0},
      {"scans_down", c.AdapterScansDown != 0},
      {"uses_pio", c.AdapterUsesPio != 0},
  };
}

// Vendor and product go to the latency data even when no record is active; if a key appears twice,
// its last value wins.
void RecordDevice(const std::vector<DecodedField>& identity) {
  std::string vendor;
  std::string product;
  for (const DecodedField& field : identity) {
    if (std::string_view(field.key) == "vendor") vendor = field.text;
    if (std::string_view(field.key) == "product") product = field.text;
  }
  LatencyDevice(vendor, product);
  Record& r = R();
  if (r.active) r.doc["identity"] = FieldsJson(identity);
}

void RecordUnitSerialNumber(const std::string& serial) {
  Record& r = R();
  if (!serial.empty()) LatencySerial(serial);
  // The serial number is recorded only if RecordDevice already stored the identity as an object;
  // otherwise it is dropped.
  if (r.active && r.doc["identity"].is_object()) r.doc["identity"]["serial_number"] = serial;
}

void RecordCapacity(const DriveCapacity& capacity) {
  Record& r = R();
  if (!r.active) return;
  // The bytes of the blocks 0 to the last, as a drive counts them.
  r.doc["capacity"] = {
      {"block_length", capacity.blockLength},
      {"last_block", capacity.lastBlock},
      {"capacity_bytes", (capacity.lastBlock + 1) * capacity.blockLength},
  };
}

void RecordDefectListsRefused() {
  if (R().active) R().doc["defect_lists"] = {{"shown", false}};
}

void RecordDefectList(DefectListKind list, const std::vector<DecodedField>& fields,
                      std::span<const PhysicalSectorDefect> defects) {
  Record& r = R();
  if (!r.active) return;
  Json& lists = r.doc["defect_lists"];
  // The first list creates an object with both keys in a fixed order. After a refusal, the value
  // is already an object, so a list is added beside "shown": false.
  if (!lists.is_object()) lists = {{"shown", true}, {"grown", nullptr}, {"primary", nullptr}};
  Json entry = FieldsJson(fields);
  Json descriptors = Json::array();
  for (const PhysicalSectorDefect& d : defects) {
    descriptors.push_back({{"cylinder", d.cylinder}, {"head", d.head}, {"sector", d.sector}});
  }
  entry["defects"] = descriptors;
  // A second list of the same kind replaces the first.
  lists[list == DefectListKind::Grown ? "grown" : "primary"] = entry;
}

void RecordModePage(std::uint8_t pageCode, const std::string& title,
                    const std::vector<DecodedField>& fields) {
  Record& r = R();
  // Pages without a title are not recorded; the others are appended in call order.
  if (!r.active || title.empty()) return;
  r.doc["mode_pages"].push_back(
      {{"page", pageCode}, {"title", title}, {"fields", FieldsJson(fields)}});
}

void RecordHealth(const DriveHealth& health) {
  Record& r = R();
  if (r.active) r.doc["health"] = HealthRecord(health);
}

// Fills a hardware thread's fields from its printed report; publishing happens later, in
// RecordThreadEnd.
void RecordHardwareThread(const HardwareReport& report, const std::uint64_t passMicroseconds[5],
                          const std::int64_t passBytes[5]) {
  Record& r = R();
  if (!r.active || report.threadIndex < 0 || report.threadIndex >= kMaxThreads) return;
  ThreadRecord& t = r.threads[report.threadIndex];
  t.hardware = true;
  t.number = report.number;
  // transferSize is in bytes: 65536 gives 64.0 KB.
  t.transferKBytes = Printed("%.1f", report.transferSize / 1024.0);
  t.sameSector = report.sameSector;
  t.endBlock = report.endBlock;
  for (int p = 0; p < 5; ++p) {
    // The cache pass is left unprinted when it was not shown, so ThreadJson omits it.
    if (p == 4 && !report.showCacheSpeed) continue;
    t.passes[p] = {true, Printed("%.1f", report.rates[p]), passMicroseconds[p], passBytes[p]};
  }
  t.execPrinted = true;
  t.execTime = report.execTime;
}

void RecordSoftwarePass(std::int32_t index, int pass, std::uint32_t requestKBytes, double rate,
                        std::uint64_t microseconds, std::int64_t bytes) {
  // The latency data gets the rate even without a record; passes 1 to 5 map to slots 0 to 4.
  LatencyPassRate(index, pass - 1, rate);
  Record& r = R();
  if (!r.active || index < 0 || index >= kMaxThreads || pass < 1 || pass > 5) return;
  ThreadRecord& t = r.threads[index];
  t.transferKBytes = requestKBytes;
  t.passes[pass - 1] = {true, Printed("%.1f", rate), microseconds, bytes};
}

void RecordThreadStart(std::int32_t index, bool hardware, double transferKBytes, bool sameSector) {
  Record& r = R();
  if (!r.active || index < 0 || index >= kMaxThreads) return;
  ThreadRecord& t = r.threads[index];
  // Only the first call counts. The plain fields are set before the release store of `started`, so
  // a reader that acquires it also sees them.
  if (t.started.load(std::memory_order_relaxed)) return;
  t.startHardware = hardware;
  t.startTransferKBytes = Printed("%.1f", transferKBytes);
  t.startSameSector = sameSector;
  t.started.store(true, std::memory_order_release);
}

// Relaxed stores: counts read at exit may lag the thread's latest ones slightly.
void RecordThreadFailures(std::int32_t index, const std::uint32_t failures[4]) {
  Record& r = R();
  if (!r.active || index < 0 || index >= kMaxThreads) return;
  for (int k = 0; k < 4; ++k) {
    r.threads[index].liveFailures[k].store(failures[k], std::memory_order_relaxed);
  }
}

void RecordThreadEnd(std::int32_t index, bool completed, const std::uint32_t failures[4],
                     std::uint32_t execTime) {
  Record& r = R();
  if (!r.active || index < 0 || index >= kMaxThreads) return;
  ThreadRecord& t = r.threads[index];
  t.completed = completed;
  // A non-null array marks the thread as hardware level.
  if (failures != nullptr) {
    t.hardware = true;
    t.hasFailures = true;
    // The fifth, the cache-to-host pass's, is never retried: the report prints 0.
    std::copy(failures, failures + 4, t.failures);
    t.failures[4] = 0;
  }
  // Only a completed software thread gets its exec time here; a hardware thread's comes from
  // RecordHardwareThread.
  if (completed && !t.hardware) {
    t.execPrinted = true;
    t.execTime = execTime;
  }
  t.published.store(true, std::memory_order_release);
}

void RecordScan(std::uint32_t stepBytes, const std::uint32_t* samples, std::uint32_t steps) {
  // The samples are copied, so the caller may reuse its buffer; the latency data gets them even
  // without a record.
  LatencyScanSamples(samples, steps);
  Record& r = R();
  if (!r.active) return;
  r.scanned = true;
  r.stepBytes = stepBytes;
  r.samples.assign(samples, samples + steps);
  // A placeholder that keeps the key's place; ScanText supplies its contents.
  r.doc["scan"] = Json::object();  // written by ScanText
}

void RecordResultsFile(bool written, const std::string& whyNot) {
  Record& r = R();
  if (!r.active) return;
  r.doc["results_file"]["written"] = written;
  if (written) {
    r.doc["results_file"]["why_not"] = nullptr;
  } else {
    r.doc["results_file"]["why_not"] = whyNot;
  }
}

void RecordCpuLoaded(std::uint32_t ioTime, double printedPercent, double measuredPercent) {
  Record& r = R();
  if (!r.active) return;
  r.doc["cpu"]["io_time_ms"] = ioTime;
  // Both percentages are kept with two decimals, as printed.
  r.doc["cpu"]["utilization_percent"] = Printed("%.2f", printedPercent);
  r.doc["cpu"]["probe_percent"] = Printed("%.2f", measuredPercent);
}

// ---- what the process used of the processors during the tests ----

void RecordProcessorTime(std::uint64_t userUs, std::uint64_t systemUs, std::uint64_t wallUs,
                         unsigned processors) {
  Record& r = R();
  if (!r.active) return;
  // A count of 0 processors is treated as 1. Example: 3 s of user plus system time over 2 s of
  // wall time on 4 processors gives 3 / 8 = 37.50 percent; no wall time gives 0.0.
  const double available = static_cast<double>(wallUs) * (processors == 0 ? 1 : processors);
  r.doc["cpu"]["process"] = {
      {"user_ms", userUs / 1000},
      {"system_ms", systemUs / 1000},
      {"wall_ms", wallUs / 1000},
      {"processors", processors},
      {"percent_of_processors",
       available > 0 ? Printed("%.2f", 100.0 * static_cast<double>(userUs + systemUs) / available)
                     : 0.0},
  };
}

// ---- the geometry block of the scan ----

void RecordGeometry(std::int64_t cylinders, std::uint32_t heads, std::uint32_t sectors,
                    std::uint32_t bytesPerSector, std::uint64_t capacityBytes) {
  Record& r = R();
  if (!r.active) return;
  r.doc["geometry"] = {
      {"cylinders", cylinders},
      {"heads", heads},
      {"sectors", sectors},
      {"bytes_per_sector", bytesPerSector},
      {"logical_capacity_bytes", capacityBytes},
  };
}

void RecordStoppedScanAndEnd(int signal, std::uint32_t stepBytes, const std::uint32_t* samples,
                             std::uint32_t steps) {
  Record& r = R();
  if (r.active) {
    // Records the samples gathered so far, names the signal, and writes the record at once with
    // status 128 + signal (SIGINT, 2, gives 130). The writing flag then stops the exit handler
    // from writing a second time.
    RecordScan(stepBytes, samples, steps);
    const char* name = signal == SIGINT    ? "SIGINT"
                       : signal == SIGTERM ? "SIGTERM"
                       : signal == SIGHUP  ? "SIGHUP"
                                           : "signal";
    r.doc["interrupted"] = name;
    RecordResultsFile(false, std::string("the scan was stopped by ") + name);
    WriteAtExit(128 + signal, nullptr);
  }
  platform::EndWithSignal(signal);
}

void RecordSurface(const SurfaceFindings& findings, const std::string& mapPath) {
  Record& r = R();
  if (!r.active) return;
  // The steps are copied and sorted, which the single pass in ScanText needs.
  r.failedSteps = findings.failedSteps;
  std::sort(r.failedSteps.begin(), r.failedSteps.end(),
            [](const FailedStep& a, const FailedStep& b) { return a.step < b.step; });
  Json& s = r.surface;
  s["block_length"] = findings.blockLength;
  Json ranges = Json::array();
  for (const SurfaceRun& run : findings.runs) {
    // Only unreadable runs are listed. Byte offsets and lengths become block numbers: offset
    // 1048576 with 512-byte blocks gives first_block 2048.
    if (run.status != kSurfaceUnreadable) continue;
    // The file-level reads report no sense data.
    ranges.push_back({{"first_block", run.offset / findings.blockLength},
                      {"blocks", run.length / findings.blockLength},
                      {"errno", run.error != 0 ? Json(run.error) : Json(nullptr)},
                      {"sense", nullptr}});
  }
  s["unreadable_blocks"] = UnreadableBlocks(findings);
  s["unreadable"] = ranges;
  s["map"] = mapPath.empty() ? Json(nullptr) : Json(mapPath);
  Json slow = Json::array();
  for (const SlowStep& step : findings.slowSteps) {
    slow.push_back({{"step", step.step},
                    {"class", step.factor},
                    {"first_us", step.firstUs},
                    {"second_us", step.secondUs != 0 ? Json(step.secondUs) : Json(nullptr)},
                    {"kind", step.slowAgain ? "slow" : "disturbed"}});
  }
  s["median_step_us"] = findings.medianStepUs;
  s["slow"] = slow;
  // Records the step where the drive went away and its errno; otherwise null.
  if (findings.driveGone) {
    s["stopped"] = {{"step", findings.goneAtStep}, {"errno", findings.goneError}};
  } else {
    s["stopped"] = nullptr;
  }
}

void RecordThreadReadFailure(std::int32_t index, int read, std::uint32_t block,
                             const std::uint8_t* sense, std::size_t senseLength) {
  Record& r = R();
  if (!r.active || index < 0 || index >= kMaxThreads) return;
  ThreadRecord& t = r.threads[index];
  t.failedRead = read;
  t.failedBlock = block;
  // Each failure replaces the previous one, and the sense fields are reset first so that old sense
  // bytes never mix with the new block.
  t.senseKey = t.asc = t.ascq = -1;
  if (sense == nullptr || senseLength == 0) return;
  // Fixed format: key in byte 2, ASC and ASCQ in 12 and 13; descriptor
  // format: in bytes 1, 2 and 3.
  const std::uint8_t code = sense[0] & 0x7F;
  // The low seven bits of byte 0 are the response code. Fixed format needs more than 2 bytes for
  // the key and more than 13 for ASC and ASCQ, so 8 bytes give the key alone.
  if ((code == 0x70 || code == 0x71) && senseLength > 2) {
    t.senseKey = sense[2] & 0x0F;
    if (senseLength > 13) {
      t.asc = sense[12];
      t.ascq = sense[13];
    }
  } else if ((code == 0x72 || code == 0x73) && senseLength > 3) {
    t.senseKey = sense[1] & 0x0F;
    t.asc = sense[2];
    t.ascq = sense[3];
  }
}
