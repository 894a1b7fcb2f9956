// The fit view of the main window: the plot of every opened file fitted to
// the widget, what is under the mouse, and each file's summary as the tooltip
// of its legend entry.
#pragma once

#include "fit_plot.h"

#include <QWidget>

#include <memory>

namespace pelora {

class FitView : public QWidget {
  Q_OBJECT

 public:
  explicit FitView(QWidget* parent = nullptr);

  // Adds a file's samples as the next series. False when there is no memory
  // for it.
  bool AddSeries(const QString& path, std::shared_ptr<const SampleBlock> block);
  void Clear();

  const FitPlot& plot() const { return plot_; }

 signals:
  // What is under the mouse; empty when it is not over the data.
  void ReadoutChanged(const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void Readout();

  FitPlot plot_;
  QPoint pointer_{-1, -1};
  QString readout_;
};

}  // namespace pelora
