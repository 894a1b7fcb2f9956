/*
 * Draws percentile curves of latency histograms. Add stores one label per record and one Curve per
 * pass, and passes with the same name share a dash index across records. LayoutFor derives the
 * legend boxes, the data rectangle and whole-decade time bounds from a size and the font. Render
 * and ReadoutAt both recompute the layout for the size they are given, so a readout measures
 * against the pixels that were drawn. PixelOf maps percentiles through XOf and times through log10
 * onto the data rectangle.
 */
#include "latency_plot.h"

#include "fit_plot.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelora {

namespace {

constexpr int kPad = 6;
constexpr QRgb kGrid = 0xFFE4E4E4u;
constexpr QRgb kAxis = 0xFF000000u;
constexpr QRgb kQuiet = 0xFF808080u;
// Points of a curve across the plot.
constexpr int kPoints = 200;
// The readout takes a curve within this many pixels of the pointer.
constexpr double kReach = 24;

// Dash patterns (in pen widths) of the passes, in order; the first is solid.
const std::vector<std::vector<qreal>>& Dashes() {
  static const std::vector<std::vector<qreal>> kDashes = {
      {}, {6, 3}, {1, 3}, {6, 3, 1, 3}, {6, 3, 1, 3, 1, 3}, {12, 4}, {3, 3}, {12, 3, 3, 3}, {2, 6},
  };
  return kDashes;
}

QPen PenOf(const QColor& colour, int dash) {
  QPen pen(colour, 2);
  // Dash indexes wrap around the nine patterns, so a tenth pass name is drawn solid like the
  // first.
  const auto& pattern = Dashes()[std::size_t(dash) % Dashes().size()];
  if (!pattern.empty()) pen.setDashPattern(QList<qreal>(pattern.begin(), pattern.end()));
  return pen;
}

// More decimals are used near the top so neighbouring nines stay distinct, then trailing zeros and
// a bare point are stripped: 50 becomes "50.0", then "50%"; 99.99 becomes "99.990", then "99.99%".
QString PercentText(double percent) {
  return QString::number(percent, 'f',
                         percent >= 99.99  ? 3
                         : percent >= 99.9 ? 2
                                           : 1)
             .remove(QRegularExpression(QStringLiteral("\\.?0+$"))) +
         QLatin1Char('%');
}

// The unit changes at each thousand and four significant digits are kept: 1500 gives "1.5 ms", 2e6
// gives "2 s".
QString TimeText(double us) {
  if (us >= 1e6) return QString::number(us / 1e6, 'g', 4) + QStringLiteral(" s");
  if (us >= 1e3) return QString::number(us / 1e3, 'g', 4) + QStringLiteral(" ms");
  return QString::number(us, 'g', 4) + QStringLiteral(" us");
}

double Us(const latency::Histogram& h, double percent) {
  // Dividing by 1000 gives microseconds, never below 0.001, so the log10 taken later stays finite
  // for a percentile of zero.
  return std::max(h.Percentile(percent) / 1000.0, 1e-3);
}

}  // namespace

// 50 % maps to about 0.301, 99 % to 2 and 99.999 % to 5, so each added nine moves one unit to the
// right.
double LatencyPlot::XOf(double percent) { return std::log10(1.0 / (1.0 - percent / 100.0)); }

// This is the inverse of XOf: PercentOf(2) is 99.
double LatencyPlot::PercentOf(double x) { return 100.0 * (1.0 - std::pow(10.0, -x)); }

bool LatencyPlot::Add(const QString& label, const std::vector<PassLatency>& passes) {
  if (passes.empty()) return false;
  // The record index is taken before the label is pushed, so it is the new label's position and
  // the colour index used by Render.
  const int record = records();
  labels_.push_back(label);
  for (const PassLatency& pass : passes) {
    const QString name = pass.Name();
    // Passes are matched by name, so the same pass in two records shares a dash. A new name is
    // appended and takes the next dash.
    auto found = std::find(passNames_.begin(), passNames_.end(), name);
    if (found == passNames_.end()) found = passNames_.insert(passNames_.end(), name);
    curves_.push_back({record, int(found - passNames_.begin()), pass.histogram});
  }
  return true;
}

void LatencyPlot::Clear() {
  labels_.clear();
  passNames_.clear();
  curves_.clear();
}

