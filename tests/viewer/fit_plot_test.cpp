// The fit view's plot: column ranges against the samples themselves, round
// axis ticks, the summary, and the picture (a single slow step among a
// million stays visible in its own column, files past the widest classic
// picture are shown whole, series in their colours, the axes).
#include "fit_plot.h"
#include "range_index.h"
#include "results_file.h"

#include <QPainter>
#include <QTest>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

using pelora::Column;
using pelora::FitPlot;
using pelora::RangeIndex;

namespace {

std::shared_ptr<const pelora::SampleBlock> Block(const std::vector<quint32>& samples) {
  auto words = std::make_unique<quint32[]>(samples.size() + 1);
  std::copy(samples.begin(), samples.end(), words.get());
  return std::make_shared<const pelora::SampleBlock>(std::move(words), samples.size(),
                                                     quint32(4 * samples.size()));
}

// Rows of column x (inside the data area) painted in `colour`.
std::vector<int> RowsIn(const QImage& image, int x, const QRect& plot, QRgb colour) {
  std::vector<int> rows;
  for (int y = plot.top(); y <= plot.bottom(); ++y)
    if (image.pixel(x, y) == colour) rows.push_back(y);
  return rows;
}

// The pixel row the plot gives a sample, worked out from the layout alone.
int RowOf(const FitPlot::Layout& layout, double sample) {
  const double rows = layout.plot.height() - 1;
  return layout.plot.bottom() - int(std::lround(sample / (layout.rate.top * 1000) * rows));
}

const QSize kWindow(542, 360);

}  // namespace

class FitPlotTest : public QObject {
  Q_OBJECT

 private slots:
  // Every stretch of samples, from a few to many blocks, at block edges and
  // off them, against a plain scan.
  void rangesAgainstSamples() {
    std::mt19937 random(3);
    for (std::size_t size : {1u, 5u, 63u, 64u, 65u, 128u, 1000u, 4097u, 70001u}) {
      std::vector<quint32> samples(size);
      for (quint32& v : samples) v = random() % 3 == 0 ? random() : random() % 1000;
      const RangeIndex index(samples);
      QCOMPARE(index.size(), size);
      const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
      QCOMPARE(index.All().lo, *lo);
      QCOMPARE(index.All().hi, *hi);
      for (int round = 0; round < 400; ++round) {
        std::size_t begin = random() % size, end = begin + 1 + random() % (size - begin);
        if (round % 4 == 0) begin -= begin % 64;  // on a block edge
        const auto [l, h] = std::minmax_element(samples.begin() + std::ptrdiff_t(begin),
                                                samples.begin() + std::ptrdiff_t(end));
        const pelora::SampleRange range = index.Of(begin, end);
        QVERIFY2(range.lo == *l && range.hi == *h,
                 qPrintable(QStringLiteral("%1..%2 of %3").arg(begin).arg(end).arg(size)));
      }
    }
  }

  // Columns cover every step once, in order, and each holds the range of
  // its steps; with fewer steps than columns a step spans several columns.
  void columnsCoverEveryStep_data() {
    QTest::addColumn<int>("steps");
    QTest::addColumn<int>("width");
    QTest::newRow("a million in 530") << 1000000 << 530;
    QTest::newRow("as many as columns") << 530 << 530;
    QTest::newRow("3 in 530") << 3 << 530;
    QTest::newRow("1 in 7") << 1 << 7;
    QTest::newRow("997 in 1") << 997 << 1;
  }

  void columnsCoverEveryStep() {
    QFETCH(int, steps);
    QFETCH(int, width);
    std::mt19937 random(9);
    std::vector<quint32> samples(static_cast<std::size_t>(steps));
    for (quint32& v : samples) v = random() % 500000;
    const RangeIndex index(samples);
    const std::vector<Column> columns = index.Columns(width);
    QCOMPARE(int(columns.size()), width);
    std::size_t next = 0;
    for (const Column& c : columns) {
      QVERIFY(c.begin < c.end);
      QVERIFY(c.begin == next || (steps < width && c.begin + 1 == next));
      next = c.end;
      const auto [l, h] = std::minmax_element(samples.begin() + std::ptrdiff_t(c.begin),
                                              samples.begin() + std::ptrdiff_t(c.end));
      QCOMPARE(c.lo, *l);
      QCOMPARE(c.hi, *h);
      QCOMPARE(c.first, samples[c.begin]);
      QCOMPARE(c.last, samples[c.end - 1]);
    }
    QCOMPARE(next, samples.size());
    QVERIFY(RangeIndex(std::vector<quint32>{}).Columns(width).empty());
  }

