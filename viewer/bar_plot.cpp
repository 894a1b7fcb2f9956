/*
 * Draws files into the plot by keeping, per column, the largest sample drawn there. Plot widens
 * that array only when a file is wider than anything held, folds each new sample in with max, and
 * Grow raises the height to fit the tallest bar. Render turns any clipped rectangle into pixels on
 * demand by testing each column's sample against each row's threshold.
 */
#include "bar_plot.h"

#include "results_file.h"

#include <algorithm>
#include <new>

namespace pelora {

namespace {

std::size_t ColumnsFor(std::size_t samples) {
  return std::min<std::size_t>(samples, BarPlot::kMaxSide);
}

}  // namespace

void BarPlot::Grow(quint32 tallestSample) {
  // A tallest sample of 45,678 gives 456 rows; rows are capped at kMaxSide, and height_ never
  // drops.
  const quint32 rows = std::min<quint32>(RowsOf(tallestSample), kMaxSide);
  height_ = std::max(height_, int(rows));
  plotted_ = true;
}

bool BarPlot::Plot(std::span<const quint32> samples) {
  const std::size_t width = ColumnsFor(samples.size());
  // capacity_ can exceed width_ after a narrower file, so memory is reallocated only when this
  // file is wider than anything held so far.
  if (width > capacity_) {
    std::unique_ptr<quint32[]> wider;
    try {
      wider = std::make_unique_for_overwrite<quint32[]>(width);
    } catch (const std::bad_alloc&) {
      return false;
    }
    std::copy_n(largest_.get(), width_, wider.get());
    std::fill(wider.get() + width_, wider.get() + width, 0u);
    largest_ = std::move(wider);
    capacity_ = width;
  } else if (width > width_) {
    // Columns cut off by a narrower file come back blank.
    std::fill(largest_.get() + width_, largest_.get() + width, 0u);
  }
  width_ = width;

  quint32* largest = largest_.get();
  const quint32* values = samples.data();
  quint32 tallest = 0;
  for (std::size_t x = 0; x < width; ++x) {
    largest[x] = std::max(largest[x], values[x]);
    tallest = std::max(tallest, values[x]);
  }
  Grow(tallest);
  return true;
}

bool BarPlot::Plot(SampleBlock&& block) {
  // Once a column holds a bar, the block's samples are folded in like any other file's and the
  // block is not taken.
  if (width_ != 0) return Plot(block.samples());

  const std::size_t width = ColumnsFor(block.samples().size());
  const quint32* values = block.samples().data();
  quint32 tallest = 0;
  for (std::size_t x = 0; x < width; ++x) tallest = std::max(tallest, values[x]);
  // The block's full sample count, which is at least width.
  capacity_ = block.samples().size();
  largest_ = block.TakeWords();
  width_ = width;
  Grow(tallest);
  return true;
}

int BarPlot::redRowsAt(int x) const {
  if (x < 0 || std::size_t(x) >= width_) return 0;
  return int(std::min<quint32>(RowsOf(largest_[std::size_t(x)]), quint32(height_)));
}

QImage BarPlot::Render(const QRect& area) const {
  const QRect part = area & QRect(QPoint(0, 0), size());
  if (part.isEmpty()) return {};
  QImage image(part.size(), QImage::Format_RGB32);
  if (image.isNull()) return {};

  const quint32* largest = largest_.get() + part.left();
  const int columns = part.width();
  for (int line = 0; line < part.height(); ++line) {
    // Row y is red where the bar reaches past it: sample >= (y + 1) * 100.
    const quint64 reach = (quint64(part.top()) + quint64(line) + 1) * kUnitsPerRow;
    auto* pixels = reinterpret_cast<QRgb*>(image.scanLine(line));
    for (int i = 0; i < columns; ++i) pixels[i] = largest[i] >= reach ? kBar : kBackground;
  }
  return image;
}

}  // namespace pelora
