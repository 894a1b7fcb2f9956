// The latency plot: for every opened run record the percentile distribution
// of each pass, x the percentile on a log scale of 1/(1-p) from 50 % to
// 99.999 %, y the request time in microseconds on a log scale. One colour per
// record (the fit view's colours), one dash per pass, a legend of both.
#pragma once

#include "record_file.h"

#include <QFont>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <vector>

class QPainter;

namespace pelora {

class LatencyPlot {
 public:
  static constexpr double kLowestPercent = 50;
  static constexpr double kHighestPercent = 99.999;

  // x of a percentile: log10(1 / (1 - p)).
  static double XOf(double percent);
  static double PercentOf(double x);

  // Adds a record's passes in the next colour; a record without any adds
  // nothing and gives false.
  bool Add(const QString& label, const std::vector<PassLatency>& passes);
  void Clear();

  int records() const { return int(labels_.size()); }
  const QString& LabelOf(int record) const { return labels_[std::size_t(record)]; }
  // The passes' names in the order of their dashes.
  const std::vector<QString>& passNames() const { return passNames_; }

  struct Curve {
    int record = 0;
    int dash = 0;  // index into passNames()
    latency::Histogram histogram;
  };
  const std::vector<Curve>& curves() const { return curves_; }

  void setFont(const QFont& font) { font_ = font; }

  struct Layout {
    QRect plot;        // the data area
    double lowUs = 1;  // the y axis: whole decades
    double highUs = 10;
    std::vector<QRect> legend;  // records, then passes
  };
  Layout LayoutFor(QSize size) const;
  void Render(QPainter& painter, QSize size) const;

  // Pixel of (percent, microseconds) in a layout.
  static QPointF PixelOf(const Layout& layout, double percent, double us);
  // The curve nearest to `at` in the column under it, and its percentile and
  // time there; empty outside the data area or without curves.
  QString ReadoutAt(QPoint at, QSize size) const;

 private:
  std::vector<QString> labels_;
  std::vector<QString> passNames_;
  std::vector<Curve> curves_;
  QFont font_;
};

}  // namespace pelora
