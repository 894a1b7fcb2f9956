// The plot: bars hanging from the top, one column per sample, the picture
// growing with the tallest bar, later files drawn over earlier ones.
#include "bar_plot.h"
#include "results_file.h"

#include <QTest>

#include <algorithm>
#include <random>
#include <vector>

using pelora::BarPlot;

namespace {

constexpr QRgb kRed = qRgb(255, 0, 0);

// Rows from the top that are red in column x of an image, and whether the
// red is one unbroken run from row 0.
int RedRun(const QImage& image, int x, bool* unbroken) {
  int run = 0;
  while (run < image.height() && image.pixel(x, run) == kRed) ++run;
  *unbroken = true;
  for (int y = run; y < image.height(); ++y)
    if (image.pixel(x, y) != qRgb(255, 255, 255)) *unbroken = false;
  return run;
}

pelora::SampleBlock Block(const std::vector<quint32>& samples) {
  auto words = std::make_unique<quint32[]>(samples.size() + 1);
  std::copy(samples.begin(), samples.end(), words.get());
  return pelora::SampleBlock(std::move(words), samples.size(), quint32(4 * samples.size()));
}

// The picture drawn pixel by pixel, the slow and obvious way.
class PixelModel {
 public:
  void Plot(const std::vector<quint32>& samples) {
    const int width = int(samples.size());
    for (quint32 v : samples) height_ = std::max(height_, int(v / 100));
    QImage next(width, height_, QImage::Format_RGB32);
    next.fill(Qt::white);
    for (int x = 0; x < std::min(width, image_.isNull() ? 0 : image_.width()); ++x)
      for (int y = 0; y < image_.height(); ++y) next.setPixel(x, y, image_.pixel(x, y));
    for (int x = 0; x < width; ++x)
      for (quint32 y = 0; y < samples[std::size_t(x)] / 100; ++y) next.setPixel(x, int(y), kRed);
    image_ = next;
  }
  const QImage& image() const { return image_; }

 private:
  QImage image_;
  int height_ = BarPlot::kInitialHeight;
};

}  // namespace

class BarPlotTest : public QObject {
  Q_OBJECT

 private slots:
  void threeSamples() {
    BarPlot plot;
    QVERIFY(plot.Plot(std::vector<quint32>{99, 100, 250}));
    QCOMPARE(plot.size(), QSize(3, BarPlot::kInitialHeight));
    const QImage image = plot.Render();
    QCOMPARE(image.size(), QSize(3, 321));
    bool unbroken = false;
    QCOMPARE(RedRun(image, 0, &unbroken), 0);
    QVERIFY(unbroken);
    QCOMPARE(RedRun(image, 1, &unbroken), 1);
    QVERIFY(unbroken);
    QCOMPARE(RedRun(image, 2, &unbroken), 2);
    QVERIFY(unbroken);
    QCOMPARE(image.pixel(2, 1), qRgb(255, 0, 0));
  }

  void barLengths_data() {
    QTest::addColumn<quint32>("sample");
    QTest::addColumn<int>("rows");
    QTest::newRow("0") << 0u << 0;
    QTest::newRow("99") << 99u << 0;
    QTest::newRow("100") << 100u << 1;
    QTest::newRow("1234") << 1234u << 12;
    QTest::newRow("32099") << 32099u << 320;
    QTest::newRow("32100: exactly the first height") << 32100u << 321;
  }

  void barLengths() {
    QFETCH(quint32, sample);
    QFETCH(int, rows);
    BarPlot plot;
    QVERIFY(plot.Plot(std::vector<quint32>{sample}));
    QCOMPARE(plot.redRowsAt(0), rows);
    bool unbroken = false;
    QCOMPARE(RedRun(plot.Render(), 0, &unbroken), rows);
    QVERIFY(unbroken);
    QCOMPARE(plot.size().height(), BarPlot::kInitialHeight);
  }

