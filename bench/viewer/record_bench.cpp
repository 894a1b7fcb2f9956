// Opens a run record of a million-step scan in Pelora (read, parse, the scan
// into the fit view and drawn, the latency view's curves drawn) and sets the
// time against just reading the file and parsing its JSON with Qt.
//
//   record_bench [steps] [repeats]
//
// QT_QPA_PLATFORM=offscreen needs no display. Each figure is the best and
// the median of the repeats; the ratio is of the best times (goal: at most 3).
#include "latency/histogram.h"
#include "latencyview.h"
#include "record_file.h"
#include "sdimain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

// A record in kelvarin's layout: one scan sample a line, and the latency of
// five passes.
QByteArray MakeRecord(std::size_t steps) {
  std::mt19937_64 random(20261217);
  std::uniform_int_distribution<quint32> rate(100000, 300000);
  std::lognormal_distribution<double> time(std::log(150000.0), 0.6);
  std::string text =
      "{\n  \"format\": 1,\n  \"program\": \"kelvarin\",\n  \"start\": "
      "\"2026-12-17T16:00:05.123Z\",\n  \"device\": {\"path\":\"/dev/sdb\"},\n  \"latency\": "
      "{\"bins_unit\":\"ns\",\"passes\":[";
  const char* passes[] = {"read 1", "read 2", "read 3", "read 4", "cache"};
  for (int p = 0; p < 5; ++p) {
    latency::Histogram h;
    for (int i = 0; i < 100000; ++i) h.Add(static_cast<std::uint64_t>(time(random)) * (p + 1));
    text += std::string(p == 0 ? "" : ",") + "{\"level\":\"hardware\",\"pass\":\"" + passes[p] +
            "\",\"count\":" + std::to_string(h.Count()) + ",\"bins_ns\":[";
    bool first = true;
    for (const auto& bin : h.Bins()) {
      text += std::string(first ? "" : ",") + "[" + std::to_string(bin.lower) + "," +
              std::to_string(bin.count) + "]";
      first = false;
    }
    text += "]}";
  }
  text +=
      "],\"scan\":null},\n  \"scan\": {\"step_bytes\":1048576,\"steps\":" + std::to_string(steps) +
      ", \"samples\": [";
  char line[128];
  for (std::size_t i = 0; i < steps; ++i) {
    std::snprintf(line, sizeof line, "%s\n    {\"step\": %zu, \"offset\": %llu, \"rate\": %u}",
                  i == 0 ? "" : ",", i, static_cast<unsigned long long>(i) << 20, rate(random));
    text += line;
  }
  text += "\n  ]}\n}\n";
  return QByteArray::fromStdString(text);
}

struct Times {
  double best = 0;
  double median = 0;
};

Times Measure(int repeats, const std::function<void()>& work) {
  std::vector<double> ms;
  for (int i = 0; i < repeats; ++i) {
    QElapsedTimer timer;
    timer.start();
    work();
    ms.push_back(double(timer.nsecsElapsed()) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  return {ms.front(), ms[ms.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const std::size_t steps = argc > 1 ? std::stoull(argv[1]) : 1000000;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("run.json"));
  const QByteArray bytes = MakeRecord(steps);
  {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return 1;
  }

  const Times parse = Measure(repeats, [&] {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) std::abort();
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    if (!document.isObject()) std::abort();
  });
  const QSize size(900, 600);
  const Times open = Measure(repeats, [&] {
    TPeloraForm form;
    form.resize(size);
    form.SetView(TPeloraForm::View::Fit);
    form.OpenFile(path);
    if (form.FitView1->plot().count() != 1 || form.LatencyView1->plot().records() != 1) {
      std::abort();
    }
    QImage fit(form.FitView1->size(), QImage::Format_RGB32);
    QPainter fitPainter(&fit);
    form.FitView1->plot().Render(fitPainter, fit.size());
    QImage curves(form.FitView1->size(), QImage::Format_RGB32);
    QPainter curvesPainter(&curves);
    form.LatencyView1->plot().Render(curvesPainter, curves.size());
  });
  std::printf("record of %zu steps, %.1f MB, %d repeats (best / median, ms)\n", steps,
              double(bytes.size()) / 1e6, repeats);
  std::printf("  read and parse its JSON (QJsonDocument)   %9.1f %9.1f\n", parse.best,
              parse.median);
  std::printf("  open in Pelora, fit and latency drawn     %9.1f %9.1f\n", open.best, open.median);
  std::printf("  open / read and parse                     %9.2f  (goal <= 3)\n",
              open.best / parse.best);
  return 0;
}
