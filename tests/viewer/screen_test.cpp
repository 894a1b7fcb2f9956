// The real program in a real window: Pelora is started on a results file in a
// virtual X server, the screen is photographed, and the red columns on it are
// compared with the file's samples.
#include "test_files.h"

#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <vector>

namespace {

bool IsRed(QRgb pixel) { return qRed(pixel) == 255 && qGreen(pixel) == 0 && qBlue(pixel) == 0; }

QImage Screenshot(const QString& path) {
  QProcess import;
  import.start(QStringLiteral(IMPORT_EXE),
               {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("png:") + path});
  if (!import.waitForFinished(20000) || import.exitCode() != 0) return {};
  return QImage(path);
}

}  // namespace

class ScreenTest : public QObject {
  Q_OBJECT

 private slots:
  void plotOnScreenMatchesFile() {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) QSKIP("needs an X server (run under xvfb-run)");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());

    // Bars of known length, some empty, each sample rounded down to rows.
    std::vector<quint32> samples;
    std::vector<int> rows;
    qint64 redPixels = 0;
    for (int i = 0; i < 300; ++i) {
      int h = i == 0 ? 250 : (i * 53) % 290;
      if (i % 17 == 5) h = 0;
      rows.push_back(h);
      samples.push_back(quint32(h) * 100 + quint32(i * 7 % 100));
      redPixels += h;
    }
    const QString file = dir.filePath(QStringLiteral("kelvarin.rst"));
    QVERIFY(testfiles::WriteFile(file, testfiles::Results(samples)));

    QProcess pelora;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    pelora.setProcessEnvironment(env);
    pelora.setProcessChannelMode(QProcess::ForwardedChannels);
    pelora.start(QStringLiteral(PELORA_EXE), {file});
    QVERIFY2(pelora.waitForStarted(10000), "Pelora did not start");

    // Wait for the plot to show: as many red pixels as the bars have rows.
    const QString shot = dir.filePath(QStringLiteral("screen.png"));
    QImage screen;
    QPoint origin(-1, -1);
    qint64 seen = -1;
    for (int attempt = 0; attempt < 120 && seen != redPixels; ++attempt) {
      QTest::qWait(250);
      QVERIFY2(pelora.state() == QProcess::Running, "Pelora ended early");
      screen = Screenshot(shot).convertToFormat(QImage::Format_RGB32);
      if (screen.isNull()) continue;
      seen = 0;
      origin = QPoint(-1, -1);
      for (int y = 0; y < screen.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(screen.constScanLine(y));
        for (int x = 0; x < screen.width(); ++x) {
          if (!IsRed(line[x])) continue;
          ++seen;
          if (origin.y() < 0) origin = QPoint(x, y);
        }
      }
    }
    pelora.terminate();
    pelora.waitForFinished(10000);
    QVERIFY2(!screen.isNull(), "no screenshot");
    QCOMPARE(seen, redPixels);

    // The first red pixel is the top of the first bar: the plot's corner.
    for (int i = 0; i < int(rows.size()); ++i) {
      const int x = origin.x() + i;
      int run = 0;
      while (origin.y() + run < screen.height() && IsRed(screen.pixel(x, origin.y() + run))) ++run;
      QVERIFY2(run == rows[std::size_t(i)],
               qPrintable(QStringLiteral("column %1: %2 red rows on screen, %3 in the file")
                              .arg(i)
                              .arg(run)
                              .arg(rows[std::size_t(i)])));
    }
    // Nothing red right of the plot or above it.
    for (int y = origin.y(); y < origin.y() + 300; ++y)
      QVERIFY(!IsRed(screen.pixel(origin.x() + int(rows.size()), y)));
    QVERIFY(origin.y() == 0 || !IsRed(screen.pixel(origin.x(), origin.y() - 1)));
  }
};

QTEST_GUILESS_MAIN(ScreenTest)
#include "screen_test.moc"
