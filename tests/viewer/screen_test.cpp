// The real program in a real window: Pelora is started on results files in
// a virtual X server, the screen is photographed, and what it shows is
// checked by its pixels: the red columns of the classic plot against the
// file's samples, and the fit view's axes, series colours and a single slow
// step.
#include "fit_plot.h"
#include "test_files.h"

#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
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

// Starts Pelora with `arguments` under the X server of the test.
void Start(QProcess& pelora, const QStringList& arguments) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  pelora.setProcessEnvironment(env);
  pelora.setProcessChannelMode(QProcess::ForwardedChannels);
  pelora.start(QStringLiteral(PELORA_EXE), arguments);
}

// Pixels of `colour` in column x, from the top.
std::vector<int> RowsOf(const QImage& screen, int x, QRgb colour) {
  std::vector<int> rows;
  for (int y = 0; y < screen.height(); ++y)
    if (screen.pixel(x, y) == colour) rows.push_back(y);
  return rows;
}

// The longest unbroken run of `colour` in column x (vertical) or row y.
int RunDown(const QImage& screen, int x, QRgb colour) {
  int longest = 0, run = 0;
  for (int y = 0; y < screen.height(); ++y) {
    run = screen.pixel(x, y) == colour ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

int RunAcross(const QImage& screen, int y, QRgb colour) {
  int longest = 0, run = 0;
  for (int x = 0; x < screen.width(); ++x) {
    run = screen.pixel(x, y) == colour ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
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

  // The fit view of two runs: a flat one at 100 MB/s with one step at
  // 10 MB/s, and a slower one at 40 MB/s. Both show in their colours across
  // the plot, the slower below, between the axes, and the slow step reaches
  // down in its own column.
  void fitViewOnScreen() {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) QSKIP("needs an X server (run under xvfb-run)");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::size_t steps = 5000, slowStep = 3000;
    std::vector<quint32> flat(steps, 100000), slower(steps, 40000);
    flat[slowStep] = 10000;
    const QString first = dir.filePath(QStringLiteral("flat.rst"));
    const QString second = dir.filePath(QStringLiteral("slower.rst"));
    QVERIFY(testfiles::WriteFile(first, testfiles::Results(flat)));
    QVERIFY(testfiles::WriteFile(second, testfiles::Results(slower)));

    QProcess pelora;
    Start(pelora, {QStringLiteral("--view"), QStringLiteral("fit"), first, second});
    QVERIFY2(pelora.waitForStarted(10000), "Pelora did not start");

    const QRgb colour0 = pelora::FitPlot::ColourOf(0).rgb();
    const QRgb colour1 = pelora::FitPlot::ColourOf(1).rgb();
    const QString shot = dir.filePath(QStringLiteral("fit.png"));
    QImage screen;
    // Columns that show each series.
    std::vector<int> columns0, columns1;
    for (int attempt = 0; attempt < 120; ++attempt) {
      QTest::qWait(250);
      QVERIFY2(pelora.state() == QProcess::Running, "Pelora ended early");
      screen = Screenshot(shot).convertToFormat(QImage::Format_RGB32);
      if (screen.isNull()) continue;
      columns0.clear();
      columns1.clear();
      for (int x = 0; x < screen.width(); ++x) {
        if (!RowsOf(screen, x, colour0).empty()) columns0.push_back(x);
        if (!RowsOf(screen, x, colour1).empty()) columns1.push_back(x);
      }
      if (columns0.size() > 300 && columns1.size() > 300) break;
    }
    pelora.terminate();
    pelora.waitForFinished(10000);
    QVERIFY2(!screen.isNull(), "no screenshot");
    QVERIFY2(columns0.size() > 300 && columns1.size() > 300,
             qPrintable(QStringLiteral("%1 and %2 columns of the series' colours")
                            .arg(columns0.size())
                            .arg(columns1.size())));

    // The plot of the first series: the columns where its colour stands on
    // the flat row. The legend swatch is left out: it lies above.
    std::vector<int> rowCount(std::size_t(screen.height()), 0);
    for (int x : columns0)
      for (int y : RowsOf(screen, x, colour0)) ++rowCount[std::size_t(y)];
    const int flatRow = int(std::max_element(rowCount.begin(), rowCount.end()) - rowCount.begin());
    std::vector<int> plot0;
    for (int x : columns0)
      if (screen.pixel(x, flatRow) == colour0) plot0.push_back(x);
    QVERIFY(plot0.size() > 300);
    const int left = plot0.front(), right = plot0.back();

    // The slower series lies below the flat one across the plot.
    int slowerRow = -1;
    for (int y = flatRow + 1; y < screen.height() && slowerRow < 0; ++y)
      if (screen.pixel((left + right) / 2, y) == colour1) slowerRow = y;
    QVERIFY2(slowerRow > flatRow, "the slower series is not below the faster one");
    QVERIFY(screen.pixel(left, slowerRow) == colour1 && screen.pixel(right, slowerRow) == colour1);

    // The slow step: one column (two at most, where the curve joins it)
    // reaches far below the flat row, past the slower series, where its step
    // lies.
    const auto reach = [&](int x) {
      const std::vector<int> rows = RowsOf(screen, x, colour0);
      return rows.empty() ? 0 : rows.back() - flatRow;
    };
    std::vector<int> deep;
    for (int x = left; x <= right; ++x)
      if (reach(x) > slowerRow - flatRow) deep.push_back(x);
    QVERIFY2(!deep.empty() && deep.size() <= 2,
             qPrintable(QStringLiteral("%1 deep columns").arg(deep.size())));
    const double at = double(deep.front() - left) / double(right - left + 1);
    QVERIFY2(std::abs(at - double(slowStep) / double(steps)) < 0.01,
             qPrintable(QStringLiteral("slow step shown at %1 of the width").arg(at)));

    // Axes: a black line left of the plot as tall as the step's drop, and
    // one below it as wide as the plot.
    const QRgb black = qRgb(0, 0, 0);
    QVERIFY(RunDown(screen, left - 1, black) > reach(deep.front()));
    const int bottom = flatRow + reach(deep.front()) + 1;
    int axisRow = -1;
    for (int y = bottom; y < screen.height() && axisRow < 0; ++y)
      if (RunAcross(screen, y, black) >= right - left + 1) axisRow = y;
    QVERIFY2(axisRow > 0, "no position axis below the plot");
  }
};

QTEST_GUILESS_MAIN(ScreenTest)
#include "screen_test.moc"
