// Opens and plots a results file of a million samples (bars of 100 rows on
// average) and sets the time against just reading and parsing the same file:
// the classic plot, and the fit view (open, prepare the column ranges, draw;
// and a redraw after the window is resized).
//
//   pelora_bench [samples] [repeats]
//
// Runs under any Qt platform; QT_QPA_PLATFORM=offscreen needs no display.
// Each figure is the best and the median of the repeats: on a machine that
// other work shares, the best tells the cost of the work itself, and the
// ratios are taken from it.
#include "bar_plot.h"
#include "fit_plot.h"
#include "results_file.h"
#include "sdimain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QWindow>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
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

struct Times {
  double best = 0;
  double median = 0;
};

Times Summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2]};
}

Times Measure(int repeats, const std::function<void()>& work) {
  std::vector<double> ms;
  for (int i = 0; i < repeats; ++i) {
    QElapsedTimer timer;
    timer.start();
    work();
    ms.push_back(double(timer.nsecsElapsed()) / 1e6);
  }
  return Summarise(ms);
}

pelora::SampleBlock ReadOrDie(const QString& path) {
  auto result = pelora::ReadResultsFile(path);
  if (auto* failure = std::get_if<pelora::ReadFailure>(&result)) {
    std::printf("reading failed: %s\n", pelora::FailureText(*failure));
    std::exit(1);
  }
  return std::move(std::get<pelora::SampleBlock>(result));
}

// Shows `form` and waits until the window system has exposed it.
void ShowExposed(TPeloraForm& form) {
  form.show();
  QElapsedTimer wait;
  wait.start();
  while (!(form.windowHandle() && form.windowHandle()->isExposed()) && wait.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  QCoreApplication::processEvents();
}

// The size the fit view's plot has in a window of the default size.
QSize DefaultPlotSize() {
  TPeloraForm form;
  form.SetView(TPeloraForm::View::Fit);
  ShowExposed(form);
  return form.FitView1->size();
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  const std::size_t samples = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000000;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;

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

  const Times read = Measure(repeats, [&] { ReadOrDie(path); });

  // The classic plot. The first file of a new window: a fresh surface.
  const Times fresh = Measure(repeats, [&] {
    pelora::BarPlot plot;
    plot.Plot(ReadOrDie(path));
  });
  // A further file over the same surface.
  pelora::BarPlot kept;
  kept.Plot(ReadOrDie(path));
  const Times over = Measure(repeats, [&] { kept.Plot(ReadOrDie(path)); });

  // The whole window path: a shown window opens the file, plots it into its
  // image control and paints what shows of it.
  std::vector<double> windowTimes;
  for (int i = 0; i < repeats; ++i) {
    TPeloraForm form;
    ShowExposed(form);
    QElapsedTimer timer;
    timer.start();
    form.OpenFile(path);
    form.ImageScroller->viewport()->repaint();
    windowTimes.push_back(double(timer.nsecsElapsed()) / 1e6);
  }
  const Times window = Summarise(windowTimes);

  // The fit view's own work: open, read, prepare the ranges, draw the
  // picture into an image of the plot's size in a window of the default
  // size (as into a backing store).
  const QSize plotSize = DefaultPlotSize();
  QImage surface(plotSize, QImage::Format_RGB32);
  pelora::FitPlot plot;  // as in an open window: File > Close all, then open
  const Times fitDraw = Measure(repeats, [&] {
    plot.Clear();
    plot.Add(path, std::make_shared<const pelora::SampleBlock>(ReadOrDie(path)));
    QPainter painter(&surface);
    plot.Render(painter, plotSize);
  });

  // The same into a new plot each time: no label laid out before.
  const Times fitFirst = Measure(repeats, [&] {
    pelora::FitPlot fresh;
    fresh.Add(path, std::make_shared<const pelora::SampleBlock>(ReadOrDie(path)));
    QPainter painter(&surface);
    fresh.Render(painter, plotSize);
  });

  // The same through a shown window in the fit view, then resizes of it,
  // each to a new width: new column ranges and a whole repaint.
  std::vector<double> fitWindowTimes, resizeTimes, redrawTimes;
  for (int i = 0; i < repeats; ++i) {
    TPeloraForm form;
    form.SetView(TPeloraForm::View::Fit);
    ShowExposed(form);
    QElapsedTimer timer;
    timer.start();
    form.OpenFile(path);
    form.FitView1->repaint();
    fitWindowTimes.push_back(double(timer.nsecsElapsed()) / 1e6);

    for (int step = 1; step <= 4; ++step) {
      const QSize size(550 + 37 * step + 100 * (i % 2), 430 + 11 * step);
      timer.restart();
      form.resize(size);
      QCoreApplication::processEvents();  // the layout gives the plot its size
      form.FitView1->repaint();
      resizeTimes.push_back(double(timer.nsecsElapsed()) / 1e6);

      // The plot's part alone: the ranges for a new width, and the draw.
      const QSize wider = form.FitView1->size() + QSize(3 * step, 0);
      QImage target(wider, QImage::Format_RGB32);
      timer.restart();
      {
        QPainter painter(&target);
        form.FitView1->plot().Render(painter, wider);
      }
      redrawTimes.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
  }
  const Times fitWindow = Summarise(fitWindowTimes);
  const Times resize = Summarise(resizeTimes);
  const Times redraw = Summarise(redrawTimes);

  std::printf("results file: %zu samples, %.1f rows a bar on average, %lld bytes\n", samples,
              double(rowsTotal) / double(std::max<std::size_t>(samples, 1)),
              static_cast<long long>(4 + 4 * samples));
  std::printf("%d runs each, file in the page cache; ratios of the best times\n", repeats);
  std::printf("  %-40s %9s %9s %9s\n", "", "best ms", "median ms", "x read");
  const auto row = [&](const char* what, const Times& t, const char* goal = "") {
    std::printf("  %-40s %9.2f %9.2f %9.2f  %s\n", what, t.best, t.median, t.best / read.best,
                goal);
  };
  row("read and parse", read);
  std::printf("classic view\n");
  row("read, parse, plot on a new surface", fresh);
  row("read, parse, plot over the last plot", over);
  row("window: open, plot, paint what shows", window);
  std::printf("fit view, plot of %dx%d pixels\n", plotSize.width(), plotSize.height());
  row("open, read, prepare ranges, draw", fitDraw, "(goal: at most 3 x read)");
  row("the same into a new plot", fitFirst);
  row("window: open, draw, paint", fitWindow);
  const auto ms = [](const char* what, const Times& t, const char* goal) {
    std::printf("  %-40s %9.2f %9.2f %9s  %s\n", what, t.best, t.median, "", goal);
  };
  ms("resize: new ranges, draw", redraw, "(goal: under 50 ms)");
  ms("window: resize, layout, repaint", resize, "(goal: under 50 ms)");
  return 0;
}
