/*
 * Lays out and paints all series into one picture and answers pointer queries against that same
 * layout. Each Series pairs a file's shared SampleBlock with a RangeIndex built when it is added,
 * plus a summary, columns for one width and step marks that const methods fill in when first
 * needed. Render calls LayoutFor, then paints the background around the data area, the legend, the
 * data area as one image of grid and spans, the step marks and the axes. ReadoutAt and
 * LegendEntryAt rebuild the layout at the painted size, so their positions match the pixels;
 * labels and the data-area image are kept between paints.
 */
#include "fit_plot.h"

#include "file_name.h"
#include "results_file.h"
#include "vector_clones.h"

#include <QDir>
#include <QFileInfo>
#include <QFontMetrics>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <new>

namespace pelora {

namespace {

// Margin in pixels between the picture's edge and the legend and axis labels.
constexpr int kPad = 6;
constexpr QRgb kGrid = 0xFFE4E4E4u;
constexpr QRgb kAxis = 0xFF000000u;
// Grey for the message shown when no series is open.
constexpr QRgb kQuiet = 0xFF808080u;
// Distinct on white, apart from the grid's grey and the axes' black.
constexpr QRgb kPalette[] = {0xFF1F6FD0u, 0xFFE8710Au, 0xFF1E9E4Au, 0xFFC5221Fu,
                             0xFF8E44ADu, 0xFF795548u, 0xFFD81B9Au, 0xFF00A3B4u};

QString RangeOfRates(quint32 lo, quint32 hi) {
  // Equal bounds print one rate; otherwise the two are joined by an en dash.
  if (lo == hi) return RateText(lo) + QStringLiteral(" MB/s");
  return RateText(lo) + QChar(0x2013) + RateText(hi) + QStringLiteral(" MB/s");
}

QString Steps(const Column& column) {
  // A column's steps are the half-open range [begin, end), so begin 10 and end 13 print as
  // "10–12".
  if (column.end - column.begin == 1) return CountText(column.begin);
  return CountText(column.begin) + QChar(0x2013) + CountText(column.end - 1);
}

// Sets the pixels of one row that fall inside their column's span
// [tops[c], bottoms[c]]. Whole groups of a fixed count, so that the compiler
// turns each group into a few vector compares and masks.
PELORA_VECTOR_CLONES
void PaintRow(QRgb* __restrict row, const int* __restrict tops, const int* __restrict bottoms,
              int width, int y, QRgb colour) {
  // Sixteen columns per unrolled group; the tail loop covers the width % 16 columns left over,
  // e.g. 5 of a 405-pixel row.
  constexpr int kGroup = 16;
  int c = 0;
  for (; c + kGroup <= width; c += kGroup) {
    for (int k = 0; k < kGroup; ++k) {
      // Without branches: random spans would mispredict half of them.
      const QRgb inside = QRgb(tops[c + k] <= y) & QRgb(y <= bottoms[c + k]);
      // inside is 0 or 1, so the unsigned wrap turns it into an all-zero or all-one mask that
      // keeps the old pixel or takes colour.
      const QRgb mask = 0u - inside;
      row[c + k] = (row[c + k] & ~mask) | (colour & mask);
    }
  }
  for (; c < width; ++c) {
    if (tops[c] <= y && y <= bottoms[c]) row[c] = colour;
  }
}

// Pixel row of a sample (thousands of bytes per second) in the data area.
int RowOf(const FitPlot::Layout& layout, double sample) {
  // The top row stands for rate.top: with 201 rows and a 5 MB/s top, perUnit is 200 / 5000 = 0.04,
  // so sample 2500 lands 100 rows above the bottom; anything above the top is held on the top row,
  // so the result never leaves the data area.
  const double rows = layout.plot.height() - 1;
  const double perUnit = rows / (layout.rate.top * 1000);
  return layout.plot.bottom() - int(std::lround(std::min(sample * perUnit, rows)));
}

// Pixel column of a position in percent of the volume.
int ColumnOf(const FitPlot::Layout& layout, int percent) {
  const int width = layout.plot.width();
  // At a 500-pixel width, 10 % is column 50; 100 % gives 500, held to 499 so it stays inside.
  return layout.plot.left() + std::min(width - 1, int(std::lround(percent * width / 100.0)));
}

}  // namespace

Summary Summarise(std::span<const quint32> samples) {
  Summary summary;
  summary.samples = samples.size();
  // No samples give all zeros.
  if (samples.empty()) return summary;
  std::vector<quint32> sorted(samples.begin(), samples.end());
  const std::size_t middle = sorted.size() / 2;
  // nth_element leaves every element before middle no larger than sorted[middle], so for an even
  // count the lower middle value is the largest of those: {4, 1, 3, 2} gives 3 and 2, median 2.5.
  std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(middle), sorted.end());
  summary.median = sorted[middle];
  if (sorted.size() % 2 == 0) {
    const quint32 below =
        *std::max_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(middle));
    summary.median = (double(below) + double(sorted[middle])) / 2;
  }
  // min and max come from the input span, since only the copy was reordered.
  const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
  summary.min = *lo;
  summary.max = *hi;
  return summary;
}