LatencyPlot::Layout LatencyPlot::LayoutFor(QSize size) const {
  const QFontMetrics metrics(font_);
  const int line = metrics.height();
  Layout layout;
  // The legend in rows across the top: the records, then the passes.
  int x = kPad, y = kPad;
  // Each entry is a sample of the given width, a 4-pixel gap and the text. It wraps to a new row
  // when it would cross the right edge, unless it is first in its row, so an over-wide entry still
  // gets a row of its own.
  auto place = [&](const QString& text, int sample) {
    const int width = sample + 4 + metrics.horizontalAdvance(text);
    if (x > kPad && x + width > size.width() - kPad) {
      x = kPad;
      y += line + 2;
    }
    layout.legend.emplace_back(x, y, width, line);
    x += width + 3 * kPad;
  };
  for (const QString& label : labels_) place(label, line);
  for (const QString& name : passNames_) place(name, 3 * line);
  // The data area starts below the last legend row, or at the pad without a legend, plus half a
  // line so the top time label, which is centred on its grid line, is not cut.
  const int top = (layout.legend.empty() ? kPad : y + line) + kPad + line / 2;
  // The left margin reserves room for time labels as wide as "100 ms".
  const int left = kPad + metrics.horizontalAdvance(QStringLiteral("100 ms")) + kPad;
  // The bottom leaves a line plus 4 pixels for the percentile labels, which are drawn at
  // plot.bottom() + 4.
  const int bottom = size.height() - kPad - line - 4;
  layout.plot = QRect(QPoint(left, top), QPoint(size.width() - 2 * kPad, bottom));

  double low = std::numeric_limits<double>::max(), high = 0;
  for (const Curve& curve : curves_) {
    low = std::min(low, Us(curve.histogram, kLowestPercent));
    high = std::max(high, Us(curve.histogram, kHighestPercent));
  }
  // Bounds are rounded out to whole decades: curves spanning 3 us to 450 us give an axis from 1 us
  // to 1000 us. Without curves, high stays 0 and Layout's default 1 to 10 is kept.
  if (high > 0) {
    layout.lowUs = std::pow(10.0, std::floor(std::log10(low)));
    layout.highUs = std::pow(10.0, std::ceil(std::log10(high)));
    // When every value lies on one decade, for example all exactly 100, low and high are both 100
    // and PixelOf would divide by a zero span, so the axis becomes 100 to 1000.
    if (layout.highUs <= layout.lowUs) layout.highUs = layout.lowUs * 10;
  }
  return layout;
}

// fx and fy are fractions from 0 to 1 along each axis. y is subtracted from the bottom because
// pixel rows grow downward, and times are floored at 0.001 as in Us.
QPointF LatencyPlot::PixelOf(const Layout& layout, double percent, double us) {
  const QRect& plot = layout.plot;
  const double x0 = XOf(kLowestPercent), x1 = XOf(kHighestPercent);
  const double fx = (XOf(percent) - x0) / (x1 - x0);
  const double y0 = std::log10(layout.lowUs), y1 = std::log10(layout.highUs);
  const double fy = (std::log10(std::max(us, 1e-3)) - y0) / (y1 - y0);
  return {plot.left() + fx * plot.width(), plot.bottom() - fy * plot.height()};
}

