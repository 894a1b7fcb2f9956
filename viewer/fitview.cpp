/*
 * Wraps a FitPlot in a widget that follows the mouse. AddSeries and Clear change the plot,
 * schedule a repaint and recompute the readout, so the signal stays right under a pointer that has
 * not moved. Painting, font changes and legend tooltips all pass the widget's current size to
 * plot_. pointer_ holds the last mouse position, or (-1, -1) once the mouse has left.
 */
#include "fitview.h"

#include "results_file.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

namespace pelora {

FitView::FitView(QWidget* parent) : QWidget(parent) {
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);  // every pixel is painted
  plot_.setFont(font());
}

bool FitView::AddSeries(const QString& path, std::shared_ptr<const SampleBlock> block) {
  // A failed Add leaves the plot, the picture and the readout as they were.
  if (!plot_.Add(path, std::move(block))) return false;
  update();
  Readout();
  return true;
}

void FitView::Clear() {
  plot_.Clear();
  update();
  Readout();
}

void FitView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  plot_.Render(painter, size());
}

void FitView::mouseMoveEvent(QMouseEvent* event) {
  pointer_ = event->position().toPoint();
  Readout();
}

void FitView::leaveEvent(QEvent*) {
  pointer_ = QPoint(-1, -1);
  Readout();
}

void FitView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::FontChange) {
    plot_.setFont(font());
    update();
  }
  QWidget::changeEvent(event);
}

bool FitView::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const int entry = plot_.LegendEntryAt(help->pos(), size());
    if (entry >= 0)
      QToolTip::showText(help->globalPos(), plot_.SummaryText(entry), this);
    else
      QToolTip::hideText();
    // The tooltip event is consumed whether or not a legend entry was hit.
    return true;
  }
  return QWidget::event(event);
}

void FitView::Readout() {
  // Positions off the widget, such as the (-1, -1) set on leaving, give an empty readout without
  // asking the plot.
  const QString text = rect().contains(pointer_) ? plot_.ReadoutAt(pointer_, size()) : QString();
  // The signal is emitted only when the text changes, so moves within one readout send nothing.
  if (text == readout_) return;
  readout_ = text;
  emit ReadoutChanged(text);
}

}  // namespace pelora
