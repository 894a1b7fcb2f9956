/*
 * Hosts a LatencyPlot in a widget. Adding a record or clearing changes the plot, repaints it and
 * recomputes the readout. Mouse moves and leaving update pointer_, and font changes reach the
 * plot's font. The readout signal fires only when its text changes.
 */
#include "latencyview.h"

#include <QMouseEvent>
#include <QPainter>

LatencyView::LatencyView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("LatencyView1"));
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);  // every pixel is painted
  // The plot measures its legend and margins with this font, so it is set before the first paint.
  plot_.setFont(font());
}

bool LatencyView::AddRecord(const QString& label, const std::vector<pelora::PassLatency>& passes) {
  if (!plot_.Add(label, passes)) return false;
  update();
  Readout();
  return true;
}

void LatencyView::Clear() {
  plot_.Clear();
  update();
  Readout();
}

void LatencyView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  plot_.Render(painter, size());
}

void LatencyView::mouseMoveEvent(QMouseEvent* event) {
  pointer_ = event->position().toPoint();
  Readout();
}

void LatencyView::leaveEvent(QEvent*) {
  pointer_ = QPoint(-1, -1);
  Readout();
}

void LatencyView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) {
    plot_.setFont(font());
    update();
  }
  QWidget::changeEvent(event);
}

void LatencyView::Readout() {
  // No bounds check is needed here: ReadoutAt returns empty outside the data area, which covers
  // the (-1, -1) set when the mouse leaves.
  const QString text = plot_.ReadoutAt(pointer_, size());
  if (text == readout_) return;
  readout_ = text;
  emit ReadoutChanged(text);
}
