/*
 * Reads a JSON run record into a RunRecord. ReadRunRecordFile opens and size-checks the file and
 * passes its bytes to ParseRunRecord. The parser checks the document's shape and program field,
 * then builds the label, the optional scan samples and the per-pass latency histograms. A helper
 * that meets a malformed field throws Refused, and ParseRunRecord turns that, like an allocation
 * failure, into the error text of the RecordResult, so no partial record is returned.
 */
#include "record_file.h"

#include "file_name.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <new>

namespace pelora {

namespace {

// Thrown by the steps of the parse with the reason; caught at its top.
struct Refused {
  QString why;
};

[[noreturn]] void Refuse(const QString& why) { throw Refused{why}; }

// A whole number in [0, top]: JSON numbers are doubles, exact to 2^53.
quint64 Whole(const QJsonValue& value, double top, const QString& what) {
  const double number = value.toDouble(-1);
  if (!value.isDouble() || number < 0 || number > top || std::floor(number) != number) {
    Refuse(QStringLiteral("%1 is not a whole number from 0 to %2").arg(what).arg(top, 0, 'f', 0));
  }
  return quint64(number);
}

// The last part of a device path: "/dev/sdb" is "sdb".
QString DeviceName(const QString& path) {
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  // A path without a slash is returned whole, and one ending in a slash gives an empty name, which
  // adds no device part.
  return slash < 0 ? path : path.mid(slash + 1);
}

QString LabelOf(const QJsonObject& root) {
  QStringList parts;
  const QJsonObject identity = root.value(QLatin1String("identity")).toObject();
  // simplified() trims and collapses spaces, so a missing vendor or product leaves no stray space,
  // and both missing give an empty model.
  const QString model = (identity.value(QLatin1String("vendor")).toString() + QLatin1Char(' ') +
                         identity.value(QLatin1String("product")).toString())
                            .simplified();
  if (!model.isEmpty()) parts << model;
  const QString device = DeviceName(
      root.value(QLatin1String("device")).toObject().value(QLatin1String("path")).toString());
  // The device stands alone without a model and otherwise follows it in parentheses, as in "model
  // (sdb)".
  if (!device.isEmpty())
    parts << (model.isEmpty() ? device : QLatin1Char('(') + device + QLatin1Char(')'));
  // "2026-12-17T16:00:05.123Z" is shown as "2026-12-17 16:00:05".
  QString start = root.value(QLatin1String("start")).toString();
  // Only start strings of at least 19 characters are cut and given a space; a shorter one is kept
  // as given.
  if (start.size() >= 19) start = start.left(19).replace(QLatin1Char('T'), QLatin1Char(' '));
  if (!start.isEmpty()) parts << start;
  QString label = parts.isEmpty() ? QStringLiteral("run record") : parts.join(QLatin1Char(' '));
  // The fit view names a series by the last part of a path.
  label.replace(QLatin1Char('/'), QLatin1Char('-'));
  return label;
}

std::shared_ptr<const SampleBlock> ScanOf(const QJsonObject& root) {
  const QJsonValue scan = root.value(QLatin1String("scan"));
  // A missing or null scan means a record without samples, not an error; any other non-object is
  // refused.
  if (scan.isNull() || scan.isUndefined()) return nullptr;
  if (!scan.isObject()) Refuse(QStringLiteral("the scan is not an object"));
  const QJsonValue samplesValue = scan.toObject().value(QLatin1String("samples"));
  if (!samplesValue.isArray()) Refuse(QStringLiteral("the scan has no samples"));
  const QJsonArray samples = samplesValue.toArray();
  // A results file holds at most 2^30 - 1 samples; the viewer takes no more.
  if (samples.isEmpty()) return nullptr;
  if (samples.size() >= (qsizetype(1) << 30))
    Refuse(QStringLiteral("the scan has too many samples"));
  // The words start uninitialised, and the loop writes every one of them or throws.
  auto words = std::make_unique_for_overwrite<quint32[]>(std::size_t(samples.size()));
  qsizetype i = 0;
  for (const QJsonValue& sample : samples) {
    if (!sample.isObject()) Refuse(QStringLiteral("scan sample %1 is not an object").arg(i));
    // Each rate must be a whole number that fits in 32 bits.
    words[std::size_t(i)] =
        quint32(Whole(sample.toObject().value(QLatin1String("rate")), 4294967295.0,
                      QStringLiteral("the rate of scan sample %1").arg(i)));
    ++i;
  }
  const auto count = std::size_t(samples.size());
  // count is at most 2^30 - 1, so count * 4 fits in a quint32.
  return std::make_shared<const SampleBlock>(std::move(words), count, quint32(count * 4));
}

latency::Histogram HistogramOf(const QJsonObject& figures, const QString& what) {
  const QJsonValue binsValue = figures.value(QLatin1String("bins_ns"));
  if (!binsValue.isArray()) Refuse(QStringLiteral("%1 has no bins").arg(what));
  latency::Histogram histogram;
  for (const QJsonValue& binValue : binsValue.toArray()) {
    const QJsonArray bin = binValue.toArray();
    // toArray() of a non-array gives an empty array, so the isArray test is what rejects a bin
    // that is not an array, and the size test rejects arrays of any other length.
    if (!binValue.isArray() || bin.size() != 2) {
      Refuse(QStringLiteral("a bin of %1 is not a pair").arg(what));
    }
    const quint64 lower =
        Whole(bin[0], 9007199254740992.0, QStringLiteral("a bin's bound of %1").arg(what));
    const quint64 count =
        Whole(bin[1], 9007199254740992.0, QStringLiteral("a bin's count of %1").arg(what));
    // AddBin decides which bounds and counts it accepts, and one refusal ends the whole parse.
    if (!histogram.AddBin(lower, count)) {
      Refuse(QStringLiteral("%1 of %2 is no bin's lower bound, or its count is more than a "
                            "histogram holds")
                 .arg(lower)
                 .arg(what));
    }
  }
  return histogram;
}

std::vector<PassLatency> LatencyOf(const QJsonObject& root) {
  std::vector<PassLatency> passes;
  const QJsonValue section = root.value(QLatin1String("latency"));
  // A missing latency section, or one without a passes array, gives no passes and no error.
  if (!section.isObject()) return passes;
  for (const QJsonValue& value : section.toObject().value(QLatin1String("passes")).toArray()) {
    // A pass that is not an object reads as an empty object and is refused for its missing level
    // and name.
    const QJsonObject pass = value.toObject();
    PassLatency entry;
    entry.level = pass.value(QLatin1String("level")).toString();
    entry.pass = pass.value(QLatin1String("pass")).toString();
    if (entry.level.isEmpty() || entry.pass.isEmpty()) {
      Refuse(QStringLiteral("a pass of the latency section has no level or name"));
    }
    entry.histogram = HistogramOf(pass, entry.Name());
    // Passes with empty histograms are dropped, so they get no curve and no legend entry.
    if (entry.histogram.Count() != 0) passes.push_back(std::move(entry));
  }
  const QJsonValue scan = section.toObject().value(QLatin1String("scan"));
  if (scan.isObject()) {
    PassLatency entry;
    // The scan's figures become a pass with no pass name, so Name() gives just "scan".
    entry.level = QStringLiteral("scan");
    entry.histogram = HistogramOf(scan.toObject(), entry.level);
    if (entry.histogram.Count() != 0) passes.push_back(std::move(entry));
  }
  return passes;
}

}  // namespace

QString PassLatency::Name() const {
  // With no pass name, the level alone is the name.
  return pass.isEmpty() ? level : level + QLatin1Char(' ') + pass;
}

bool IsRunRecordName(const QString& path) {
  return path.endsWith(QLatin1String(".json"), Qt::CaseInsensitive);
}

RecordResult ParseRunRecord(const QByteArray& json) {
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(json, &error);
  if (error.error != QJsonParseError::NoError) {
    // The offset is the byte position in the input where parsing stopped.
    return QStringLiteral("not JSON: %1 at byte %2").arg(error.errorString()).arg(error.offset);
  }
  if (!document.isObject()) return QStringLiteral("not a run record: no object");
  const QJsonObject root = document.object();
  if (root.value(QLatin1String("program")).toString() != QLatin1String("kelvarin")) {
    return QStringLiteral("not a run record of kelvarin");
  }
  try {
    RunRecord record;
    record.label = LabelOf(root);
    record.scan = ScanOf(root);
    record.latency = LatencyOf(root);
    return record;
  } catch (const Refused& refused) {
    return refused.why;
  } catch (const std::bad_alloc&) {
    return QStringLiteral("no memory for the record");
  }
}

RecordResult ReadRunRecordFile(const QString& path) {
  const int fd =
      ::open(SystemPathOf(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return QStringLiteral("cannot open file");
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return QStringLiteral("not a regular file");
  }
  // The size is checked before reading, so an oversized file is refused without trying to allocate
  // for it.
  if (info.st_size > kMaxRecordBytes) {
    ::close(fd);
    return QStringLiteral("larger than 2 GiB");
  }
  QFile file;
  // Once opened, the QFile owns fd and closes it; before that, every failure closes fd by hand.
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return QStringLiteral("cannot open file");
  }
  QByteArray bytes;
  try {
    bytes = file.readAll();
  } catch (const std::bad_alloc&) {
    // A failed allocation while reading becomes an error text instead of ending the program.
    return QStringLiteral("no memory for the record");
  }
  if (file.error() != QFileDevice::NoError) return QStringLiteral("read failed");
  return ParseRunRecord(bytes);
}

}  // namespace pelora
