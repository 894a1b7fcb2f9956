/*
 * Finds which scan steps are unreadable (a zero sample) or slow, draws them as short vertical
 * lines along the bottom of a plot, and counts them into a status text. FindStepMarks builds one
 * StepMarks per series, and the other two functions read spans of pointers to those results.
 */
#include "step_marks.h"

#include <QColor>
#include <QPainter>

#include <algorithm>

namespace pelora {

StepMarks FindStepMarks(std::span<const quint32> samples) {
  StepMarks marks;
  marks.steps = samples.size();
  std::vector<quint32> read;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] == 0) {
      marks.unreadable.push_back(i);
    } else {
      read.push_back(samples[i]);
    }
  }
  if (read.empty()) return marks;
  // For an even count this picks the upper middle value: {2,4,6,8} gives 6.
  std::nth_element(read.begin(), read.begin() + read.size() / 2, read.end());
  const quint64 median = read[read.size() / 2];
  // Four times the median time is a quarter of the median rate.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // With a median of 100, a sample of 24 is marked and 25 is not.
    if (samples[i] != 0 && quint64(samples[i]) * 4 < median) marks.slow.push_back(i);
  }
  return marks;
}

void DrawStepMarks(QPainter& painter, const QRect& plot, std::span<const StepMarks* const> marks) {
  if (plot.width() <= 0 || plot.height() <= 0) return;
  auto draw = [&](const StepMarks& series, const std::vector<std::size_t>& steps, QRgb colour,
                  int rows) {
    if (steps.empty() || series.steps == 0) return;
    painter.setPen(QColor::fromRgb(colour));
    // With bottom 199 and 6 rows, top is 194.
    const int top = plot.bottom() - std::min(rows, plot.height()) + 1;
    int last = -1;
    for (std::size_t step : steps) {
      // Step 50 of 200 across width 400 lands at left+100.
      const int x = plot.left() + int((long double)step * plot.width() / (long double)series.steps);
      if (x == last) continue;  // many steps share a column
      painter.drawLine(x, top, x, plot.bottom());
      last = x;
    }
  };
  // All slow marks go down first, so the taller unreadable marks are painted over them.
  for (const StepMarks* series : marks) draw(*series, series->slow, kSlowMark, kSlowMarkRows);
  for (const StepMarks* series : marks) {
    draw(*series, series->unreadable, kUnreadableMark, kUnreadableMarkRows);
  }
}

QString StepMarksText(std::span<const StepMarks* const> marks) {
  std::size_t unreadable = 0;
  std::size_t slow = 0;
  for (const StepMarks* series : marks) {
    unreadable += series->unreadable.size();
    slow += series->slow.size();
  }
  if (unreadable == 0 && slow == 0) return {};
  return QStringLiteral("%1 unreadable steps, %2 slow steps").arg(unreadable).arg(slow);
}

}  // namespace pelora
