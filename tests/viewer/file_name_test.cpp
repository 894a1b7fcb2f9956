// File names carried as the bytes the system has: the way from bytes to text
// and back is exact for any bytes, valid UTF-8 reads as usual, and a name
// that a widget decoded the lossy way still finds its file.
#include "file_name.h"
#include "results_file.h"
#include "test_files.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <variant>

using pelora::DecodeFileName;
using pelora::EncodeFileName;

class FileNameTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;

  QByteArray WriteRaw(const QByteArray& name, const QByteArray& bytes) {
    const QByteArray path = QFile::encodeName(dir_.path()) + '/' + name;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size())
      qFatal("cannot write %s", path.constData());
    ::close(fd);
    return path;
  }

  static std::size_t SamplesIn(const QString& path) {
    const pelora::ReadResult result = pelora::ReadResultsFile(path);
    const auto* block = std::get_if<pelora::SampleBlock>(&result);
    return block ? block->samples().size() : 0;
  }

 private slots:
  void init() { QVERIFY(dir_.isValid()); }

  void decoding_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    const auto escaped = [](uchar byte) { return QChar(char16_t(0xDC00 + byte)); };
    QTest::newRow("ASCII") << QByteArray("kelvarin.rst") << QStringLiteral("kelvarin.rst");
    QTest::newRow("UTF-8, two to four bytes")
        << QByteArray("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x92\xBE") << QStringLiteral("é€💾");
    QTest::newRow("0xFF") << QByteArray(
                                 "a\xFF"
                                 "b")
                          << QStringLiteral("a%1b").arg(escaped(0xFF));
    QTest::newRow("Latin-1 é") << QByteArray("caf\xE9")
                               << QStringLiteral("caf%1").arg(escaped(0xE9));
    QTest::newRow("cut sequence at the end")
        << QByteArray("x\xE2\x82") << QStringLiteral("x%1%2").arg(escaped(0xE2), escaped(0x82));
    QTest::newRow("lone continuation byte") << QByteArray("\x80") << QString(escaped(0x80));
    QTest::newRow("overlong slash")
        << QByteArray("\xC0\xAF") << QString(escaped(0xC0)) + escaped(0xAF);
    QTest::newRow("overlong three bytes")
        << QByteArray("\xE0\x80\xAF") << QString(escaped(0xE0)) + escaped(0x80) + escaped(0xAF);
    QTest::newRow("encoded surrogate")
        << QByteArray("\xED\xB3\xBF") << QString(escaped(0xED)) + escaped(0xB3) + escaped(0xBF);
    QTest::newRow("past U+10FFFF")
        << QByteArray("\xF4\x90\x80\x80")
        << QString(escaped(0xF4)) + escaped(0x90) + escaped(0x80) + escaped(0x80);
    QTest::newRow("valid after invalid")
        << QByteArray("\xFF\xC3\xA9") << QString(escaped(0xFF)) + QStringLiteral("é");
  }

  void decoding() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(DecodeFileName(bytes), text);
    QCOMPARE(EncodeFileName(text), bytes);
  }

  // Any bytes at all come back as they were.
  void randomBytesRoundTrip() {
    std::mt19937 random(11);
    for (int round = 0; round < 20000; ++round) {
      QByteArray bytes(int(random() % 12), '\0');
      for (char& b : bytes) {
        // Mostly bytes that start or continue sequences, so all paths run.
        const unsigned pick = random() % 4;
        b = char(pick == 0 ? random() % 0x80 : 0x80 + random() % 0x80);
        if (b == 0) b = 'z';
      }
      QCOMPARE(EncodeFileName(DecodeFileName(bytes)), bytes);
    }
  }

  void display() {
    QCOMPARE(pelora::DisplayFileName(DecodeFileName("r\xFFn.rst")), QStringLiteral("r\uFFFDn.rst"));
    QCOMPARE(pelora::DisplayFileName(QStringLiteral("é.rst")), QStringLiteral("é.rst"));
  }

  void arguments() {
    const char* argv[] = {"Pelora", "--view", "r\xFF.rst"};
    QCOMPARE(pelora::DecodeArguments(3, argv),
             (QStringList{QStringLiteral("Pelora"), QStringLiteral("--view"),
                          DecodeFileName("r\xFF.rst")}));
  }

  // A results file whose name holds byte 0xFF opens by its decoded name, and
  // by the name a file dialog shows for it (U+FFFD in place of the byte).
  void opensNamesThatAreNotUtf8() {
    const QByteArray raw = WriteRaw("run\xFF.rst", testfiles::Results({1, 2, 3}));
    QCOMPARE(SamplesIn(DecodeFileName(raw)), std::size_t(3));
    QCOMPARE(SamplesIn(QFile::decodeName(raw)), std::size_t(3));
    QCOMPARE(pelora::SystemPathOf(QFile::decodeName(raw)), raw);

    // In a folder whose own name is not UTF-8 either.
    const QByteArray folder = QFile::encodeName(dir_.path()) + "/d\xFE";
    QCOMPARE(::mkdir(folder.constData(), 0700), 0);
    const QByteArray inner = WriteRaw("d\xFE/\xFFx", testfiles::Results({5}));
    QCOMPARE(SamplesIn(QFile::decodeName(inner)), std::size_t(1));
    QCOMPARE(pelora::SystemPathOf(QFile::decodeName(inner)), inner);
  }

  // Two names that a dialog shows alike: neither is guessed.
  void ambiguousShownNameIsNotGuessed() {
    const QByteArray one = WriteRaw("same\xFE", testfiles::Results({1}));
    WriteRaw("same\xFF", testfiles::Results({1, 2}));
    QCOMPARE(QFile::decodeName(one),
             QFile::decodeName(QFile::encodeName(dir_.path()) + "/same\xFF"));
    QCOMPARE(SamplesIn(QFile::decodeName(one)), std::size_t(0));
    // Each still opens by its exact name.
    QCOMPARE(SamplesIn(DecodeFileName(one)), std::size_t(1));
  }

  // A name that really holds U+FFFD is taken as it is.
  void realReplacementCharacter() {
    const QByteArray raw = WriteRaw("\xEF\xBF\xBD.rst", testfiles::Results({7, 8}));
    QCOMPARE(SamplesIn(QFile::decodeName(raw)), std::size_t(2));
  }
};

QTEST_GUILESS_MAIN(FileNameTest)
#include "file_name_test.moc"
