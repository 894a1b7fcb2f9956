/*
 * Shows a BarPlot at its own pixel size. Each successful Plot resizes the widget to the canvas and
 * schedules a repaint, and Clear swaps in an empty canvas at a given size. Painting renders only
 * the exposed rectangle, intersected with the canvas.
 */
#include "imagewidget.h"

#include "results_file.h"

#include <QPaintEvent>
#include <QPainter>

ImageWidget::ImageWidget(QWidget* parent) : QWidget(parent) {}

bool ImageWidget::Plot(std::span<const quint32> samples) {
  if (!canvas_.Plot(samples)) return false;
  resize(canvas_.size());
  update();
  return true;
}

bool ImageWidget::Plot(pelora::SampleBlock&& block) {
  if (!canvas_.Plot(std::move(block))) return false;
  resize(canvas_.size());
  update();
  return true;
}

void ImageWidget::Clear(QSize size) {
  // The empty canvas reports not plotted, so paintEvent draws nothing until the next Plot.
  canvas_ = pelora::BarPlot();
  resize(size);
  update();
}

void ImageWidget::paintEvent(QPaintEvent* event) {
  if (!canvas_.plotted()) return;  // no picture yet
  // Only the exposed part is drawn: the picture may be a million columns wide.
  const QRect part = event->rect() & QRect(QPoint(0, 0), canvas_.size());
  const QImage pixels = canvas_.Render(part);
  // A null render of the part is skipped rather than drawn.
  if (pixels.isNull()) return;
  QPainter painter(this);
  painter.drawImage(part.topLeft(), pixels);
}