  void roundTicks_data() {
    QTest::addColumn<double>("largest");
    QTest::addColumn<int>("most");
    QTest::addColumn<double>("step");
    QTest::addColumn<double>("top");
    QTest::addColumn<int>("decimals");
    QTest::newRow("250 MB/s") << 250.0 << 5 << 50.0 << 250.0 << 0;
    QTest::newRow("523 MB/s") << 523.0 << 6 << 100.0 << 600.0 << 0;
    QTest::newRow("1234 MB/s") << 1234.0 << 5 << 250.0 << 1250.0 << 0;
    QTest::newRow("9.6 MB/s") << 9.6 << 5 << 2.0 << 10.0 << 0;
    QTest::newRow("0.37 MB/s") << 0.37 << 4 << 0.1 << 0.4 << 1;
    QTest::newRow("0.025 MB/s") << 0.025 << 5 << 0.005 << 0.025 << 3;
    QTest::newRow("0.45 in steps of 0.25") << 0.45 << 2 << 0.25 << 0.5 << 2;
    QTest::newRow("nothing: 0 to 1") << 0.0 << 5 << 0.2 << 1.0 << 1;
    QTest::newRow("4294967 MB/s, the largest sample")
        << 4294967.295 << 8 << 1000000.0 << 5000000.0 << 0;
  }

  void roundTicks() {
    QFETCH(double, largest);
    QFETCH(int, most);
    QFETCH(double, step);
    QFETCH(double, top);
    QFETCH(int, decimals);
    const pelora::Ticks ticks = pelora::RoundTicks(largest, most);
    QVERIFY2(qFuzzyCompare(ticks.step, step), qPrintable(QString::number(ticks.step)));
    QVERIFY2(qFuzzyCompare(ticks.top, top), qPrintable(QString::number(ticks.top)));
    QCOMPARE(ticks.decimals, decimals);
    QVERIFY(ticks.top >= largest);
  }

  void summary() {
    const pelora::Summary odd = pelora::Summarise(std::vector<quint32>{500, 100, 300, 900, 200});
    QCOMPARE(odd.samples, std::size_t(5));
    QCOMPARE(odd.min, 100u);
    QCOMPARE(odd.median, 300.0);
    QCOMPARE(odd.max, 900u);
    const pelora::Summary even = pelora::Summarise(std::vector<quint32>{4000, 1000, 3000, 2000});
    QCOMPARE(even.median, 2500.0);
    QCOMPARE(pelora::Summarise(std::vector<quint32>{}).samples, std::size_t(0));

    FitPlot plot;
    QVERIFY(plot.Add(QStringLiteral("/runs/a/kelvarin.rst"), Block({98100, 120000, 10000})));
    QCOMPARE(plot.SummaryText(0),
             QStringLiteral("kelvarin.rst: 3 samples; min 10.0, median 98.1, max 120.0 MB/s"));
  }

  // A flat run of a million steps at 100 MB/s with one step at 10 MB/s: its
  // column reaches down to 10 MB/s, the columns around it stay flat.
  void singleSlowStepStaysVisible() {
    std::vector<quint32> samples(1000000, 100000);
    const std::size_t slow = 523456;
    samples[slow] = 10000;
    FitPlot plot;
    QVERIFY(plot.Add(QStringLiteral("flat.rst"), Block(samples)));
    const QImage image = plot.Render(kWindow);
    const FitPlot::Layout layout = plot.LayoutFor(kWindow);
    const QRgb colour = FitPlot::ColourOf(0).rgb();

    const std::vector<Column>& columns = plot.ColumnsOf(0, layout.plot.width());
    const auto holds = std::find_if(columns.begin(), columns.end(), [&](const Column& c) {
      return c.begin <= slow && slow < c.end;
    });
    QVERIFY(holds != columns.end());
    const int x = layout.plot.left() + int(holds - columns.begin());
    const int flatRow = RowOf(layout, 100000), slowRow = RowOf(layout, 10000);
    QVERIFY(slowRow - flatRow > 100);
    std::vector<int> expected;
    for (int y = flatRow; y <= slowRow; ++y) expected.push_back(y);
    QCOMPARE(RowsIn(image, x, layout.plot, colour), expected);
    for (int other : {layout.plot.left(), x - 2, x + 2, layout.plot.right()})
      QCOMPARE(RowsIn(image, other, layout.plot, colour), std::vector<int>{flatRow});
  }

  // More steps than the classic picture can be wide: the last ones, past
  // the 16,777,215th, are shown too.
  void stepsPastTheClassicWidth() {
    const std::size_t steps = 16777215u + 1000u;
    std::vector<quint32> samples(steps, 200000);
    samples[steps - 10] = 50000;
    FitPlot plot;
    QVERIFY(plot.Add(QStringLiteral("large.rst"), Block(samples)));
    const QImage image = plot.Render(kWindow);
    const FitPlot::Layout layout = plot.LayoutFor(kWindow);
    const std::vector<int> rows =
        RowsIn(image, layout.plot.right(), layout.plot, FitPlot::ColourOf(0).rgb());
    QVERIFY(!rows.empty());
    QCOMPARE(rows.back(), RowOf(layout, 50000));
    QCOMPARE(plot.ColumnsOf(0, layout.plot.width()).back().end, steps);
  }

