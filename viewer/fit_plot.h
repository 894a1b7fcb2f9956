// The plot fitted to the window: every opened file is one series in its own
// colour, drawn across the whole width (position in percent of the volume)
// against a rate axis in MB/s with round ticks, with a legend naming the
// files.
//
// Each pixel column shows the range of the samples that fall in it, from the
// smallest to the largest, joined to its neighbours, so a single slow step
// among millions stays visible. The ranges come from each file's RangeIndex,
// built once per file, and are kept per series for the last plot width: a
// paint at the same width only draws, a new width costs a few hundred
// samples a column.
#pragma once

#include "plot_scale.h"
#include "range_index.h"
#include "step_marks.h"

#include <QColor>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QStaticText>
#include <QString>

#include <memory>
#include <optional>
#include <span>
#include <vector>

class QPainter;

namespace pelora {

class SampleBlock;

// Samples, smallest, median and largest of one file, in rate units.
struct Summary {
  std::size_t samples = 0;
  quint32 min = 0;
  double median = 0;
  quint32 max = 0;
};
Summary Summarise(std::span<const quint32> samples);

class FitPlot {
 public:
  FitPlot();
  ~FitPlot();

  // The colour of the series at `index`.
  static QColor ColourOf(int index);

  // Adds a file's samples as the next series; `path` names it in the legend.
  // False, leaving the plot as it was, when there is no memory for it.
  bool Add(const QString& path, std::shared_ptr<const SampleBlock> block);
  void Clear();

  int count() const { return int(series_.size()); }
  // The legend's name of a series: the file name, with its folder where two
  // series share a file name.
  QString NameOf(int index) const;
  const RangeIndex& IndexOf(int index) const;
  // Worked out when first asked for, then kept.
  const Summary& SummaryOf(int index) const;
  QString SummaryText(int index) const;

  void setFont(const QFont& font);

  struct Layout {
    QRect plot;                       // the data area: one pixel column per column
    std::vector<QRect> legend;        // one entry per series
    std::vector<QString> legendText;  // its name, cut to fit the window
    Ticks rate;                       // MB/s
    int percentStep = 10;             // position ticks
  };
  Layout LayoutFor(QSize size) const;

  void Render(QPainter& painter, QSize size) const;
  QImage Render(QSize size) const;

  // The columns of a series for a plot `width` pixels wide.
  const std::vector<Column>& ColumnsOf(int index, int width) const;

  // Each series' unreadable and slow steps, worked out when first asked
  // for; a series without memory for them has none.
  std::vector<const StepMarks*> Marks() const;

  // What is under `at` in a picture of `size`: the step, its position and
  // each series' rate there; empty outside the data area.
  QString ReadoutAt(QPoint at, QSize size) const;
  // The legend entry at `at`, or -1.
  int LegendEntryAt(QPoint at, QSize size) const;

 private:
  struct Series;
  // A label laid out in the plot's font, kept for the next paints: the labels
  // are few and the same from one paint to the next, and laying text out
  // costs more than drawing it.
  const QStaticText& Label(const QString& text) const;
  int LabelWidth(const QString& text) const;
  // Draws `text` in `box` as drawText with `alignment` would.
  void DrawLabel(QPainter& painter, const QRect& box, Qt::Alignment alignment,
                 const QString& text) const;

  // The parts of Render, in the order they are drawn.
  void DrawBackground(QPainter& painter, QSize size, const Layout& layout) const;
  void DrawLegend(QPainter& painter, const Layout& layout) const;
  // The data area: grid and series, drawn whole.
  void DrawSeries(QPainter& painter, const Layout& layout) const;
  void DrawAxes(QPainter& painter, const Layout& layout) const;
  // Whether every series has as many steps as the first.
  bool SameSteps() const;

  std::vector<std::unique_ptr<Series>> series_;
  QFont font_;
  mutable QHash<QString, QStaticText> labels_;
  mutable QImage area_;  // the data area, kept for the next paint of its size
};

}  // namespace pelora
