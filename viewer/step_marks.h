// Marks of the fit view for the steps a scan could not read (a sample of 0:
// the step was not read whole) and for slow steps (slower than 4 times the
// median step time, that is a rate under a quarter of the median rate).
#pragma once

#include <QColor>
#include <QRect>
#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <span>
#include <vector>

class QPainter;

namespace pelora {

struct StepMarks {
  std::size_t steps = 0;
  std::vector<std::size_t> unreadable;
  std::vector<std::size_t> slow;
};

// Throws std::bad_alloc when there is no memory for the lists.
StepMarks FindStepMarks(std::span<const quint32> samples);

// Colours no series uses.
inline constexpr QRgb kUnreadableMark = 0xFFFF0000u;
inline constexpr QRgb kSlowMark = 0xFFFFB300u;
// Rows the marks take at the bottom of the data area.
inline constexpr int kUnreadableMarkRows = 6;
inline constexpr int kSlowMarkRows = 3;

// Draws every series' marks along the bottom of the data area `plot`, each
// step at the column its position falls in.
void DrawStepMarks(QPainter& painter, const QRect& plot, std::span<const StepMarks* const> marks);

// "3 unreadable steps, 5 slow steps" over all series; empty when none.
QString StepMarksText(std::span<const StepMarks* const> marks);

}  // namespace pelora