  // Two series in their own colours, each with its legend entry; the axes
  // stand just outside the data area, whole.
  void seriesLegendAndAxes() {
    std::vector<quint32> fast(2000), slow(700);
    for (std::size_t i = 0; i < fast.size(); ++i) fast[i] = 500000 + quint32(i % 7) * 1000;
    for (std::size_t i = 0; i < slow.size(); ++i) slow[i] = 250000 - quint32(i) * 150;
    FitPlot plot;
    QVERIFY(plot.Add(QStringLiteral("/a/ssd.rst"), Block(fast)));
    QVERIFY(plot.Add(QStringLiteral("/b/hdd.rst"), Block(slow)));
    QVERIFY(FitPlot::ColourOf(0) != FitPlot::ColourOf(1));
    const QImage image = plot.Render(kWindow);
    const FitPlot::Layout layout = plot.LayoutFor(kWindow);
    QCOMPARE(layout.legend.size(), std::size_t(2));
    QCOMPARE(plot.NameOf(0), QStringLiteral("ssd.rst"));
    QCOMPARE(plot.NameOf(1), QStringLiteral("hdd.rst"));

    for (int i = 0; i < 2; ++i) {
      const QRgb colour = FitPlot::ColourOf(i).rgb();
      const QRect& entry = layout.legend[std::size_t(i)];
      QCOMPARE(image.pixel(entry.left() + 2, entry.center().y()), colour);
      QCOMPARE(plot.LegendEntryAt(entry.center(), kWindow), i);
      // The series spans the whole width.
      for (int x : {layout.plot.left(), layout.plot.center().x(), layout.plot.right()})
        QVERIFY2(!RowsIn(image, x, layout.plot, colour).empty(), qPrintable(QString::number(x)));
    }
    // The slower series sits lower: its first column against the faster's.
    QVERIFY(RowsIn(image, layout.plot.left(), layout.plot, FitPlot::ColourOf(1).rgb()).front() >
            RowsIn(image, layout.plot.left(), layout.plot, FitPlot::ColourOf(0).rgb()).back());
    QCOMPARE(plot.LegendEntryAt(layout.plot.center(), kWindow), -1);

    const QRgb black = qRgb(0, 0, 0);
    for (int y = layout.plot.top(); y <= layout.plot.bottom() + 1; ++y)
      QCOMPARE(image.pixel(layout.plot.left() - 1, y), black);
    for (int x = layout.plot.left() - 1; x <= layout.plot.right(); ++x)
      QCOMPARE(image.pixel(x, layout.plot.bottom() + 1), black);
    // Round rate ticks up to at least the fastest sample.
    QVERIFY(layout.rate.top >= 506.0 && layout.rate.top < 1000.0);
  }

  // Two files of one name: the legend tells them apart by their folders.
  void sameNameInTwoFolders() {
    FitPlot plot;
    QVERIFY(plot.Add(QStringLiteral("/runs/monday/kelvarin.rst"), Block({1000})));
    QVERIFY(plot.Add(QStringLiteral("/runs/friday/kelvarin.rst"), Block({2000})));
    QVERIFY(plot.Add(QStringLiteral("/runs/other.rst"), Block({3000})));
    QCOMPARE(plot.NameOf(0), QStringLiteral("monday/kelvarin.rst"));
    QCOMPARE(plot.NameOf(1), QStringLiteral("friday/kelvarin.rst"));
    QCOMPARE(plot.NameOf(2), QStringLiteral("other.rst"));
    plot.Clear();
    QCOMPARE(plot.count(), 0);
  }

