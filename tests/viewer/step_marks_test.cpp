// The fit view's marks of unreadable steps (a sample of 0) and of slow steps
// (under a quarter of the median rate): which steps they are, where they are
// drawn, in colours no series uses, and the count for the status line.
#include "fit_plot.h"
#include "results_file.h"
#include "step_marks.h"

#include <QTest>

#include <memory>
#include <vector>

using pelora::FitPlot;
using pelora::StepMarks;

namespace {

std::shared_ptr<const pelora::SampleBlock> Block(const std::vector<quint32>& samples) {
  auto words = std::make_unique<quint32[]>(samples.size() + 1);
  std::copy(samples.begin(), samples.end(), words.get());
  return std::make_shared<const pelora::SampleBlock>(std::move(words), samples.size(),
                                                     quint32(4 * samples.size()));
}

const QSize kWindow(542, 360);

bool HasColour(const QImage& image, QRgb colour) {
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) == colour) return true;
    }
  }
  return false;
}

}  // namespace

class StepMarksTest : public QObject {
  Q_OBJECT

 private slots:
  void stepsFound_data() {
    QTest::addColumn<std::vector<quint32>>("samples");
    QTest::addColumn<std::vector<std::size_t>>("unreadable");
    QTest::addColumn<std::vector<std::size_t>>("slow");
    // Median of the read steps 100: under 25 is slow, 25 and more is not.
    QTest::newRow("mixed") << std::vector<quint32>{100, 100, 0, 20, 100, 24, 25, 0}
                           << std::vector<std::size_t>{2, 7} << std::vector<std::size_t>{3, 5};
    QTest::newRow("healthy") << std::vector<quint32>{5, 6, 7, 8} << std::vector<std::size_t>{}
                             << std::vector<std::size_t>{};
    QTest::newRow("nothing read") << std::vector<quint32>{0, 0, 0}
                                  << std::vector<std::size_t>{0, 1, 2}
                                  << std::vector<std::size_t>{};
    QTest::newRow("no samples") << std::vector<quint32>{} << std::vector<std::size_t>{}
                                << std::vector<std::size_t>{};
  }
  void stepsFound() {
    QFETCH(std::vector<quint32>, samples);
    QFETCH(std::vector<std::size_t>, unreadable);
    QFETCH(std::vector<std::size_t>, slow);
    const StepMarks marks = pelora::FindStepMarks(samples);
    QCOMPARE(marks.steps, samples.size());
    QCOMPARE(marks.unreadable, unreadable);
    QCOMPARE(marks.slow, slow);
  }

  // Each mark stands in its step's column at the bottom of the data area;
  // a healthy file has none, and none of the series' colours is a mark's.
  void drawnInTheStepsColumn() {
    std::vector<quint32> samples(100, 400000);
    samples[10] = 0;
    samples[50] = 50000;
    FitPlot plot;
    QVERIFY(plot.Add(QStringLiteral("failing.rst"), Block(samples)));
    const QImage image = plot.Render(kWindow);
    const QRect area = plot.LayoutFor(kWindow).plot;
    const int unreadableX = area.left() + 10 * area.width() / 100;
    const int slowX = area.left() + 50 * area.width() / 100;
    QCOMPARE(image.pixel(unreadableX, area.bottom()), pelora::kUnreadableMark);
    QCOMPARE(image.pixel(unreadableX, area.bottom() - pelora::kUnreadableMarkRows + 1),
             pelora::kUnreadableMark);
    QVERIFY(image.pixel(unreadableX, area.bottom() - pelora::kUnreadableMarkRows) !=
            pelora::kUnreadableMark);
    QCOMPARE(image.pixel(slowX, area.bottom()), pelora::kSlowMark);
    QVERIFY(image.pixel(slowX, area.bottom() - pelora::kSlowMarkRows) != pelora::kSlowMark);
    QCOMPARE(pelora::StepMarksText(plot.Marks()),
             QStringLiteral("1 unreadable steps, 1 slow steps"));

    FitPlot healthy;
    QVERIFY(healthy.Add(QStringLiteral("healthy.rst"), Block(std::vector<quint32>(100, 400000))));
    const QImage clean = healthy.Render(kWindow);
    QVERIFY(!HasColour(clean, pelora::kUnreadableMark));
    QVERIFY(!HasColour(clean, pelora::kSlowMark));
    QCOMPARE(pelora::StepMarksText(healthy.Marks()), QString());
    for (int i = 0; i < 8; ++i) {
      QVERIFY(FitPlot::ColourOf(i).rgb() != pelora::kUnreadableMark);
      QVERIFY(FitPlot::ColourOf(i).rgb() != pelora::kSlowMark);
    }
  }

  // The counts add up over the files opened.
  void countsOfAllSeries() {
    FitPlot plot;
    QVERIFY(plot.Add(QStringLiteral("a.rst"), Block({0, 100, 100, 100})));
    QVERIFY(plot.Add(QStringLiteral("b.rst"), Block({0, 0, 100, 10, 100})));
    QCOMPARE(pelora::StepMarksText(plot.Marks()),
             QStringLiteral("3 unreadable steps, 1 slow steps"));
  }
};

QTEST_MAIN(StepMarksTest)
#include "step_marks_test.moc"
