// Reading of a run record (the JSON file that KELVARIN_JSON names): its scan
// as a series of samples, and the latency of its passes as histograms. Free
// of widgets so that it can be tested on bytes.
#pragma once

#include "latency/histogram.h"
#include "results_file.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <variant>
#include <vector>

namespace pelora {

// One pass's request times, all threads merged; the scan's steps have the
// level "scan" and no pass.
struct PassLatency {
  QString level;
  QString pass;
  latency::Histogram histogram;
  // The legend's name: "hardware read 1", "scan".
  QString Name() const;
};

struct RunRecord {
  // The device and the start of the run, as the plots name the record.
  QString label;
  // The scan's samples; null when the run has no scan.
  std::shared_ptr<const SampleBlock> scan;
  std::vector<PassLatency> latency;
};

// A record, or why it cannot be taken in.
using RecordResult = std::variant<RunRecord, QString>;

// Whether `path` names a run record rather than a results file: a name ending
// in ".json", in any case.
bool IsRunRecordName(const QString& path);

RecordResult ParseRunRecord(const QByteArray& json);
// Reads a regular file of at most kMaxRecordBytes and parses it.
RecordResult ReadRunRecordFile(const QString& path);
inline constexpr qint64 kMaxRecordBytes = qint64(1) << 31;

}  // namespace pelora