  // What is under the mouse: the step, its position, each series' rate.
  void readout() {
    FitPlot plot;
    std::vector<quint32> one(1000000, 100000);
    one[523456] = 10000;
    QVERIFY(plot.Add(QStringLiteral("flat.rst"), Block(one)));
    FitPlot::Layout layout = plot.LayoutFor(kWindow);
    const std::vector<Column>& columns = plot.ColumnsOf(0, layout.plot.width());
    const auto holds = std::find_if(columns.begin(), columns.end(), [](const Column& c) {
      return c.begin <= 523456 && 523456 < c.end;
    });
    const Column c = *holds;
    const QPoint over(layout.plot.left() + int(holds - columns.begin()), layout.plot.center().y());
    QCOMPARE(plot.ReadoutAt(over, kWindow),
             QStringLiteral("Steps %1\u2013%2 (%3 %): flat.rst 10.0\u2013100.0 MB/s")
                 .arg(QLocale(QLocale::English).toString(qulonglong(c.begin)),
                      QLocale(QLocale::English).toString(qulonglong(c.end - 1)),
                      QString::number(100.0 * double(c.begin) / 1e6, 'f', 1)));
    QCOMPARE(plot.ReadoutAt(layout.plot.topLeft() - QPoint(1, 0), kWindow), QString());
    QCOMPARE(plot.ReadoutAt(layout.plot.bottomLeft() + QPoint(0, 1), kWindow), QString());

    // Fewer steps than columns, two series of different lengths: each with
    // its own step.
    plot.Clear();
    QVERIFY(plot.Add(QStringLiteral("a.rst"), Block({100000, 200000, 300000, 400000})));
    QVERIFY(plot.Add(QStringLiteral("b.rst"), Block({5000, 6000})));
    layout = plot.LayoutFor(kWindow);
    const QPoint last(layout.plot.right(), layout.plot.center().y());
    QCOMPARE(
        plot.ReadoutAt(last, kWindow),
        QStringLiteral("%1 %: a.rst step 3 400.0 MB/s, b.rst step 1 6.00 MB/s")
            .arg(QString::number(100.0 * (layout.plot.width() - 1) / layout.plot.width(), 'f', 1)));
  }

  // Every pixel of the data area: where a series' span (its column's range
  // joined to the column before) covers the row, the colour of the last such
  // series; elsewhere background or grid. Noisy overlapping series, at plot
  // widths that are and are not whole groups of 16 columns.
  void dataAreaPixelForPixel_data() {
    QTest::addColumn<QSize>("window");
    QTest::newRow("default") << kWindow;
    QTest::newRow("odd width") << QSize(517, 301);
    QTest::newRow("narrow") << QSize(97, 140);
  }
  void dataAreaPixelForPixel() {
    QFETCH(QSize, window);
    std::mt19937 random(17);
    std::vector<std::vector<quint32>> series = {std::vector<quint32>(30011),
                                                std::vector<quint32>(777), std::vector<quint32>(5)};
    for (std::size_t i = 0; i < series.size(); ++i)
      for (quint32& v : series[i]) v = 50000 * quint32(i + 1) + random() % 200000;
    FitPlot plot;
    for (std::size_t i = 0; i < series.size(); ++i)
      QVERIFY(plot.Add(QStringLiteral("/r/%1.rst").arg(i), Block(series[i])));
    const QImage image = plot.Render(window);
    const FitPlot::Layout layout = plot.LayoutFor(window);
    const QRect& area = layout.plot;
    QVERIFY(area.width() > 16 && area.height() > 16);

    const QRgb white = qRgb(255, 255, 255), grid = qRgb(0xE4, 0xE4, 0xE4);
    int gridPixels = 0;
    for (int c = 0; c < area.width(); ++c) {
      std::vector<QRgb> expected(std::size_t(area.height()), 0);  // 0: no series
      for (int i = 0; i < plot.count(); ++i) {
        const std::vector<Column>& columns = plot.ColumnsOf(i, area.width());
        quint32 lo = columns[std::size_t(c)].lo, hi = columns[std::size_t(c)].hi;
        if (c > 0) {
          lo = std::min(lo, columns[std::size_t(c) - 1].last);
          hi = std::max(hi, columns[std::size_t(c) - 1].last);
        }
        for (int y = RowOf(layout, hi); y <= RowOf(layout, lo); ++y)
          expected[std::size_t(y - area.top())] = FitPlot::ColourOf(i).rgb();
      }
      for (int y = area.top(); y <= area.bottom(); ++y) {
        const QRgb want = expected[std::size_t(y - area.top())];
        const QRgb got = image.pixel(area.left() + c, y) | 0xFF000000u;
        if (want != 0) {
          QVERIFY2(got == want, qPrintable(QStringLiteral("column %1 row %2").arg(c).arg(y)));
        } else {
          QVERIFY2(got == white || got == grid,
                   qPrintable(QStringLiteral("column %1 row %2").arg(c).arg(y)));
          gridPixels += got == grid;
        }
      }
    }
    QVERIFY(gridPixels > 0);
  }

  // No file: axes and a word, no series, no readout.
  void empty() {
    FitPlot plot;
    const QImage image = plot.Render(kWindow);
    const FitPlot::Layout layout = plot.LayoutFor(kWindow);
    QVERIFY(layout.legend.empty());
    QCOMPARE(image.pixel(layout.plot.left() - 1, layout.plot.center().y()), qRgb(0, 0, 0));
    QCOMPARE(plot.ReadoutAt(layout.plot.center(), kWindow), QString());
  }
};

QTEST_MAIN(FitPlotTest)
#include "fit_plot_test.moc"
