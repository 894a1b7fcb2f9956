// Run records in Pelora: reading them (scan and latency, every refusal), the
// latency plot's scales and readout, and the window opening records beside
// results files.
#include "latency/histogram.h"
#include "fit_plot.h"
#include "latency_plot.h"
#include "latencyview.h"
#include "record_file.h"
#include "sdimain.h"
#include "test_files.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPainter>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <random>
#include <variant>

namespace {

latency::Histogram Spread(double medianNs, std::uint32_t seed, int count = 20000) {
  std::mt19937_64 engine(seed);
  std::lognormal_distribution<double> spread(std::log(medianNs), 0.8);
  latency::Histogram h;
  for (int i = 0; i < count; ++i) h.Add(std::uint64_t(spread(engine)) + 1);
  return h;
}

QJsonObject Figures(const latency::Histogram& h) {
  QJsonArray bins;
  for (const auto& bin : h.Bins()) bins.append(QJsonArray{double(bin.lower), double(bin.count)});
  return QJsonObject{{"count", double(h.Count())}, {"bins_ns", bins}};
}

QJsonObject Pass(const char* level, const char* pass, const latency::Histogram& h) {
  QJsonObject figures = Figures(h);
  figures.insert("level", QString::fromLatin1(level));
  figures.insert("pass", QString::fromLatin1(pass));
  return figures;
}

// A record as kelvarin writes it, with only the parts the viewer reads.
QJsonObject Record(const std::vector<quint32>& samples, const QJsonArray& passes,
                   const QJsonValue& scanLatency = QJsonValue::Null) {
  QJsonArray sampleArray;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    sampleArray.append(QJsonObject{{"step", double(i)}, {"rate", double(samples[i])}});
  }
  return QJsonObject{
      {"format", 1},
      {"program", "kelvarin"},
      {"start", "2026-12-17T16:00:05.123Z"},
      {"device", QJsonObject{{"path", "/dev/sdb"}}},
      {"identity", QJsonObject{{"vendor", "ACME"}, {"product", "Disk 9000"}}},
      {"scan", samples.empty() ? QJsonValue(QJsonValue::Null)
                               : QJsonValue(QJsonObject{{"samples", sampleArray}})},
      {"latency", QJsonObject{{"passes", passes}, {"scan", scanLatency}}},
  };
}

QByteArray Bytes(const QJsonObject& object) { return QJsonDocument(object).toJson(); }

// Why a record was refused; empty when it was read.
QString Why(const pelora::RecordResult& result) {
  const auto* why = std::get_if<QString>(&result);
  return why ? *why : QString();
}

}  // namespace

class LatencyViewTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;

  QString Write(const QString& name, const QByteArray& bytes) {
    const QString path = dir_.filePath(name);
    if (!testfiles::WriteFile(path, bytes)) qFatal("cannot write %s", qPrintable(path));
    return path;
  }

 private slots:
  void readsScanAndLatency() {
    // Two full passes with different medians, plus a scan histogram of only 50 samples, so a
    // sparse histogram also gets checked on its way back.
    const latency::Histogram read1 = Spread(100000, 1), cache = Spread(8000, 2);
    const latency::Histogram steps = Spread(2000000, 3, 50);
    // The scan samples include 0 and the largest 32-bit value, so both ends of the rate range must
    // come back unchanged.
    const auto result = pelora::ParseRunRecord(Bytes(Record(
        {500, 0, 4294967295u},
        {Pass("hardware", "read 1", read1), Pass("hardware", "cache", cache)}, Figures(steps))));
    QVERIFY2(std::holds_alternative<pelora::RunRecord>(result), qPrintable(Why(result)));
    const auto& record = std::get<pelora::RunRecord>(result);
    // The label is built from vendor, product, the device's base name in parentheses, and the
    // start time cut to whole seconds with its fraction and zone dropped.
    QCOMPARE(record.label, QStringLiteral("ACME Disk 9000 (sdb) 2026-12-17 16:00:05"));
    QVERIFY(record.scan);
    QCOMPARE(std::vector<quint32>(record.scan->samples().begin(), record.scan->samples().end()),
             (std::vector<quint32>{500, 0, 4294967295u}));
    // The scan's latency is listed after the passes and is named plainly "scan".
    QCOMPARE(int(record.latency.size()), 3);
    QCOMPARE(record.latency[0].Name(), QStringLiteral("hardware read 1"));
    QCOMPARE(record.latency[1].Name(), QStringLiteral("hardware cache"));
    QCOMPARE(record.latency[2].Name(), QStringLiteral("scan"));
    const latency::Histogram* sources[] = {&read1, &cache, &steps};
    for (int i = 0; i < 3; ++i) {
      const latency::Histogram& back = record.latency[std::size_t(i)].histogram;
      QCOMPARE(back.Count(), sources[i]->Count());
      // A record carries only each bin's lower bound and count, so the rebuilt percentiles may
      // differ from the source's, here by at most 1%.
      for (double p : {50.0, 99.0, 99.9}) {
        QVERIFY(std::fabs(back.Percentile(p) - sources[i]->Percentile(p)) <=
                sources[i]->Percentile(p) * 0.01);
      }
    }
  }

  void recordsWithoutScanOrLatency() {
    // An empty sample list gives a null "scan". Removing "latency" and "identity" as well shows
    // all three are optional, and without identity the label has no vendor, product or
    // parentheses.
    QJsonObject bare = Record({}, {});
    bare.remove("latency");
    bare.remove("identity");
    const auto result = pelora::ParseRunRecord(Bytes(bare));
    QVERIFY(std::holds_alternative<pelora::RunRecord>(result));
    const auto& record = std::get<pelora::RunRecord>(result);
    QVERIFY(!record.scan);
    QVERIFY(record.latency.empty());
    QCOMPARE(record.label, QStringLiteral("sdb 2026-12-17 16:00:05"));
  }

  void refusals_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("why");
    const QJsonArray none;
    // Builds a record whose scan holds one sample carrying only the given rate.
    auto withRate = [&](const QJsonValue& rate) {
      QJsonObject r = Record({1}, none);
      r["scan"] = QJsonObject{{"samples", QJsonArray{QJsonObject{{"rate", rate}}}}};
      return Bytes(r);
    };
    // Builds a record with one pass whose "bins_ns" is the given value.
    auto withBins = [&](const QJsonValue& bins) {
      QJsonObject pass{{"level", "hardware"}, {"pass", "read 1"}, {"bins_ns", bins}};
      return Bytes(Record({1}, QJsonArray{pass}));
    };
    // Each expected text only has to appear somewhere in the reason, since refusals() checks with
    // contains().
    QTest::newRow("not JSON") << QByteArray("{\"program\": ") << QStringLiteral("not JSON");
    QTest::newRow("an array") << QByteArray("[1, 2]") << QStringLiteral("not a run record");
    QTest::newRow("another program")
        << QByteArray("{\"program\": \"fio\"}") << QStringLiteral("not a run record of kelvarin");
    // These four rows each break one condition on a rate: it must be a JSON number, whole, not
    // negative, and fit in 32 bits.
    QTest::newRow("negative rate") << withRate(-1) << QStringLiteral("the rate of scan sample 0");
    QTest::newRow("fractional rate")
        << withRate(1.5) << QStringLiteral("the rate of scan sample 0");
    QTest::newRow("rate past 32 bits")
        << withRate(4294967296.0) << QStringLiteral("the rate of scan sample 0");
    QTest::newRow("rate as text") << withRate("7") << QStringLiteral("the rate of scan sample 0");
    QTest::newRow("no bins") << withBins(QJsonValue::Null) << QStringLiteral("has no bins");
    QTest::newRow("bin not a pair")
        << withBins(QJsonArray{QJsonArray{128}}) << QStringLiteral("is not a pair");
    // Unlike 128 in the neighbouring rows, 129 is refused as a bin's lower bound, and the reason
    // names both the value and the pass it is in.
    QTest::newRow("bin inside another")
        << withBins(QJsonArray{QJsonArray{129, 4}}) << QStringLiteral("129 of hardware read 1");
    QTest::newRow("negative count")
        << withBins(QJsonArray{QJsonArray{128, -4}}) << QStringLiteral("a bin's count");
    // A pass with bins but neither a "level" nor a "pass" key.
    QJsonObject noName = Record({1}, QJsonArray{QJsonObject{{"bins_ns", QJsonArray{}}}});
    QTest::newRow("pass without name") << Bytes(noName) << QStringLiteral("no level or name");
  }

  void refusals() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, why);
    const auto result = pelora::ParseRunRecord(bytes);
    QVERIFY(std::holds_alternative<QString>(result));
    QVERIFY2(Why(result).contains(why), qPrintable(Why(result)));
  }

  void plotScales() {
    using pelora::LatencyPlot;
    // These three points fit x = -log10(1 - p/100). For example, p = 99.9 leaves 0.1% above it,
    // and -log10(0.001) = 3.
    QCOMPARE(LatencyPlot::XOf(90), 1.0);
    QVERIFY(std::fabs(LatencyPlot::XOf(99.999) - 5) < 1e-9);
    QVERIFY(std::fabs(LatencyPlot::PercentOf(3) - 99.9) < 1e-9);
    LatencyPlot plot;
    // Add refuses a record with no passes and returns false.
    QVERIFY(!plot.Add("empty", {}));
    pelora::PassLatency pass{"hardware", "read 1", Spread(150000, 4)};
    QVERIFY(plot.Add("one", {pass}));
    // With a median near 150 µs, the low end rounds down to the decade at 100 µs.
    const auto layout = plot.LayoutFor(QSize(800, 500));
    // From about 150 us at p50 upwards: the axis spans whole decades.
    QCOMPARE(layout.lowUs, 100.0);
    QVERIFY(layout.highUs >= 1000);
    // The x axis runs from p50 at the plot's left edge to p99.999 at its right edge. The low end
    // of the latency axis lies on the bottom edge.
    QCOMPARE(LatencyPlot::PixelOf(layout, 50, 100).x(), double(layout.plot.left()));
    QCOMPARE(LatencyPlot::PixelOf(layout, 99.999, 100).x(),
             double(layout.plot.left() + layout.plot.width()));
    QCOMPARE(LatencyPlot::PixelOf(layout, 50, layout.lowUs).y(), double(layout.plot.bottom()));
  }

  // Two records in two colours, the readout names the curve under the mouse.
  void plotCurvesAndReadout() {
    pelora::LatencyPlot plot;
    const latency::Histogram fast = Spread(20000, 5), slow = Spread(2000000, 6);
    QVERIFY(plot.Add("fast", {{"hardware", "read 1", fast}, {"hardware", "read 2", fast}}));
    QVERIFY(plot.Add("slow", {{"hardware", "read 1", slow}}));
    QCOMPARE(plot.records(), 2);
    // The names "read 1" and "read 2" give two pass names, each drawn with its own dash in every
    // record. Together the records hold 2 + 1 = 3 curves.
    QCOMPARE(int(plot.passNames().size()), 2);  // one dash per pass name, shared
    QCOMPARE(int(plot.curves().size()), 3);
    const QSize size(900, 600);
    // Rendering into an image lets the test count drawn pixels without showing a window.
    QImage image(size, QImage::Format_RGB32);
    {
      QPainter painter(&image);
      plot.Render(painter, size);
    }
    const auto layout = plot.LayoutFor(size);
    // Each record's colour comes from FitPlot::ColourOf by record index. Every 7th column of the
    // plot area is sampled, and more than 10 matching pixels counts as drawn.
    for (int record = 0; record < 2; ++record) {
      const QRgb colour = pelora::FitPlot::ColourOf(record).rgb();
      int seen = 0;
      for (int y = layout.plot.top(); y <= layout.plot.bottom(); ++y) {
        for (int x = layout.plot.left(); x < layout.plot.right(); x += 7) {
          seen += image.pixel(x, y) == colour;
        }
      }
      QVERIFY2(seen > 10, "a record's curves are not drawn");
    }
    // Percentile() gives nanoseconds, and dividing by 1000 gives the microseconds PixelOf takes.
    // The slow record's p99 lies in the milliseconds, so the readout ends in " ms".
    const QPointF onSlow = pelora::LatencyPlot::PixelOf(layout, 99, slow.Percentile(99) / 1000);
    const QString readout = plot.ReadoutAt(onSlow.toPoint(), size);
    QVERIFY2(readout.startsWith(QStringLiteral("slow, hardware read 1: p99")), qPrintable(readout));
    QVERIFY2(readout.endsWith(QStringLiteral(" ms")), qPrintable(readout));
    // A point near the widget's corner lies on no curve, so the readout is empty.
    QCOMPARE(plot.ReadoutAt(QPoint(1, 1), size), QString());
  }

  void windowOpensRecords() {
    const latency::Histogram a = Spread(100000, 7), b = Spread(300000, 8);
    const QString first =
        Write("first.json", Bytes(Record({1000, 2000, 3000}, {Pass("hardware", "read 1", a)})));
    QJsonObject second = Record({500, 600}, {Pass("hardware", "read 1", b)});
    // A different start time gives the second record its own label.
    second["start"] = "2026-12-17T17:00:00.000Z";
    const QString secondPath = Write("second.json", Bytes(second));
    // This record keeps its scan but has no latency section at all.
    QJsonObject old = Record({700}, {});
    old.remove("latency");
    old["start"] = "2026-12-17T18:00:00.000Z";
    const QString oldPath = Write("old.json", Bytes(old));

    TPeloraForm form;
    form.show();
    QVERIFY(form.OpenFile(first));
    QVERIFY(form.OpenFile(secondPath));
    // Scans of both records go to the fit view and their latency to the latency view.
    QCOMPARE(form.FitView1->plot().count(), 2);
    QCOMPARE(form.FitView1->plot().NameOf(0),
             QStringLiteral("ACME Disk 9000 (sdb) 2026-12-17 16:00:05"));
    QCOMPARE(form.FitView1->plot().NameOf(1),
             QStringLiteral("ACME Disk 9000 (sdb) 2026-12-17 17:00:00"));
    // The label shows only the name of the file opened last, without its directory.
    QCOMPARE(form.FileNameLabel->text(), QStringLiteral("second.json"));
    QCOMPARE(form.LatencyView1->plot().records(), 2);

    // A record without latency says so; its scan is still plotted.
    QVERIFY(form.OpenFile(oldPath));
    QVERIFY(form.StatusBar1->currentMessage().contains(QStringLiteral("holds no latency data")));
    // The scan-only record adds a third fit curve but leaves the latency view at two records.
    QCOMPARE(form.FitView1->plot().count(), 3);
    QCOMPARE(form.LatencyView1->plot().records(), 2);
    // A broken record is named, and the program goes on.
    // (OpenFile's false is what ends the program for a file on its command line.)
    QVERIFY(!form.OpenFile(Write("broken.json", "{\"program\": \"kelvarin\", \"scan\": 7}")));
    QVERIFY(form.isVisible());
    QVERIFY(
        form.StatusBar1->currentMessage().contains(QStringLiteral("the scan is not an object")));

    // Triggering the menu action switches the page and checks the action.
    form.LatencyItem->trigger();
    QCOMPARE(form.view(), TPeloraForm::View::Latency);
    QVERIFY(form.LatencyItem->isChecked());
    QCOMPARE(form.PlotPages->currentWidget(), static_cast<QWidget*>(form.LatencyView1));
    // The layout is taken at the widget's own size, so PixelOf lands where the widget actually
    // draws.
    const auto layout = form.LatencyView1->plot().LayoutFor(form.LatencyView1->size());
    // Point at the second record's p90, b's value converted to microseconds.
    const QPoint over = pelora::LatencyPlot::PixelOf(layout, 90, b.Percentile(90) / 1000).toPoint();
    QTest::mouseMove(form.LatencyView1, over);
    // QTRY_COMPARE keeps processing events until the mouse move has reached the status text.
    QTRY_COMPARE(form.StatusText->text(),
                 form.LatencyView1->plot().ReadoutAt(over, form.LatencyView1->size()));
    // The readout starts with the record's label, and for the second record that label ends in its
    // start time.
    QVERIFY(form.StatusText->text().contains(QStringLiteral("17:00:00, hardware read 1: p")));

    // Closing all files empties both views.
    form.CloseAllItem->trigger();
    QCOMPARE(form.LatencyView1->plot().records(), 0);
    QCOMPARE(form.FitView1->plot().count(), 0);
  }
};

// QTEST_MAIN creates a full application object, which the window and widgets need.
QTEST_MAIN(LatencyViewTest)
#include "latency_view_test.moc"