struct FitPlot::Series {
  // index reads block, so block must stay declared before index: members are initialised in
  // declaration order.
  Series(QString path_, std::shared_ptr<const SampleBlock> block_)
      : path(std::move(path_)), block(std::move(block_)), index(block->samples()) {}

  QString path;
  std::shared_ptr<const SampleBlock> block;
  RangeIndex index;
  mutable std::optional<Summary> summary;
  // -1 matches no plot width, so the first ColumnsOf call always fills columns.
  mutable int columnsWidth = -1;
  mutable std::vector<Column> columns;
  mutable std::optional<StepMarks> marks;
};

FitPlot::FitPlot() = default;
FitPlot::~FitPlot() = default;

QColor FitPlot::ColourOf(int index) {
  // Eight colours, so the ninth series reuses the first.
  return QColor::fromRgb(kPalette[std::size_t(index) % std::size(kPalette)]);
}

bool FitPlot::Add(const QString& path, std::shared_ptr<const SampleBlock> block) {
  // Allocating the Series or growing the vector may throw bad_alloc; either way series_ stays as
  // it was.
  try {
    series_.push_back(std::make_unique<Series>(path, std::move(block)));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void FitPlot::Clear() { series_.clear(); }

void FitPlot::setFont(const QFont& font) {
  font_ = font;
  // Cached labels carry the old font's layout and widths.
  labels_.clear();
}

const QStaticText& FitPlot::Label(const QString& text) const {
  // File names come and go: the cache starts over rather than grow.
  constexpr qsizetype kMostLabels = 256;
  auto found = labels_.constFind(text);
  if (found != labels_.cend()) return *found;
  if (labels_.size() >= kMostLabels) labels_.clear();
  QStaticText label(text);
  label.setTextFormat(Qt::PlainText);  // a file name is never markup
  label.prepare(QTransform(), font_);
  // Callers use the returned reference at once: a later call may clear the cache under it.
  return *labels_.insert(text, label);
}

int FitPlot::LabelWidth(const QString& text) const {
  return int(std::ceil(Label(text).size().width()));
}

void FitPlot::DrawLabel(QPainter& painter, const QRect& box, Qt::Alignment alignment,
                        const QString& text) const {
  const QStaticText& label = Label(text);
  const QSizeF size = label.size();
  qreal x = box.left(), y = box.top();
  // QRect::right() is left + width - 1, hence the + 1; centring overrides AlignRight when both are
  // set, and the box's top is kept unless AlignVCenter.
  if (alignment & Qt::AlignRight) x = box.right() + 1 - size.width();
  if (alignment & Qt::AlignHCenter) x = box.left() + (box.width() - size.width()) / 2;
  if (alignment & Qt::AlignVCenter) y = box.top() + (box.height() - size.height()) / 2;
  // Rounding keeps the text on whole pixels.
  painter.drawStaticText(QPointF(std::round(x), std::round(y)), label);
}

QString FitPlot::NameOf(int index) const {
  const QFileInfo file(series_[std::size_t(index)]->path);
  QString name = file.fileName();
  for (const auto& other : series_) {
    // Series are compared by identity, so a file opened twice gives both entries the folder
    // prefix.
    if (other != series_[std::size_t(index)] && QFileInfo(other->path).fileName() == name) {
      name = file.dir().dirName() + QLatin1Char('/') + name;
      break;
    }
  }
  // Escaped bytes in the name are shown as U+FFFD.
  return DisplayFileName(name);
}

const RangeIndex& FitPlot::IndexOf(int index) const { return series_[std::size_t(index)]->index; }

const Summary& FitPlot::SummaryOf(int index) const {
  const Series& series = *series_[std::size_t(index)];
  if (!series.summary) series.summary = Summarise(series.block->samples());
  return *series.summary;
}

QString FitPlot::SummaryText(int index) const {
  const Summary& s = SummaryOf(index);
  return QStringLiteral("%1: %2 samples; min %3, median %4, max %5 MB/s")
      .arg(NameOf(index), CountText(s.samples), RateText(s.min), RateText(s.median),
           RateText(s.max));
}

const std::vector<Column>& FitPlot::ColumnsOf(int index, int width) const {
  const Series& series = *series_[std::size_t(index)];
  // Only one width is kept per series; alternating between two widths rebuilds the columns each
  // time.
  if (series.columnsWidth != width) {
    series.columns = series.index.Columns(width);
    series.columnsWidth = width;
  }
  return series.columns;
}

FitPlot::Layout FitPlot::LayoutFor(QSize size) const {
  const QFontMetrics metrics(font_);
  const int line = metrics.height();
  Layout layout;

  // The legend, in rows across the top.
  int x = kPad, y = kPad;
  // A name takes at most half the width, cut in the middle beyond that.
  const int longest = std::max(line * 4, size.width() / 2);
  for (int i = 0; i < count(); ++i) {
    layout.legendText.push_back(metrics.elidedText(NameOf(i), Qt::ElideMiddle, longest));
    const int width = line + 4 + LabelWidth(layout.legendText.back());
    // A row wraps only when it already holds an entry, so an entry wider than the window gets a
    // row of its own instead of wrapping forever.
    if (x > kPad && x + width > size.width() - kPad) {
      x = kPad;
      y += line + 2;
    }
    layout.legend.emplace_back(x, y, width, line);
    // Each entry is a line-high swatch, 4 pixels of gap, then the text; entries sit two line
    // heights apart.
    x += width + 2 * line;
  }
  const int legendBottom = count() > 0 ? y + line + 4 : kPad;
  // The unit above the rate axis, clear of the top tick's label.
  const int top = legendBottom + line + line / 2 + 4;
  const int bottom = 2 * line + 8 + kPad;  // tick labels, axis title
  const int height = size.height() - top - bottom;

  quint32 largest = 0;
  for (const auto& series : series_) largest = std::max(largest, series->index.All().hi);
  // Samples are in thousands of bytes per second, so dividing by 1000 gives MB/s; one tick is
  // allowed per 2 lines + 4 pixels, clamped to 1–10, e.g. 300 pixels at a 16-pixel line allow 300
  // / 36 = 8.
  layout.rate = RoundTicks(largest / 1000.0, std::clamp(height / (2 * line + 4), 1, 10));
  int labels = LabelWidth(QStringLiteral("MB/s"));
  // The 1e-9 slack keeps rounding accumulated in v from skipping the top tick; the left margin
  // then fits the widest tick label.
  for (double v = 0; v <= layout.rate.top * (1 + 1e-9); v += layout.rate.step)
    labels = std::max(labels, LabelWidth(QString::number(v, 'f', layout.rate.decimals)));
  const int left = kPad + labels + 8;
  // Half of a "100 %" label, since the last position label is centred on the right edge.
  const int right = kPad + LabelWidth(QStringLiteral("100 %")) / 2;
  layout.plot = QRect(left, top, std::max(0, size.width() - left - right), std::max(0, height));

  const int need = LabelWidth(QStringLiteral("100 %")) + line;
  layout.percentStep = 100;
  // The first step whose spacing fits a "100 %" label plus a line wins: with 400 pixels and a need
  // of 50, 10 gives 40 and fails, 20 gives 80 and is taken; if none fits, only 0 % and 100 % are
  // marked.
  for (int step : {10, 20, 25, 50}) {
    if (layout.plot.width() * step / 100 >= need) {
      layout.percentStep = step;
      break;
    }
  }
  return layout;
}

QImage FitPlot::Render(QSize size) const {
  QImage image(size, QImage::Format_RGB32);
  // Returned null when there is no memory for the image.
  if (image.isNull()) return image;
  QPainter painter(&image);
  Render(painter, size);
  return image;
}

void FitPlot::Render(QPainter& painter, QSize size) const {
  const Layout layout = LayoutFor(size);
  painter.setFont(font_);
  painter.setRenderHint(QPainter::Antialiasing, false);
  DrawBackground(painter, size, layout);
  DrawLegend(painter, layout);
  // A data area under 2 pixels either way gets no series or axes, only background and legend.
  if (layout.plot.width() < 2 || layout.plot.height() < 2) return;
  DrawSeries(painter, layout);
  DrawAxes(painter, layout);
}

void FitPlot::DrawBackground(QPainter& painter, QSize size, const Layout& layout) const {
  const QRect& plot = layout.plot;
  // White around the data area, which is drawn whole by DrawSeries.
  if (plot.width() < 2 || plot.height() < 2) {
    painter.fillRect(QRect(QPoint(0, 0), size), Qt::white);
    return;
  }
  // Above, below, then left and right at the data area's height: the four strips meet it edge to
  // edge.
  painter.fillRect(0, 0, size.width(), plot.top(), Qt::white);
  painter.fillRect(0, plot.bottom() + 1, size.width(), size.height() - plot.bottom() - 1,
                   Qt::white);
  painter.fillRect(0, plot.top(), plot.left(), plot.height(), Qt::white);
  painter.fillRect(plot.right() + 1, plot.top(), size.width() - plot.right() - 1, plot.height(),
                   Qt::white);
}

void FitPlot::DrawLegend(QPainter& painter, const Layout& layout) const {
  for (int i = 0; i < count(); ++i) {
    const QRect& entry = layout.legend[std::size_t(i)];
    // A square 4 pixels shorter than the line, set 2 pixels down so it sits centred.
    const int side = entry.height() - 4;
    painter.fillRect(entry.left(), entry.top() + 2, side, side, ColourOf(i));
    painter.setPen(QColor::fromRgb(kAxis));
    DrawLabel(painter, entry.adjusted(entry.height() + 4, 0, 0, 0),
              Qt::AlignLeft | Qt::AlignVCenter, layout.legendText[std::size_t(i)]);
  }
}

void FitPlot::DrawSeries(QPainter& painter, const Layout& layout) const {
  const QRect& plot = layout.plot;
  const int width = plot.width();

  // The data area is drawn pixel by pixel into an image of its own, then
  // copied in one go: a column of noisy samples is a tall one-pixel-wide
  // bar, and hundreds of those are slow to fill one by one. It is built row
  // by row, background, grid and series together, so that each row is
  // written while it is in the cache.
  if (area_.size() != plot.size()) area_ = QImage(plot.size(), QImage::Format_RGB32);
  // With no memory for the image, the data area is left unpainted.
  if (area_.isNull()) return;
  auto* pixels = reinterpret_cast<QRgb*>(area_.bits());
  // Stride in pixels rather than bytes, for indexing rows of QRgb.
  const qsizetype stride = area_.bytesPerLine() / qsizetype(sizeof(QRgb));

  // Grid: a row at each rate tick, a column at each position tick.
  const int rateTicks = int(std::lround(layout.rate.top / layout.rate.step));
  std::vector<char> gridRow(std::size_t(plot.height()), 0);
  // RowOf never leaves the data area, so each tick indexes gridRow in range; tick 0 is skipped,
  // its row lying against the axis.
  for (int t = 1; t <= rateTicks; ++t)
    gridRow[std::size_t(RowOf(layout, t * layout.rate.step * 1000) - plot.top())] = 1;
  std::vector<int> gridColumns;
  // Position 0 is left to the axis; ColumnOf holds 100 % on the last column.
  for (int p = layout.percentStep; p <= 100; p += layout.percentStep)
    gridColumns.push_back(ColumnOf(layout, p) - plot.left());

  // The series, later ones over earlier ones: in each column the range of
  // its samples, joined to the column before, as a span of rows.
  const std::size_t columnCount = std::size_t(width);
  // One block of width entries per series, series i starting at i * width.
  std::vector<int> tops(columnCount * std::size_t(count())), bottoms(tops.size());
  std::vector<QRgb> colours;
  for (int i = 0; i < count(); ++i) {
    colours.push_back(ColourOf(i).rgb());
    const std::vector<Column>& columns = ColumnsOf(i, width);
    int* top = tops.data() + std::size_t(i) * columnCount;
    int* bottom = bottoms.data() + std::size_t(i) * columnCount;
    for (std::size_t c = 0; c < columnCount; ++c) {
      if (c >= columns.size()) {  // no column there: an empty span
        // Top 1 below bottom 0 is a span no row lies in, so PaintRow leaves these pixels alone.
        top[c] = 1;
        bottom[c] = 0;
        continue;
      }
      quint32 lo = columns[c].lo, hi = columns[c].hi;
      if (c > 0) {
        // Widening by the previous column's last sample joins the spans: a column of 2000–2100
        // after one ending on 900 is drawn from 900 to 2100, so jumps show as a connected line.
        lo = std::min(lo, columns[c - 1].last);
        hi = std::max(hi, columns[c - 1].last);
      }
      // The larger sample maps to the smaller row, so hi gives the top.
      top[c] = RowOf(layout, hi) - plot.top();
      bottom[c] = RowOf(layout, lo) - plot.top();
    }
  }
  for (int y = 0; y < plot.height(); ++y) {
    QRgb* row = pixels + y * stride;
    // A grid row is grey across; other rows are white with grey at the grid columns; the series
    // are then painted over in order, later ones on top.
    if (gridRow[std::size_t(y)]) {
      std::fill_n(row, width, kGrid);
    } else {
      std::fill_n(row, width, QRgb(0xFFFFFFFFu));
      for (int x : gridColumns) row[x] = kGrid;
    }
    for (int i = 0; i < count(); ++i) {
      PaintRow(row, tops.data() + std::size_t(i) * columnCount,
               bottoms.data() + std::size_t(i) * columnCount, width, y, colours[std::size_t(i)]);
    }
  }
  // Step marks go on after the image, so no series covers them.
  painter.drawImage(plot.topLeft(), area_);
  DrawStepMarks(painter, plot, Marks());

  if (count() == 0) {
    painter.setPen(QColor::fromRgb(kQuiet));
    DrawLabel(painter, plot, Qt::AlignCenter, QStringLiteral("No results file open"));
  }
}

void FitPlot::DrawAxes(QPainter& painter, const Layout& layout) const {
  // Just outside the data area, with their ticks and labels.
  const QRect& plot = layout.plot;
  painter.setPen(QColor::fromRgb(kAxis));
  // The axes lie one pixel outside the data area, left and below, so they cover no data pixel.
  const int axisX = plot.left() - 1, axisY = plot.bottom() + 1;
  painter.drawLine(axisX, plot.top(), axisX, axisY);
  painter.drawLine(axisX, axisY, plot.right(), axisY);
  const int line = QFontMetrics(font_).height();
  const int rateTicks = int(std::lround(layout.rate.top / layout.rate.step));
  for (int t = 0; t <= rateTicks; ++t) {
    const double value = t * layout.rate.step;
    const int y = RowOf(layout, value * 1000);
    painter.drawLine(axisX - 4, y, axisX - 1, y);
    // Tick labels end right-aligned 6 pixels left of the axis.
    DrawLabel(painter, QRect(kPad, y - line / 2, axisX - 6 - kPad, line),
              Qt::AlignRight | Qt::AlignVCenter, QString::number(value, 'f', layout.rate.decimals));
  }
  // The unit sits a line above the top tick's label.
  DrawLabel(painter, QRect(kPad, plot.top() - line / 2 - line - 2, plot.width() + axisX, line),
            Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("MB/s"));
  for (int p = 0; p <= 100; p += layout.percentStep) {
    const int x = ColumnOf(layout, p);
    painter.drawLine(x, axisY + 1, x, axisY + 4);
    // Each percent label is centred in an 80-pixel box on its tick.
    DrawLabel(painter, QRect(x - 40, axisY + 5, 80, line), Qt::AlignHCenter | Qt::AlignTop,
              QString::number(p) + QStringLiteral(" %"));
  }
  QString title = QStringLiteral("Position in % of the volume");
  // The step count is named only when every series has the same number of steps.
  if (count() > 0 && SameSteps())
    title += QStringLiteral(" (%1 steps)").arg(CountText(IndexOf(0).size()));
  DrawLabel(painter, QRect(plot.left(), axisY + 5 + line, plot.width(), line + 2),
            Qt::AlignHCenter | Qt::AlignTop, title);
}

std::vector<const StepMarks*> FitPlot::Marks() const {
  std::vector<const StepMarks*> marks;
  for (const auto& series : series_) {
    if (!series->marks) {
      try {
        // A series whose marks run out of memory keeps an empty StepMarks, not retried later.
        series->marks = FindStepMarks(series->block->samples());
      } catch (const std::bad_alloc&) {
        series->marks = StepMarks{};
      }
    }
    // The pointers point into the series and last until Clear destroys them.
    marks.push_back(&*series->marks);
  }
  return marks;
}

bool FitPlot::SameSteps() const {
  for (const auto& series : series_)
    if (series->index.size() != IndexOf(0).size()) return false;
  // Also true with no series, where IndexOf(0) is never reached.
  return true;
}

QString FitPlot::ReadoutAt(QPoint at, QSize size) const {
  if (count() == 0) return {};
  // Rebuilt at the given size, so column c is the one painted under the pointer.
  const Layout layout = LayoutFor(size);
  if (!layout.plot.contains(at)) return {};
  const int c = at.x() - layout.plot.left();
  const int width = layout.plot.width();

  const bool same = SameSteps();
  QStringList rates;
  QString where;
  for (int i = 0; i < count(); ++i) {
    const std::vector<Column>& columns = ColumnsOf(i, width);
    // A series with fewer columns than pixels has nothing here and is left out.
    if (std::size_t(c) >= columns.size()) continue;
    const Column& column = columns[std::size_t(c)];
    const QString rate = RangeOfRates(column.lo, column.hi);
    if (same) {
      if (where.isEmpty()) {
        // The first series with a column here gives the position as a share of its steps: begin
        // 250 of 1000 gives 25.0 %.
        const double percent = 100.0 * double(column.begin) / double(IndexOf(i).size());
        where = QStringLiteral("%1 %2 (%3 %)")
                    .arg(column.end - column.begin == 1 ? QStringLiteral("Step")
                                                        : QStringLiteral("Steps"),
                         Steps(column), QString::number(percent, 'f', 1));
      }
      rates << NameOf(i) + QLatin1Char(' ') + rate;
    } else {
      rates << QStringLiteral("%1 step %2 %3").arg(NameOf(i), Steps(column), rate);
    }
  }
  // Otherwise the position is the pixel's share of the width: column 100 of 400 gives 25.0 %.
  if (!same) {
    where = QString::number(100.0 * c / width, 'f', 1) + QStringLiteral(" %");
  }
  return where + QStringLiteral(": ") + rates.join(QStringLiteral(", "));
}

int FitPlot::LegendEntryAt(QPoint at, QSize size) const {
  const Layout layout = LayoutFor(size);
  for (std::size_t i = 0; i < layout.legend.size(); ++i)
    if (layout.legend[i].contains(at)) return int(i);
  // Also -1 with no series, whose layout has no entries.
  return -1;
}

}  // namespace pelora
