// The image control of the main window: shows the plot at its natural size
// inside the window's scroll area.
#pragma once

#include "bar_plot.h"

#include <QWidget>

#include <span>

class ImageWidget : public QWidget {
  Q_OBJECT

 public:
  explicit ImageWidget(QWidget* parent = nullptr);

  // Draws the samples over the picture and takes the picture's size. False
  // when there is no memory for it.
  bool Plot(std::span<const quint32> samples);
  bool Plot(pelora::SampleBlock&& block);
  // Back to no picture, at `size`.
  void Clear(QSize size);

  const pelora::BarPlot& canvas() const { return canvas_; }
  // The whole picture as an image; null while nothing has been plotted.
  QImage picture() const { return canvas_.plotted() ? canvas_.Render() : QImage(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  pelora::BarPlot canvas_;
};
