/*
 * Gathers request latencies, printed pass rates, scan step figures and the drive's identity and
 * health into one State that is never destroyed. At process exit, AtExit prints a table on a
 * terminal's standard error and writes the metrics file. Collect turns the threads that have
 * finished into Figures for each thread, for each level and pass, and for each level. PrintTable,
 * MetricsText and LatencyRecord each call Collect afresh. LatencyStart must run first so the exit
 * handler exists. Each thread calls LatencyPasses before its first request and LatencyThreadDone
 * after its last, because Collect reads only threads marked done.
 */
#include "latency.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "health.h"
#include "kelvarin.h"
#include "latency_record.h"
#include "platform/process.h"
#include "platform/replace_file.h"
#include "run_state.h"

namespace {

using latency::Histogram;
using Json = nlohmann::ordered_json;

// When this environment variable is set, LatencyStart copies its value into metricsPath.
constexpr const char* kMetricsVariable = "KELVARIN_METRICS";
constexpr int kPasses = 5;
// Labels indexed by pass number 0 to 4, used for table rows, metric labels and the record's
// entries.
const char* const kPassNames[kPasses] = {"read 1", "read 2", "read 3", "read 4", "cache"};

// Written by its own thread until `done`; read after that only.
struct ThreadLatency {
  // LatencyPasses sizes this to kPasses. Collect skips a thread whose vector has any other size,
  // so a thread that never called LatencyPasses is left out.
  std::vector<Histogram> passes;
  bool hardware = false;
  // LatencyPassRate sets rated[p] and rates[p] together; a pass whose rate was never reported
  // stays unrated.
  bool rated[kPasses] = {};
  double rates[kPasses] = {};
  // The release store in LatencyThreadDone pairs with the acquire load in Collect, so everything
  // the thread wrote before it is visible to the reader.
  std::atomic<bool> done{false};
};

struct State {
  std::string metricsPath;
  // Indexed by the thread index that the Latency* calls pass.
  ThreadLatency threads[kMaxThreads];
  Histogram scan;
  bool scanned = false;
  // LatencyScanSamples sets these four from the per-step samples; they stay 0 when there were no
  // steps.
  double scanMinimum = 0;
  double scanMedian = 0;
  double scanMaximum = 0;
  double scanMean = 0;
  std::string vendor;
  std::string product;
  std::string serial;
  // The drive's health figures, where it reports them.
  std::optional<double> temperature;
  std::optional<double> mediaErrors;
  std::optional<double> criticalWarning;
  std::optional<double> percentageUsed;
};

// Never destroyed: it is read while the process exits.
State& S() {
  static State* state = new State;
  return *state;
}

// A histogram and the requests per second behind it: for one thread its
// requests over the time they took; merged, the sum over the threads, which
// ran side by side.
struct Figures {
  Histogram histogram;
  double requestsPerSecond = 0;
  // Summed by Collect only over threads whose rate is set; Merge leaves rate, rated and threads
  // alone.
  double rate = 0;  // the printed rates, summed
  bool rated = false;
  // Number of merged threads whose histogram for this pass holds at least one request.
  int threads = 0;

