// Reading of results files: the samples, every failure, what is read and what
// is allocated, on files, pipes and scripted devices.
#include "results_file.h"
#include "test_files.h"

#include <QBuffer>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>
#include <variant>

using pelora::ReadFailure;
using pelora::ReadResult;
using testfiles::Le32;
using testfiles::Results;
using testfiles::Words;

Q_DECLARE_METATYPE(std::optional<ReadFailure>)
Q_DECLARE_METATYPE(std::vector<quint32>)

namespace {

// Serves bytes from memory as a file (random access, known size) or as a pipe
// (sequential, in pieces), fails on request from a given offset on, and
// records how far it was read and the largest read asked of it.
class ScriptedDevice : public QIODevice {
 public:
  ScriptedDevice(QByteArray data, bool sequential, qint64 piece = 1 << 30, qint64 failAt = -1)
      : data_(std::move(data)), sequential_(sequential), piece_(piece), failAt_(failAt) {
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
  }
  bool isSequential() const override { return sequential_; }
  qint64 size() const override { return sequential_ ? 0 : data_.size(); }
  qint64 consumed() const { return offset_; }
  qint64 largestAsk() const { return largestAsk_; }

 protected:
  qint64 readData(char* into, qint64 maxSize) override {
    largestAsk_ = std::max(largestAsk_, maxSize);
    if (failAt_ >= 0 && offset_ >= failAt_) return -1;
    qint64 n = std::min({maxSize, piece_, qint64(data_.size()) - offset_});
    if (failAt_ >= 0) n = std::min(n, failAt_ - offset_);
    std::memcpy(into, data_.constData() + offset_, size_t(n));
    offset_ += n;
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  QByteArray data_;
  bool sequential_;
  qint64 piece_;
  qint64 failAt_;
  qint64 offset_ = 0;
  qint64 largestAsk_ = 0;
};

std::optional<ReadFailure> FailureOf(const ReadResult& result) {
  if (auto* failure = std::get_if<ReadFailure>(&result)) return *failure;
  return std::nullopt;
}

std::vector<quint32> SamplesOf(const ReadResult& result) {
  if (auto* block = std::get_if<pelora::SampleBlock>(&result))
    return {block->samples().begin(), block->samples().end()};
  return {};
}

// What a results file must give, worked out the plain way.
ReadResult Expected(const QByteArray& bytes) {
  if (bytes.size() < 4) return ReadFailure::ShortHeader;
  const quint32 length = qFromLittleEndian<quint32>(bytes.constData());
  if (length == 0) return ReadFailure::NoMemory;
  if (quint64(bytes.size() - 4) < length) return ReadFailure::ShortBlock;
  const std::size_t count = length / 4;
  auto words = std::make_unique<quint32[]>(count + 1);
  for (std::size_t i = 0; i < count; ++i)
    words[i] = qFromLittleEndian<quint32>(bytes.constData() + 4 + 4 * i);
  return pelora::SampleBlock(std::move(words), count, length);
}

}  // namespace

class ResultsFileTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;

  QString Write(const QString& name, const QByteArray& bytes) {
    const QString path = dir_.filePath(name);
    if (!testfiles::WriteFile(path, bytes)) qFatal("cannot write %s", qPrintable(path));
    return path;
  }

 private slots:
  void failureTexts() {
    QCOMPARE(pelora::FailureText(ReadFailure::CannotOpen), "cannot open file");
    QCOMPARE(pelora::FailureText(ReadFailure::HeaderReadFailed), "failed to read file");
    QCOMPARE(pelora::FailureText(ReadFailure::ShortHeader), "written != true");
    QCOMPARE(pelora::FailureText(ReadFailure::NoMemory), "cannot allocate memory");
    QCOMPARE(pelora::FailureText(ReadFailure::BlockReadFailed), "read failed");
    QCOMPARE(pelora::FailureText(ReadFailure::ShortBlock), "readen != true");
  }

  // The same bytes give the same outcome from a file on disk, from memory and
  // from a pipe that hands them over a few bytes at a time.
  void contents_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<std::optional<ReadFailure>>("failure");
    QTest::addColumn<std::vector<quint32>>("samples");
    const std::optional<ReadFailure> ok;

