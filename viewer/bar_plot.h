// The plot: one pixel column per rate sample, a red bar of sample / 100 rows
// hanging from the top edge, later files drawn over earlier ones.
//
// Every bar starts at row 0, so whatever has been drawn in a column is always
// the bar of the largest sample drawn there. The plot keeps that sample per
// column instead of a bitmap: drawing a file is one pass over its samples (or
// none: the first file's sample block becomes the plot), memory does not grow
// with the bars' length, and the pixels of any part of the picture are written
// straight into an image when that part is shown.
#pragma once

#include <QImage>
#include <QRect>
#include <QSize>

#include <cstddef>
#include <memory>
#include <span>

namespace pelora {

class SampleBlock;

class BarPlot {
 public:
  // Rate units per pixel row.
  static constexpr quint32 kUnitsPerRow = 100;
  // The picture is never lower than the image control it fills at start.
  static constexpr int kInitialHeight = 321;
  // The largest side a widget can have: columns and rows past it are dropped.
  static constexpr int kMaxSide = (1 << 24) - 1;

  static constexpr QRgb kBackground = 0xFFFFFFFFu;  // white
  static constexpr QRgb kBar = 0xFFFF0000u;         // pure red

  // Draws `samples` over what is already there. The picture becomes one
  // column per sample wide and grows (never shrinks) in height so that the
  // tallest bar is drawn whole. Returns false, leaving the plot as it was,
  // when there is no memory for it.
  bool Plot(std::span<const quint32> samples);
  // The same; takes over the block's memory when no column holds a bar yet.
  bool Plot(SampleBlock&& block);

  // True once a file has been drawn.
  bool plotted() const { return plotted_; }
  // The picture's size; the width is 0 after a file of no whole sample.
  QSize size() const { return {int(width_), height_}; }
  // How many rows, from the top, are red in column x.
  int redRowsAt(int x) const;

  // The pixels of `area`, clipped to the picture; null when that is empty
  // or there is no memory for it.
  QImage Render(const QRect& area) const;
  QImage Render() const { return Render(QRect(QPoint(0, 0), size())); }

  // Rows a sample's bar covers, before any clipping.
  static quint32 RowsOf(quint32 sample) { return sample / kUnitsPerRow; }

 private:
  void Grow(quint32 tallestSample);

  std::unique_ptr<quint32[]> largest_;  // per column, the largest sample drawn there
  std::size_t width_ = 0;
  std::size_t capacity_ = 0;
  int height_ = kInitialHeight;
  bool plotted_ = false;
};

}  // namespace pelora