  // Example: 1000 requests summing 2e8 ns (0.2 s) add 1000 * 1e9 / 2e8 = 5000 requests per second.
  // An empty sum adds nothing instead of dividing by zero.
  void Add(const Histogram& h) {
    histogram.Merge(h);
    if (h.Sum() != 0) {
      requestsPerSecond += static_cast<double>(h.Count()) * 1e9 / static_cast<double>(h.Sum());
    }
  }
  // Requests per second add up because the threads ran side by side.
  void Merge(const Figures& other) {
    histogram.Merge(other.histogram);
    requestsPerSecond += other.requestsPerSecond;
  }
};

struct ThreadFigures {
  std::int32_t index = 0;
  bool hardware = false;
  Figures passes[kPasses];
};

// Everything the finished threads measured, gathered once.
struct Collected {
  std::vector<ThreadFigures> threads;
  Figures passes[2][kPasses];  // [hardware][pass], threads merged
  // For each level, the sum over its threads of each thread's requests per second across all of
  // its passes.
  Figures levels[2];
  // True once a finished thread of that level has been gathered.
  bool levelSeen[2] = {};
};

Collected Collect() {
  State& s = S();
  Collected c;
  for (std::int32_t i = 0; i < kMaxThreads; ++i) {
    const ThreadLatency& t = s.threads[i];
    // Threads still running, or never given histograms, are skipped.
    if (!t.done.load(std::memory_order_acquire) || t.passes.size() != kPasses) continue;
    ThreadFigures figures;
    figures.index = i;
    figures.hardware = t.hardware;
    const int level = t.hardware ? 1 : 0;
    Figures threadLevel;
    for (int p = 0; p < kPasses; ++p) {
      figures.passes[p].Add(t.passes[p]);
      figures.passes[p].rate = t.rates[p];
      figures.passes[p].rated = t.rated[p];
      Figures& merged = c.passes[level][p];
      // Merge carries only the histogram and requests per second. The rate is added below, and
      // only for passes that printed one.
      merged.Merge(figures.passes[p]);
      if (t.rated[p]) {
        merged.rate += t.rates[p];
        merged.rated = true;
      }
      if (t.passes[p].Count() != 0) ++merged.threads;
      threadLevel.histogram.Merge(t.passes[p]);
    }
    // The level's requests per second of one thread: all its requests over all their time.
    Figures oneThread;
    // Example: five passes of 100 requests, each taking 0.1 s, give 500 requests over 0.5 s, which
    // is 1000 per second. Summing the per-pass figures would give 5000.
    oneThread.Add(threadLevel.histogram);
    c.levels[level].Merge(oneThread);
    c.levelSeen[level] = true;
    c.threads.push_back(figures);
  }
  return c;
}

const char* LevelName(int level) { return level == 1 ? "hardware" : "software"; }

double Us(double ns) { return ns / 1000.0; }

Json Stats(const Figures& f) {
  const Histogram& h = f.histogram;
  Json j;
  j["count"] = h.Count();
  // An empty histogram still gets every key, set to null, so all entries share one shape. The bins
  // are written in either case.
  if (h.Count() == 0) {
    for (const char* key : {"min_us", "mean_us", "p50_us", "p90_us", "p99_us", "p99_9_us",
                            "p99_99_us", "max_us", "requests_per_second"}) {
      j[key] = nullptr;
    }
  } else {
    j["min_us"] = Us(static_cast<double>(h.Min()));
    j["mean_us"] = Us(h.Mean());
    j["p50_us"] = Us(h.Percentile(50));
    j["p90_us"] = Us(h.Percentile(90));
    j["p99_us"] = Us(h.Percentile(99));
    j["p99_9_us"] = Us(h.Percentile(99.9));
    j["p99_99_us"] = Us(h.Percentile(99.99));
    j["max_us"] = Us(static_cast<double>(h.Max()));
    j["requests_per_second"] = f.requestsPerSecond;
  }
  Json bins = Json::array();
  // Each bin is written as a pair: its lower bound in nanoseconds and its count.
  for (const auto& bin : h.Bins()) bins.push_back(Json::array({bin.lower, bin.count}));
  j["bins_ns"] = bins;
  return j;
}

// `entry`'s own fields, then the figures.
void AppendStats(Json& entry, const Figures& f) {
  const Json stats = Stats(f);
  // The stats keys come after the entry's own keys; ordered_json keeps that order in the output.
  for (const auto& [key, value] : stats.items()) entry[key] = value;
}

// ---- the table on a terminal ----

void PrintTable() {
  const Collected c = Collect();
  State& s = S();
  // Nothing is printed unless the scan ran or some pass has requests.
  bool any = s.scanned;
  for (const auto& level : c.passes) {
    for (const auto& pass : level) any = any || pass.histogram.Count() != 0;
  }
  if (!any) return;
  std::fprintf(stderr, "kelvarin: request latency (all threads of a pass merged)\n");
  std::fprintf(stderr, "  %-9s %-7s %14s %10s %10s %10s %11s\n", "level", "pass", "KBytes/sec",
               "p50 us", "p99 us", "p99.9 us", "max us");
  auto row = [](const char* level, const char* pass, double rate, const Histogram& h) {
    std::fprintf(stderr, "  %-9s %-7s %14.1f %10.1f %10.1f %10.1f %11.1f\n", level, pass, rate,
                 Us(h.Percentile(50)), Us(h.Percentile(99)), Us(h.Percentile(99.9)),
                 Us(static_cast<double>(h.Max())));
  };
  // The hardware level comes first, then the software level, as in the metrics and the record.
  for (int level = 1; level >= 0; --level) {
    for (int p = 0; p < kPasses; ++p) {
      const Figures& f = c.passes[level][p];
      if (f.histogram.Count() == 0) continue;
      row(LevelName(level), kPassNames[p], f.rate, f.histogram);
    }
  }
  // The rate column of the scan row shows scanMean, the mean of the step samples.
  if (s.scanned && s.scan.Count() != 0) row("scan", "-", s.scanMean, s.scan);
}

// ---- the metrics file ----

// A label value in the exposition format: backslash, double quote and line
// feed escaped.
std::string Escaped(const std::string& text) {
  // Example: the text a"b becomes a\"b.
  std::string out;
  for (char ch : text) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

std::string Number(double value) {
  // NaN is written as the literal NaN, which snprintf would not produce. Other values keep 15
  // significant digits, so 0.1 prints as 0.1.
  if (std::isnan(value)) return "NaN";
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// Bucket bounds in seconds, 1 us to 60 s, as their `le` labels show them.
constexpr const char* kBucketBounds[] = {
    "1e-06", "2e-06", "5e-06", "1e-05", "2e-05", "5e-05", "0.0001", "0.0002", "0.0005",
    "0.001", "0.002", "0.005", "0.01",  "0.02",  "0.05",  "0.1",    "0.2",    "0.5",
    "1",     "2",     "5",     "10",    "20",    "30",    "60"};

std::string MetricsText(int exitCode) {
  State& s = S();
  const Collected c = Collect();
  // The labels are built once and shared by every sample. Vendor, product and serial appear only
  // when non-empty.
  std::string device = "device=\"" + Escaped(MappedDriveName()) + "\"";
  if (!s.vendor.empty()) device += ",vendor=\"" + Escaped(s.vendor) + "\"";
  if (!s.product.empty()) device += ",product=\"" + Escaped(s.product) + "\"";
  if (!s.serial.empty()) device += ",serial=\"" + Escaped(s.serial) + "\"";
  const std::string labels = device + ",host=\"" + Escaped(platform::HostName()) + "\"";

  std::string text;
  auto header = [&text](const char* name, const char* type, const char* help) {
    text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
  auto sample = [&text](const std::string& name, const std::string& sampleLabels, double value) {
    text += name + "{" + sampleLabels + "} " + Number(value) + "\n";
  };

  bool rated = false;
  for (const auto& t : c.threads) {
    for (const auto& p : t.passes) rated = rated || p.rated;
  }
  // The header is written only when some thread printed a rate, so no family appears without
  // samples.
  if (rated) {
    header("kelvarin_pass_rate_kbytes_per_second", "gauge",
           "Rate of a test pass as printed (bytes per millisecond).");
    for (const auto& t : c.threads) {
      for (int p = 0; p < kPasses; ++p) {
        if (!t.passes[p].rated) continue;
        sample("kelvarin_pass_rate_kbytes_per_second",
               labels + ",level=\"" + LevelName(t.hardware ? 1 : 0) + "\",thread=\"" +
                   std::to_string(t.index) + "\",pass=\"" + kPassNames[p] + "\"",
               t.passes[p].rate);
      }
    }
  }
  if (s.scanned) {
    const struct {
      const char* name;
      const char* help;
      double value;
    } kScan[] = {
        {"kelvarin_scan_minimum_kbytes_per_second", "Slowest step of the surface scan.",
         s.scanMinimum},
        {"kelvarin_scan_median_kbytes_per_second", "Median step of the surface scan.",
         s.scanMedian},
        {"kelvarin_scan_maximum_kbytes_per_second", "Fastest step of the surface scan.",
         s.scanMaximum},
    };
    for (const auto& g : kScan) {
      header(g.name, "gauge", g.help);
      sample(g.name, labels, g.value);
    }
    header("kelvarin_scan_unreadable_blocks", "gauge",
           "Logical blocks the surface scan could not read (see the map).");
    sample("kelvarin_scan_unreadable_blocks", labels, static_cast<double>(ScanUnreadableBlocks));
  }

  std::vector<double> bounds;
  // The strings are parsed once. The strings themselves remain the le labels, so each label's text
  // matches its table entry exactly.
  for (const char* bound : kBucketBounds) bounds.push_back(std::strtod(bound, nullptr));
  auto histogram = [&](const char* level, const Histogram& h) {
    std::vector<std::uint64_t> counts(bounds.size(), 0);
    // A bin counts below a bound when its middle does (the bins are at most
    // 1/64 of their value wide).
    for (const auto& bin : h.Bins()) {
      const double upper = static_cast<double>(Histogram::UpperBound(Histogram::BinOf(bin.lower)));
      // The bin's midpoint in seconds, taking UpperBound minus one as the bin's last value.
      const double middle = (static_cast<double>(bin.lower) + upper - 1) / 2 / 1e9;
      for (std::size_t b = 0; b < bounds.size(); ++b) {
        // Buckets are cumulative: a bin is added to every bound at or above its midpoint. Example:
        // a midpoint of 1.5e-6 s is counted from le="2e-06" upward but not in le="1e-06".
        if (middle <= bounds[b]) counts[b] += bin.count;
      }
    }
    const std::string levelLabels = labels + ",level=\"" + level + "\"";
    for (std::size_t b = 0; b < bounds.size(); ++b) {
      sample("kelvarin_request_latency_seconds_bucket",
             levelLabels + ",le=\"" + kBucketBounds[b] + "\"", static_cast<double>(counts[b]));
    }
    // The +Inf bucket holds every request, including bins whose midpoint lies above 60 s.
    sample("kelvarin_request_latency_seconds_bucket", levelLabels + ",le=\"+Inf\"",
           static_cast<double>(h.Count()));
    // The histogram sums nanoseconds; the metric is in seconds.
    sample("kelvarin_request_latency_seconds_sum", levelLabels, static_cast<double>(h.Sum()) / 1e9);
    sample("kelvarin_request_latency_seconds_count", levelLabels, static_cast<double>(h.Count()));
  };
  const bool anyLevel = c.levelSeen[0] || c.levelSeen[1] || s.scanned;
  if (anyLevel) {
    // One header covers the whole family; levels and the scan differ only by their level label.
    header("kelvarin_request_latency_seconds", "histogram",
           "Time of each timed request, by test level and for the scan's steps.");
    for (int level = 1; level >= 0; --level) {
      if (c.levelSeen[level]) histogram(LevelName(level), c.levels[level].histogram);
    }
    if (s.scanned) histogram("scan", s.scan);
  }

  const struct {
    const char* name;
    const char* help;
    // A reference into State, so a figure the drive did not report stays empty and is skipped
    // below.
    const std::optional<double>& value;
  } kHealth[] = {
      {"kelvarin_drive_temperature_celsius", "Temperature the drive reports.", s.temperature},
      {"kelvarin_drive_media_errors",
       "Media errors the drive counts (uncorrected read errors, NVMe media and data integrity errors).",
       s.mediaErrors},
      {"kelvarin_drive_critical_warning", "Critical warning bits of the NVMe SMART / Health log.",
       s.criticalWarning},
      {"kelvarin_drive_percentage_used", "Estimate of the NVMe drive's life used, in percent.",
       s.percentageUsed},
  };
  for (const auto& g : kHealth) {
    if (!g.value) continue;
    header(g.name, "gauge", g.help);
    sample(g.name, labels, *g.value);
  }

  timespec now{};
  // Wall-clock time at exit, as Unix seconds with a fractional part.
  clock_gettime(CLOCK_REALTIME, &now);
  header("kelvarin_run_end_timestamp_seconds", "gauge", "When the run ended (Unix time).");
  sample("kelvarin_run_end_timestamp_seconds", labels,
         static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9);
  header("kelvarin_run_exit_code", "gauge", "The exit code of the run.");
  // The status handed to the exit handler.
  sample("kelvarin_run_exit_code", labels, exitCode);
  return text;
}

void AtExit(int status, void*) {
  static std::atomic<bool> once{false};
  // The exchange lets only the first call do the work, even if the handler runs again.
  if (once.exchange(true)) return;
  // The table depends only on standard error being a terminal; the metrics file is written
  // independently below.
  if (platform::LookAtStandardStreams().errorIsTerminal) PrintTable();
  const State& s = S();
  if (s.metricsPath.empty()) return;
  // A non-zero result is an error number, reported through strerror; 0 means the file was written.
  const int error = platform::ReplaceFileWith(s.metricsPath, MetricsText(status));
  if (error != 0) {
    std::fprintf(stderr, "kelvarin: the metrics file %s was not written: %s\n",
                 s.metricsPath.c_str(), std::strerror(error));
  }
}

}  // namespace

void LatencyStart() {
  static bool started = false;
  // Repeated calls return early, so the exit handler is registered only once.
  if (started) return;
  started = true;
  const char* path = std::getenv(kMetricsVariable);
  if (path != nullptr) S().metricsPath = path;
  platform::CallAtExit(AtExit, nullptr);
}

Histogram* LatencyPasses(std::int32_t index, bool hardware) {
  ThreadLatency& t = S().threads[index];
  t.hardware = hardware;
  // Reassigning resets the histograms, so a reused index starts empty.
  t.passes.assign(kPasses, Histogram());
  return t.passes.data();
}

void LatencyThreadDone(std::int32_t index) {
  // An index out of range is ignored.
  if (index < 0 || index >= kMaxThreads) return;
  S().threads[index].done.store(true, std::memory_order_release);
}

void LatencyPassRate(std::int32_t index, int pass, double rate) {
  if (index < 0 || index >= kMaxThreads || pass < 0 || pass >= kPasses) return;
  ThreadLatency& t = S().threads[index];
  // As the report printed it ("%.1f").
  char text[64];
  // Rounding through "%.1f" makes summed rates match the printed figures. Example: 1234.56 is
  // stored as 1234.6.
  std::snprintf(text, sizeof text, "%.1f", rate);
  t.rated[pass] = true;
  t.rates[pass] = std::strtod(text, nullptr);
}

Histogram& LatencyScan() { return S().scan; }

void LatencyScanSamples(const std::uint32_t* samples, std::uint32_t steps) {
  State& s = S();
  // Set even when there are no steps, so the scan histogram is still reported.
  s.scanned = true;
  if (steps == 0) return;
  // The caller's samples are copied and left unsorted.
  std::vector<std::uint32_t> sorted(samples, samples + steps);
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (std::uint32_t v : sorted) sum += v;
  s.scanMinimum = sorted.front();
  s.scanMaximum = sorted.back();
  // Example: samples 10, 20, 30, 40 give (20 + 30) / 2 = 25. For an odd count, the middle element
  // is the median.
  s.scanMedian = steps % 2 == 1
                     ? static_cast<double>(sorted[steps / 2])
                     : (static_cast<double>(sorted[steps / 2 - 1]) + sorted[steps / 2]) / 2;
  s.scanMean = sum / steps;
}

void LatencyDevice(const std::string& vendor, const std::string& product) {
  S().vendor = vendor;
  S().product = product;
}

void LatencySerial(const std::string& serial) { S().serial = serial; }

bool LatencyMetricsActive() { return !S().metricsPath.empty(); }

void LatencyHealth(const DriveHealth& health) {
  State& s = S();
  // Each figure is set only when the drive reports it; the others keep earlier values.
  if (const auto temperature = HealthTemperature(health)) s.temperature = *temperature;
  if (health.nvme) {
    s.mediaErrors = static_cast<double>(health.nvme->mediaErrors);
    s.criticalWarning = health.nvme->criticalWarning;
    s.percentageUsed = health.nvme->percentageUsed;
  } else if (health.scsi && health.scsi->read && health.scsi->read->counter[6]) {
    s.mediaErrors = static_cast<double>(*health.scsi->read->counter[6]);
  }
}

Json LatencyRecord() {
  const Collected c = Collect();
  State& s = S();
  Json j;
  j["bins_unit"] = "ns";
  Json passes = Json::array();
  for (int level = 1; level >= 0; --level) {
    for (int p = 0; p < kPasses; ++p) {
      const Figures& f = c.passes[level][p];
      if (f.histogram.Count() == 0) continue;
      // Number of threads that had requests in this pass.
      Json entry = {{"level", LevelName(level)}, {"pass", kPassNames[p]}, {"threads", f.threads}};
      AppendStats(entry, f);
      passes.push_back(entry);
    }
  }
  j["passes"] = passes;
  Json levels = Json::array();
  for (int level = 1; level >= 0; --level) {
    if (!c.levelSeen[level]) continue;
    Json entry = {{"level", LevelName(level)}};
    AppendStats(entry, c.levels[level]);
    levels.push_back(entry);
  }
  j["levels"] = levels;
  Json threads = Json::array();
  for (const auto& t : c.threads) {
    Json entry = {{"index", t.index}, {"level", LevelName(t.hardware ? 1 : 0)}};
    Json threadPasses = Json::array();
    for (int p = 0; p < kPasses; ++p) {
      if (t.passes[p].histogram.Count() == 0) continue;
      Json pass = {{"pass", kPassNames[p]}};
      AppendStats(pass, t.passes[p]);
      threadPasses.push_back(pass);
    }
    entry["passes"] = threadPasses;
    threads.push_back(entry);
  }
  j["threads"] = threads;
  if (s.scanned) {
    Figures scan;
    // Add derives the scan's requests per second from the step histogram. The scan key is null
    // when no scan ran.
    scan.Add(s.scan);
    j["scan"] = Stats(scan);
  } else {
    j["scan"] = nullptr;
  }
  return j;
}