    QTest::newRow("three samples")
        << Results({99, 100, 250}) << ok << std::vector<quint32>{99, 100, 250};
    QTest::newRow("little-endian")
        << Results(4, QByteArray("\x01\x02\x03\x04", 4)) << ok << std::vector<quint32>{0x04030201};
    QTest::newRow("largest sample")
        << Results({0xFFFFFFFFu}) << ok << std::vector<quint32>{0xFFFFFFFFu};
    QTest::newRow("length 10: two samples, two bytes ignored")
        << Results(10, Words({7, 8}) + QByteArray("\xAA\xBB", 2)) << ok
        << std::vector<quint32>{7, 8};
    QTest::newRow("length 3: no whole sample")
        << Results(3, QByteArray("abc")) << ok << std::vector<quint32>{};
    QTest::newRow("bytes after the block")
        << Results(4, Words({5, 6, 7})) << ok << std::vector<quint32>{5};
    QTest::newRow("empty file") << QByteArray() << std::optional(ReadFailure::ShortHeader)
                                << std::vector<quint32>{};
    QTest::newRow("three header bytes")
        << QByteArray("\x04\x00\x00", 3) << std::optional(ReadFailure::ShortHeader)
        << std::vector<quint32>{};
    QTest::newRow("length 0") << Le32(0) << std::optional(ReadFailure::NoMemory)
                              << std::vector<quint32>{};
    QTest::newRow("length 0, bytes after")
        << Results(0, Words({1, 2})) << std::optional(ReadFailure::NoMemory)
        << std::vector<quint32>{};
    QTest::newRow("length 12, 8 bytes")
        << Results(12, Words({1, 2})) << std::optional(ReadFailure::ShortBlock)
        << std::vector<quint32>{};
    QTest::newRow("length 5, 4 bytes")
        << Results(5, Words({1})) << std::optional(ReadFailure::ShortBlock)
        << std::vector<quint32>{};
    QTest::newRow("length 4 GiB - 1, 4 bytes")
        << Results(0xFFFFFFFFu, Words({1})) << std::optional(ReadFailure::ShortBlock)
        << std::vector<quint32>{};
  }

  void contents() {
    QFETCH(QByteArray, bytes);
    QFETCH(std::optional<ReadFailure>, failure);
    QFETCH(std::vector<quint32>, samples);

    const QString path = Write(QStringLiteral("contents.rst"), bytes);
    ReadResult fromFile = pelora::ReadResultsFile(path);
    QCOMPARE(FailureOf(fromFile), failure);
    QCOMPARE(SamplesOf(fromFile), samples);
    if (!failure) {
      QCOMPARE(std::get<pelora::SampleBlock>(fromFile).blockLength(),
               qFromLittleEndian<quint32>(bytes.constData()));
    }

    QBuffer buffer(&bytes);
    QVERIFY(buffer.open(QIODevice::ReadOnly));
    ReadResult fromMemory = pelora::ReadResults(buffer);
    QCOMPARE(FailureOf(fromMemory), failure);
    QCOMPARE(SamplesOf(fromMemory), samples);

    ScriptedDevice pipe(bytes, /*sequential=*/true, /*piece=*/3);
    ReadResult fromPipe = pelora::ReadResults(pipe);
    QCOMPARE(FailureOf(fromPipe), failure);
    QCOMPARE(SamplesOf(fromPipe), samples);
  }

  // Exactly the length word and the block are read, nothing after them.
  void readsNothingPastTheBlock_data() {
    QTest::addColumn<bool>("sequential");
    QTest::newRow("file") << false;
    QTest::newRow("pipe") << true;
  }

  void readsNothingPastTheBlock() {
    QFETCH(bool, sequential);
    const QByteArray bytes = Results(10, Words({1, 2, 3, 4, 5, 6}));
    ScriptedDevice device(bytes, sequential);
    QCOMPARE(SamplesOf(pelora::ReadResults(device)), (std::vector<quint32>{1, 2}));
    QCOMPARE(device.consumed(), qint64(4 + 10));
    QVERIFY2(device.largestAsk() <= 10, "asked for more than the block");
  }

  // The same through a real named pipe: the bytes after the block are still
  // in the pipe afterwards.
  void leavesTrailingBytesInThePipe() {
    const QString fifo = dir_.filePath(QStringLiteral("results.fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const int keep = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(keep >= 0);
    const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY);
    QVERIFY(writer >= 0);
    const QByteArray bytes = Results({11, 22}) + QByteArray("TAIL");
    QCOMPARE(::write(writer, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));

    QFile pipe;
    QVERIFY(pipe.open(::open(QFile::encodeName(fifo).constData(), O_RDONLY),
                      QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle));
    const ReadResult result = pelora::ReadResults(pipe);
    ::close(writer);
    QCOMPARE(SamplesOf(result), (std::vector<quint32>{11, 22}));
    char rest[16] = {};
    QCOMPARE(::read(keep, rest, sizeof rest), ssize_t(4));
    QCOMPARE(QByteArray(rest, 4), QByteArray("TAIL"));
    ::close(keep);
  }

  // A FIFO named as the results file is not read, even with a results file
  // waiting in it: it is refused as a file that cannot be opened, and its
  // bytes stay where they are.
  void fifoIsNotOpened() {
    const QString fifo = dir_.filePath(QStringLiteral("waiting.fifo"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const int both = ::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK);
    QVERIFY(both >= 0);
    const QByteArray bytes = Results({11, 22});
    QCOMPARE(::write(both, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));

    QCOMPARE(FailureOf(pelora::ReadResultsFile(fifo)), std::optional(ReadFailure::CannotOpen));
    char left[32] = {};
    QCOMPARE(::read(both, left, sizeof left), ssize_t(bytes.size()));
    ::close(both);

    // With no writer at all, the refusal comes at once instead of a wait.
    QCOMPARE(FailureOf(pelora::ReadResultsFile(fifo)), std::optional(ReadFailure::CannotOpen));
  }

  // A length word that promises more than the file holds is refused before
  // any read of the block and before memory is claimed for it.
  void oversizedLengthIsRefusedBeforeReading() {
    ScriptedDevice file(Results(0xFFFFFFF0u, Words({1, 2})), /*sequential=*/false);
    QCOMPARE(FailureOf(pelora::ReadResults(file)), std::optional(ReadFailure::ShortBlock));
    QCOMPARE(file.consumed(), qint64(4));

    // A pipe cannot be measured: memory follows the bytes that arrive.
    ScriptedDevice pipe(Results(0xFFFFFFF0u, Words({1, 2})), /*sequential=*/true);
    QCOMPARE(FailureOf(pelora::ReadResults(pipe)), std::optional(ReadFailure::ShortBlock));
    QVERIFY2(pipe.largestAsk() <= (1 << 20), "asked for the whole promised block at once");
  }

  // With an address space far smaller than the promised 4 GiB, a short file
  // with such a length word still gives "readen != true", not a failed
  // allocation.
  void oversizedLengthClaimsNoMemory() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    QSKIP("sanitizers need their own address space");
#endif
    const QString path = Write(QStringLiteral("promises.rst"), Results(0xFFFFFFFFu, Words({1})));
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
      long pages = 0;
      if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
      }
      const rlim_t limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(512) << 20);
      const rlimit cap{limit, limit};
      if (pages == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
      const ReadResult result = pelora::ReadResultsFile(path);
      ::_exit(FailureOf(result) == ReadFailure::ShortBlock ? 0 : 1);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
  }

  void readErrors_data() {
    QTest::addColumn<qint64>("failAt");
    QTest::addColumn<bool>("sequential");
    QTest::addColumn<ReadFailure>("failure");
    for (bool sequential : {false, true}) {
      const char* kind = sequential ? "pipe" : "file";
      QTest::addRow("%s: length word", kind)
          << qint64(0) << sequential << ReadFailure::HeaderReadFailed;
      QTest::addRow("%s: inside the length word", kind)
          << qint64(2) << sequential << ReadFailure::HeaderReadFailed;
      QTest::addRow("%s: start of the block", kind)
          << qint64(4) << sequential << ReadFailure::BlockReadFailed;
      QTest::addRow("%s: inside the block", kind)
          << qint64(9) << sequential << ReadFailure::BlockReadFailed;
    }
  }

  void readErrors() {
    QFETCH(qint64, failAt);
    QFETCH(bool, sequential);
    QFETCH(ReadFailure, failure);
    ScriptedDevice device(Results({1, 2, 3}), sequential, /*piece=*/2, failAt);
    QCOMPARE(FailureOf(pelora::ReadResults(device)), std::optional(failure));
  }

  void pathsThatCannotBeOpened_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("missing") << QStringLiteral("no-such-file.rst");
    QTest::newRow("directory") << QStringLiteral(".");
    QTest::newRow("empty name") << QString();
    // Devices have no end, or none that tells a results file.
    QTest::newRow("/dev/null") << QStringLiteral("/dev/null");
    QTest::newRow("/dev/zero") << QStringLiteral("/dev/zero");
    QTest::newRow("/dev/urandom") << QStringLiteral("/dev/urandom");
  }

  void pathsThatCannotBeOpened() {
    QFETCH(QString, path);
    const QString full =
        path.isEmpty() || path.startsWith(QLatin1Char('/')) ? path : dir_.filePath(path);
    QCOMPARE(FailureOf(pelora::ReadResultsFile(full)), std::optional(ReadFailure::CannotOpen));
  }

  // The viewer only reads: the file is opened without write access, so even
  // a read-only file is taken in and nothing could be written to it.
  void opensReadOnly() {
    const QString path = Write(QStringLiteral("watched.rst"), Results({300}));
    const int watch = ::inotify_init1(IN_NONBLOCK);
    QVERIFY(watch >= 0);
    QVERIFY(::inotify_add_watch(watch, QFile::encodeName(path).constData(),
                                IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) >= 0);
    QCOMPARE(SamplesOf(pelora::ReadResultsFile(path)), (std::vector<quint32>{300}));

    alignas(inotify_event) char events[4096];
    const ssize_t got = ::read(watch, events, sizeof events);
    ::close(watch);
    QVERIFY(got > 0);
    uint32_t seen = 0;
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      seen |= event->mask;
      at += ssize_t(sizeof(inotify_event) + event->len);
    }
    QVERIFY(seen & IN_CLOSE_NOWRITE);
    QVERIFY2(!(seen & IN_CLOSE_WRITE), "the results file was opened for writing");

    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner));
    QCOMPARE(SamplesOf(pelora::ReadResultsFile(path)), (std::vector<quint32>{300}));
  }

  // Random files, many of them almost right, against the plain reading above.
  void randomFiles() {
    std::mt19937 random(17);
    for (int round = 0; round < 3000; ++round) {
      const int size = int(random() % 48);
      QByteArray bytes(size, '\0');
      for (char& b : bytes) b = char(random());
      if (size >= 4 && random() % 4 != 0) {
        // A length word near the real size, so all paths are taken.
        const int near = size - 4 + int(random() % 9) - 4;
        qToLittleEndian<quint32>(quint32(std::max(near, 0)), bytes.data());
      }
      const ReadResult expected = Expected(bytes);

      QBuffer buffer(&bytes);
      QVERIFY(buffer.open(QIODevice::ReadOnly));
      const ReadResult fromMemory = pelora::ReadResults(buffer);
      ScriptedDevice pipe(bytes, true, 1 + qint64(random() % 5));
      const ReadResult fromPipe = pelora::ReadResults(pipe);

      const QByteArray context = bytes.toHex(' ');
      QVERIFY2(FailureOf(fromMemory) == FailureOf(expected), context.constData());
      QVERIFY2(SamplesOf(fromMemory) == SamplesOf(expected), context.constData());
      QVERIFY2(FailureOf(fromPipe) == FailureOf(expected), context.constData());
      QVERIFY2(SamplesOf(fromPipe) == SamplesOf(expected), context.constData());
      if (!FailureOf(expected)) {
        const qint64 length = qFromLittleEndian<quint32>(bytes.constData());
        QVERIFY2(buffer.pos() == 4 + length, context.constData());
        QVERIFY2(pipe.consumed() == 4 + length, context.constData());
      }
    }
  }

  void init() { QVERIFY(dir_.isValid()); }
};

namespace QTest {
template <>
char* toString(const std::optional<ReadFailure>& failure) {
  return qstrdup(failure ? pelora::FailureText(*failure) : "samples");
}
template <>
char* toString(const std::vector<quint32>& samples) {
  QByteArray text = "{";
  for (quint32 v : samples) text += QByteArray::number(v) + ' ';
  return qstrdup(text + "}");
}
}  // namespace QTest

QTEST_GUILESS_MAIN(ResultsFileTest)
#include "results_file_test.moc"
