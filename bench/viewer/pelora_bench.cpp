// Opens and plots a results file of a million samples (bars of 100 rows on
// average) and sets the time against just reading and parsing the same file.
//
//   pelora_bench [samples] [repeats]
//
// Runs under any Qt platform; QT_QPA_PLATFORM=offscreen needs no display.
#include "bar_plot.h"
#include "results_file.h"
#include "sdimain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QWindow>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <variant>
#include <vector>

namespace {

QByteArray MakeResultsFile(std::size_t samples, std::uint64_t* rowsTotal) {
  std::mt19937 random(20260217);
  // Uniform over 0 .. 19999: 99.5 rows a bar on average.
  std::uniform_int_distribution<quint32> rate(0, 19999);
  QByteArray bytes(qsizetype(4 + 4 * samples), Qt::Uninitialized);
  qToLittleEndian<quint32>(quint32(4 * samples), bytes.data());
  *rowsTotal = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    const quint32 v = rate(random);
    *rowsTotal += v / 100;
    qToLittleEndian<quint32>(v, bytes.data() + 4 + 4 * i);
  }
  return bytes;
}

double MedianMs(int repeats, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    QElapsedTimer timer;
    timer.start();
    work();
    times.push_back(double(timer.nsecsElapsed()) / 1e6);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

pelora::SampleBlock ReadOrDie(const QString& path) {
  auto result = pelora::ReadResultsFile(path);
  if (auto* failure = std::get_if<pelora::ReadFailure>(&result)) {
    std::printf("reading failed: %s\n", pelora::FailureText(*failure));
    std::exit(1);
  }
  return std::move(std::get<pelora::SampleBlock>(result));
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  const std::size_t samples = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;

  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("kelvarin.rst"));
  std::uint64_t rowsTotal = 0;
  {
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(MakeResultsFile(samples, &rowsTotal)) < 0) {
      std::printf("cannot write %s\n", qPrintable(path));
      return 1;
    }
  }
  ReadOrDie(path);  // into the page cache

  const double read = MedianMs(repeats, [&] { ReadOrDie(path); });

  // The first file of a new window: a fresh surface.
  const double fresh = MedianMs(repeats, [&] {
    pelora::BarPlot plot;
    plot.Plot(ReadOrDie(path));
  });

  // A further file over the same surface.
  pelora::BarPlot kept;
  kept.Plot(ReadOrDie(path));
  const double over = MedianMs(repeats, [&] { kept.Plot(ReadOrDie(path)); });

  // The whole window path: a shown window opens the file, plots it into its
  // image control and paints what shows of it.
  std::vector<double> windowTimes;
  for (int i = 0; i < repeats; ++i) {
    TPeloraForm form;
    form.show();
    QElapsedTimer wait;
    wait.start();
    while (!(form.windowHandle() && form.windowHandle()->isExposed()) && wait.elapsed() < 5000)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCoreApplication::processEvents();
    QElapsedTimer timer;
    timer.start();
    form.OpenFile(path);
    form.ImageScroller->viewport()->repaint();
    windowTimes.push_back(double(timer.nsecsElapsed()) / 1e6);
  }
  std::sort(windowTimes.begin(), windowTimes.end());
  const double window = windowTimes[windowTimes.size() / 2];

  std::printf("results file: %zu samples, %.1f rows a bar on average, %lld bytes\n", samples,
              double(rowsTotal) / double(std::max<std::size_t>(samples, 1)),
              static_cast<long long>(4 + 4 * samples));
  std::printf("median of %d runs, file in the page cache\n", repeats);
  std::printf("  %-44s %9.2f ms\n", "read and parse", read);
  std::printf("  %-44s %9.2f ms   %5.2f x read\n", "read, parse, plot on a new surface", fresh,
              fresh / read);
  std::printf("  %-44s %9.2f ms   %5.2f x read\n", "read, parse, plot over the last plot", over,
              over / read);
  std::printf("  %-44s %9.2f ms   %5.2f x read\n", "window: open, plot, paint what shows", window,
              window / read);
  return 0;
}
