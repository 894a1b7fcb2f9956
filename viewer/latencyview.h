// The latency view of the main window: the percentile plot of every opened
// run record, and what is under the mouse.
#pragma once

#include "latency_plot.h"

#include <QWidget>

class LatencyView : public QWidget {
  Q_OBJECT

 public:
  explicit LatencyView(QWidget* parent = nullptr);

  // Adds a record's passes; false when it has none.
  bool AddRecord(const QString& label, const std::vector<pelora::PassLatency>& passes);
  void Clear();

  const pelora::LatencyPlot& plot() const { return plot_; }

 signals:
  // What is under the mouse; empty when it is not over the data.
  void ReadoutChanged(const QString& text);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void Readout();

  pelora::LatencyPlot plot_;
  QPoint pointer_{-1, -1};
  QString readout_;
};