  // The picture grows to hold the tallest bar whole, its last row included.
  void tallBarIsDrawnWhole() {
    BarPlot plot;
    QVERIFY(plot.Plot(std::vector<quint32>{50000, 32199, 100}));
    QCOMPARE(plot.size(), QSize(3, 500));
    const QImage image = plot.Render();
    QCOMPARE(image.pixel(0, 499), kRed);
    bool unbroken = false;
    QCOMPARE(RedRun(image, 0, &unbroken), 500);
    QCOMPARE(RedRun(image, 1, &unbroken), 321);
    QVERIFY(unbroken);

    // It never shrinks: a lower file keeps the height, and the tall bar.
    QVERIFY(plot.Plot(std::vector<quint32>{100}));
    QCOMPARE(plot.size(), QSize(1, 500));
    QCOMPARE(plot.redRowsAt(0), 500);
  }

  // The largest sample there is: the picture stops at the largest widget.
  void largestSampleIsClipped() {
    BarPlot plot;
    QVERIFY(plot.Plot(std::vector<quint32>{0xFFFFFFFFu, 150}));
    QCOMPARE(plot.size(), QSize(2, BarPlot::kMaxSide));
    QCOMPARE(plot.redRowsAt(0), BarPlot::kMaxSide);
    const QImage bottom = plot.Render(QRect(0, BarPlot::kMaxSide - 2, 2, 10));
    QCOMPARE(bottom.size(), QSize(2, 2));
    QCOMPARE(bottom.pixel(0, 1), kRed);
    QCOMPARE(bottom.pixel(1, 1), qRgb(255, 255, 255));
  }

  // A later file is drawn over the earlier picture, which is not cleared;
  // the picture takes the later file's width.
  void laterFilesDrawOver() {
    BarPlot plot;
    QVERIFY(plot.Plot(Block({500, 0, 700, 900})));
    QVERIFY(plot.Plot(Block({100, 300})));
    QCOMPARE(plot.size(), QSize(2, 321));
    QCOMPARE(plot.redRowsAt(0), 5);
    QCOMPARE(plot.redRowsAt(1), 3);

    // Columns cut off by the narrower file come back blank.
    QVERIFY(plot.Plot(std::vector<quint32>{0, 0, 0, 100}));
    QCOMPARE(plot.size(), QSize(4, 321));
    QCOMPARE(plot.redRowsAt(0), 5);
    QCOMPARE(plot.redRowsAt(2), 0);
    QCOMPARE(plot.redRowsAt(3), 1);
  }

  void fileOfNoWholeSample() {
    BarPlot plot;
    QVERIFY(plot.Plot(std::vector<quint32>{}));
    QVERIFY(plot.plotted());
    QCOMPARE(plot.size(), QSize(0, 321));
    QVERIFY(plot.Render().isNull());
    QVERIFY(plot.Plot(Block({200})));
    QCOMPARE(plot.redRowsAt(0), 2);
  }

  void partOfThePicture() {
    BarPlot plot;
    std::vector<quint32> samples;
    for (quint32 i = 0; i < 300; ++i) samples.push_back(i * 137 % 40000);
    QVERIFY(plot.Plot(samples));
    const QImage whole = plot.Render();
    for (QRect area : {QRect(0, 0, 10, 10), QRect(17, 33, 101, 77), QRect(250, 350, 100, 100),
                       QRect(-5, -5, 20, 20)}) {
      const QRect inside = area & whole.rect();
      QCOMPARE(plot.Render(area), whole.copy(inside));
    }
    QVERIFY(plot.Render(QRect(400, 0, 10, 10)).isNull());
  }

  // Sequences of random files, through both ways of plotting, against the
  // picture drawn pixel by pixel.
  void randomFilesAgainstPixels() {
    std::mt19937 random(5);
    for (int round = 0; round < 40; ++round) {
      BarPlot byBlock, bySpan;
      PixelModel model;
      const int files = 1 + int(random() % 4);
      for (int f = 0; f < files; ++f) {
        std::vector<quint32> samples(random() % 70);
        for (quint32& v : samples) v = random() % 4 == 0 ? random() % 100 : random() % 45000;
        QVERIFY(byBlock.Plot(Block(samples)));
        QVERIFY(bySpan.Plot(samples));
        model.Plot(samples);
      }
      QCOMPARE(byBlock.Render(), model.image());
      QCOMPARE(bySpan.Render(), model.image());
    }
  }
};

QTEST_GUILESS_MAIN(BarPlotTest)
#include "bar_plot_test.moc"