void LatencyPlot::Render(QPainter& painter, QSize size) const {
  painter.fillRect(QRect(QPoint(0, 0), size), Qt::white);
  painter.setFont(font_);
  const Layout layout = LayoutFor(size);
  const QFontMetrics metrics(font_);
  const int line = metrics.height();
  const QRect& plot = layout.plot;

  // The legend.
  std::size_t entry = 0;
  // Legend boxes are indexed records first, then passes, the order in which LayoutFor placed them,
  // and entry runs on across both loops.
  for (int r = 0; r < records(); ++r, ++entry) {
    const QRect box = layout.legend[entry];
    painter.fillRect(box.left(), box.top() + 2, line - 4, line - 4, FitPlot::ColourOf(r));
    painter.setPen(QColor::fromRgb(kAxis));
    painter.drawText(box.adjusted(line + 4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                     labels_[std::size_t(r)]);
  }
  for (std::size_t d = 0; d < passNames_.size(); ++d, ++entry) {
    const QRect box = layout.legend[entry];
    painter.setPen(PenOf(QColor::fromRgb(kAxis), int(d)));
    painter.drawLine(box.left(), box.center().y(), box.left() + 3 * line, box.center().y());
    painter.setPen(QColor::fromRgb(kAxis));
    painter.drawText(box.adjusted(3 * line + 4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter,
                     passNames_[d]);
  }
  // A data area under 2 pixels wide or high gets only the legend.
  if (plot.width() < 2 || plot.height() < 2) return;

  // Grid and axes: a line per decade of time, one per percentile "nine".
  painter.setPen(QColor::fromRgb(kGrid));
  // The 1.0001 factor absorbs rounding from repeated multiplication, so the top decade still gets
  // its line and label.
  for (double us = layout.lowUs; us <= layout.highUs * 1.0001; us *= 10) {
    const double y = PixelOf(layout, kLowestPercent, us).y();
    painter.setPen(QColor::fromRgb(kGrid));
    painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
    painter.setPen(QColor::fromRgb(kAxis));
    painter.drawText(QRectF(kPad, y - line / 2.0, plot.left() - 2 * kPad, line),
                     Qt::AlignRight | Qt::AlignVCenter, TimeText(us));
  }
  for (double percent : {50.0, 90.0, 99.0, 99.9, 99.99, 99.999}) {
    const double x = PixelOf(layout, percent, layout.lowUs).x();
    painter.setPen(QColor::fromRgb(kGrid));
    painter.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
    painter.setPen(QColor::fromRgb(kAxis));
    const QString text = PercentText(percent);
    const int width = metrics.horizontalAdvance(text);
    // Labels are clamped to the widget, so the 50 % and 99.999 % labels at the plot's edges are
    // not cut off.
    const double left = std::clamp(x - width / 2.0, 0.0, double(size.width() - width));
    painter.drawText(QRectF(left, plot.bottom() + 4, width, line), Qt::AlignCenter, text);
  }
  painter.setPen(QColor::fromRgb(kQuiet));
  painter.drawRect(plot);

  // The curves.
  painter.save();
  painter.setClipRect(plot.adjusted(0, -1, 1, 1));
  painter.setRenderHint(QPainter::Antialiasing);
  const double x0 = XOf(kLowestPercent), x1 = XOf(kHighestPercent);
  for (const Curve& curve : curves_) {
    QPainterPath path;
    for (int i = 0; i <= kPoints; ++i) {
      // Points are spaced evenly in x, not in percent, so the far tail gets as many points as the
      // median: 200 steps from x about 0.301 to x 5.
      const double percent = PercentOf(x0 + (x1 - x0) * i / kPoints);
      const QPointF point = PixelOf(layout, percent, Us(curve.histogram, percent));
      if (i == 0) {
        path.moveTo(point);
      } else {
        path.lineTo(point);
      }
    }
    painter.setPen(PenOf(FitPlot::ColourOf(curve.record), curve.dash));
    painter.drawPath(path);
  }
  painter.restore();
}

QString LatencyPlot::ReadoutAt(QPoint at, QSize size) const {
  if (curves_.empty()) return {};
  const Layout layout = LayoutFor(size);
  const QRect& plot = layout.plot;
  if (!plot.contains(at) || plot.width() < 2) return {};
  const double x0 = XOf(kLowestPercent), x1 = XOf(kHighestPercent);
  // The pointer's column is turned back into a percentile by inverting the x mapping of PixelOf.
  const double percent = PercentOf(x0 + (x1 - x0) * (at.x() - plot.left()) / plot.width());
  const Curve* nearest = nullptr;
  // Starting the best distance at kReach means a curve more than 24 pixels above or below the
  // pointer is never chosen. Because the test is <=, a later curve at an equal distance wins.
  double nearestDistance = kReach;
  double nearestUs = 0;
  for (const Curve& curve : curves_) {
    const double us = Us(curve.histogram, percent);
    const double distance = std::fabs(PixelOf(layout, percent, us).y() - at.y());
    if (distance <= nearestDistance) {
      nearest = &curve;
      nearestDistance = distance;
      nearestUs = us;
    }
  }
  // chopped(1) drops the '%', so 99.9 reads "p99.9".
  const QString where = QStringLiteral("p%1").arg(PercentText(percent).chopped(1));
  // With no curve within reach, only the percentile is shown.
  if (nearest == nullptr) return where;
  return QStringLiteral("%1, %2: %3 = %4")
      .arg(labels_[std::size_t(nearest->record)], passNames_[std::size_t(nearest->dash)], where,
           TimeText(nearestUs));
}

}  // namespace pelora
