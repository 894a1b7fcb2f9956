/*
 * Opens results files and run records and keeps them in three views: the fit plot, the classic
 * image and the latency page. OpenFile sends each path to ShowResults or ShowRecord. These add the
 * samples to the fit view at once and queue them in classicPending_, and CatchUpClassic draws that
 * queue into the image only while Actual size is the current page. ShowStatusText chooses the
 * status label's text for the current page from readout_, latencyReadout_ or classicNote_; menu
 * hints and notes cover it as temporary status-bar messages. Read failures go through Report to a
 * message box and standard error.
 */
#include "sdimain.h"

#include "about.h"
#include "file_name.h"
#include "latencyview.h"

#include <QActionGroup>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QScreen>

#include <cstdio>
#include <new>
#include <variant>

namespace {

// The image control's size at start, and again after Close all.
const QSize kFirstImageSize(542, 321);
// The most the file name takes of the status line, in pixels.
constexpr int kFileNameWidth = 240;

}  // namespace

TPeloraForm::TPeloraForm(QWidget* parent) : QMainWindow(parent) {
  // setupUi builds the actions, menus, pages and FitView1 that every later line uses, so it has to
  // run first.
  setupUi(this);
  connect(OpenItem, &QAction::triggered, this, &TPeloraForm::OpenItemClick);
  connect(CloseAllItem, &QAction::triggered, this, &TPeloraForm::CloseAllItemClick);
  connect(ExitItem, &QAction::triggered, this, &TPeloraForm::ExitItemClick);
  connect(About1, &QAction::triggered, this, &TPeloraForm::About1Click);
  connect(ActualSizeItem, &QAction::triggered, this, [this] { SetView(View::ActualSize); });
  connect(FitItem, &QAction::triggered, this, [this] { SetView(View::Fit); });

  // The group makes the view items exclusive, so checking one item unchecks the others; SetView
  // checks the item that matches the page it shows.
  ViewGroup = new QActionGroup(this);
  ViewGroup->addAction(ActualSizeItem);
  ViewGroup->addAction(FitItem);

  LatencyItem = new QAction(tr("&Latency"), this);
  LatencyItem->setObjectName(QStringLiteral("LatencyItem"));
  LatencyItem->setCheckable(true);
  LatencyItem->setStatusTip(
      tr("Request times of every pass of the opened run records, by percentile"));
  ViewMenu->addAction(LatencyItem);
  ViewGroup->addAction(LatencyItem);
  connect(LatencyItem, &QAction::triggered, this, [this] { SetView(View::Latency); });
  // view() identifies the latency page by comparing PlotPages' current widget with this page.
  LatencyView1 = new LatencyView(PlotPages);
  PlotPages->addWidget(LatencyView1);
  connect(LatencyView1, &LatencyView::ReadoutChanged, this, [this](const QString& text) {
    latencyReadout_ = text;
    if (!text.isEmpty()) StatusBar1->clearMessage();
    ShowStatusText();
  });

  // Each separator in the File menu is stored as N1 in turn, so with several separators N1 ends up
  // as the last one.
  for (QAction* action : FileMenu->actions()) {
    if (action->isSeparator()) {
      N1 = action;
      N1->setObjectName(QStringLiteral("N1"));
    }
  }

  // The default chooser lists every file; OpenItemClick calls whatever chooser OpenDialog holds at
  // that moment.
  OpenDialog = [](QWidget* owner) {
    return QFileDialog::getOpenFileName(owner, QString(), QString(),
                                        QString::fromLatin1(kOpenFilter));
  };

  AboutBox = new TAboutBox(this);

  // Neither label may widen the window: a long text is cut instead.
  StatusText = new QLabel(StatusBar1);
  StatusText->setObjectName(QStringLiteral("StatusText"));
  StatusText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  StatusBar1->addWidget(StatusText, 1);
  FileNameLabel = new QLabel(StatusBar1);
  FileNameLabel->setObjectName(QStringLiteral("FileNameLabel"));
  // This cap matches the width that ShowRecord and ShowResults elide the name to, so the label can
  // never widen the status line.
  FileNameLabel->setMaximumWidth(kFileNameWidth);
  StatusBar1->addPermanentWidget(FileNameLabel);
  connect(FitView1, &pelora::FitView::ReadoutChanged, this, [this](const QString& text) {
    readout_ = text;
    // The mouse is over the plot: no menu item is highlighted.
    if (!text.isEmpty()) StatusBar1->clearMessage();
    ShowStatusText();
  });

  // Centred on the screen.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = geometry();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }

  // FormCreate connects LatencyItem as well, so it can only run after LatencyItem exists.
  FormCreate();
}

TPeloraForm::~TPeloraForm() = default;

void TPeloraForm::FormCreate() {
  // The hint of the item under the pointer goes to the status line.
  for (QAction* action :
       {OpenItem, CloseAllItem, ExitItem, ActualSizeItem, FitItem, LatencyItem, About1}) {
    // A hover puts the tip up as a status-bar message over StatusText; the readout handlers clear
    // that message once the pointer is over a plot.
    connect(action, &QAction::hovered, this, [this, action] { ShowHint(action->statusTip()); });
  }
}

void TPeloraForm::ShowHint(const QString& hint) { StatusBar1->showMessage(hint); }

void TPeloraForm::ExitItemClick() { close(); }

void TPeloraForm::About1Click() { AboutBox->exec(); }

void TPeloraForm::OpenItemClick() {
  const QString path = OpenDialog(this);
  // An empty name means the dialog was cancelled, and nothing changes.
  if (path.isEmpty()) return;
  OpenFile(path);
}

// Clears all three views, the queue of undrawn blocks and the classic note, then shrinks the image
// back to its starting size.
void TPeloraForm::CloseAllItemClick() {
  FitView1->Clear();
  LatencyView1->Clear();
  classicPending_.clear();
  Image1->Clear(kFirstImageSize);
  classicNote_.clear();
  FileNameLabel->clear();
  FileNameLabel->setToolTip(QString());
  ShowStatusText();
}

TPeloraForm::View TPeloraForm::view() const {
  if (PlotPages->currentWidget() == LatencyView1) return View::Latency;
  return PlotPages->currentWidget() == FitView1 ? View::Fit : View::ActualSize;
}

// The item is checked first and then the page is switched. If drawing the queued blocks fails, the
// Actual size page stays shown and the failure is reported.
void TPeloraForm::SetView(View view) {
  (view == View::Fit       ? FitItem
   : view == View::Latency ? LatencyItem
                           : ActualSizeItem)
      ->setChecked(true);
  PlotPages->setCurrentWidget(view == View::Fit       ? static_cast<QWidget*>(FitView1)
                              : view == View::Latency ? static_cast<QWidget*>(LatencyView1)
                                                      : ImageScroller);
  if (view == View::ActualSize && !CatchUpClassic()) {
    Report(QString::fromLatin1(pelora::FailureText(pelora::ReadFailure::NoMemory)), QString(),
           tr("no memory for the classic plot"));
  }
  ShowStatusText();
}

bool TPeloraForm::OpenFile(const QString& path) {
  // Run records are read without a ReadDetail; any reason they fail comes back inside the
  // RecordResult itself.
  if (pelora::IsRunRecordName(path)) return ShowRecord(pelora::ReadRunRecordFile(path), path);
  pelora::ReadDetail detail;
  pelora::ReadResult result = pelora::ReadResultsFile(path, &detail);
  return ShowResults(std::move(result), path, detail);
}

bool TPeloraForm::ShowRecord(pelora::RecordResult result, const QString& path) {
  const QString shownPath = pelora::DisplayFileName(path);
  // A record that cannot be read appears only on the status line and standard error, with no
  // message box as results files get.
  if (const auto* why = std::get_if<QString>(&result)) {
    StatusBar1->showMessage(tr("%1 is not a run record that can be read: %2").arg(shownPath, *why));
    std::fprintf(stderr, "Pelora: %s: not a run record that can be read (%s)\n",
                 shownPath.toLocal8Bit().constData(), why->simplified().toLocal8Bit().constData());
    return false;
  }
  const pelora::RunRecord& record = std::get<pelora::RunRecord>(result);
  QStringList notes;
  // The scan is queued for the classic image before the fit view gets it; the record's label names
  // the series in place of the path.
  if (record.scan) {
    try {
      classicPending_.push_back(record.scan);
    } catch (const std::bad_alloc&) {
      Report(QString::fromLatin1(pelora::FailureText(pelora::ReadFailure::NoMemory)), path,
             tr("no memory for the plot"));
      return false;
    }
    if (!FitView1->AddSeries(record.label, record.scan) ||
        (view() == View::ActualSize && !CatchUpClassic())) {
      Report(QString::fromLatin1(pelora::FailureText(pelora::ReadFailure::NoMemory)), path,
             tr("no memory for the plot"));
      return false;
    }
  } else {
    notes << tr("%1: the record holds no scan").arg(record.label);
  }
  // A false return from AddRecord only adds a note; the scan already added stays plotted and true
  // is still returned.
  if (!LatencyView1->AddRecord(record.label, record.latency)) {
    notes << tr("%1: the record holds no latency data").arg(record.label);
  }
  FileNameLabel->setText(FileNameLabel->fontMetrics().elidedText(
      pelora::DisplayFileName(QFileInfo(path).fileName()), Qt::ElideMiddle, kFileNameWidth));
  FileNameLabel->setToolTip(shownPath);
  ShowStatusText();
  // The notes are shown after ShowStatusText as a temporary message above the status label.
  if (!notes.isEmpty()) StatusBar1->showMessage(notes.join(QStringLiteral("; ")));
  return true;
}

bool TPeloraForm::ShowResults(pelora::ReadResult result, const QString& path,
                              const pelora::ReadDetail& detail) {
  if (const auto* failure = std::get_if<pelora::ReadFailure>(&result)) {
    Report(QString::fromLatin1(pelora::FailureText(*failure)), path, detail.reason);
    return false;
  }
  const QString noMemory = QString::fromLatin1(pelora::FailureText(pelora::ReadFailure::NoMemory));
  std::shared_ptr<const pelora::SampleBlock> block;
  try {
    // The block moves into shared ownership, so the fit view and the classic queue hold the same
    // samples without a second copy.
    block = std::make_shared<const pelora::SampleBlock>(
        std::get<pelora::SampleBlock>(std::move(result)));
    classicPending_.push_back(block);
  } catch (const std::bad_alloc&) {
    Report(noMemory, path, tr("no memory for the plot"));
    return false;
  }
  // A path-less result is named by the series count: with two series already plotted it becomes
  // "results 3".
  const QString name = path.isEmpty() ? tr("results %1").arg(FitView1->plot().count() + 1) : path;
  if (!FitView1->AddSeries(name, block)) {
    // Taking the block back out leaves the queue as it was before this call.
    classicPending_.pop_back();  // the window stays as it was
    Report(noMemory, path, tr("no memory for the plot"));
    return false;
  }
  // The file is in the fit view; the classic plot tries again when shown.
  if (view() == View::ActualSize && !CatchUpClassic()) {
    Report(noMemory, path, tr("no memory for the classic plot"));
    return false;
  }
  FileNameLabel->setText(FileNameLabel->fontMetrics().elidedText(
      pelora::DisplayFileName(QFileInfo(name).fileName()), Qt::ElideMiddle, kFileNameWidth));
  FileNameLabel->setToolTip(pelora::DisplayFileName(name));
  ShowStatusText();
  // Extra bytes after the block do not stop the plot; they only add a status note.
  if (detail.bytesAfterBlock > 0) {
    StatusBar1->showMessage(
        tr("%1: %2 bytes after the samples; the file is longer than 4 + its length word")
            .arg(pelora::DisplayFileName(QFileInfo(name).fileName()))
            .arg(detail.bytesAfterBlock));
  }
  return true;
}

bool TPeloraForm::CatchUpClassic() {
  // Blocks are drawn in the order they were opened, so each file is painted over the one before.
  // The queue is cleared only after every block has been drawn.
  for (const auto& block : classicPending_) {
    if (!Image1->Plot(block->samples())) return false;
    // The widest picture Qt can show: the steps past it are not drawn.
    const std::size_t steps = block->samples().size();
    // classicNote_ ends up describing the last block drawn; a later block that fits clears the
    // note an earlier wide block set.
    if (steps > std::size_t(pelora::BarPlot::kMaxSide)) {
      QLocale locale = QLocale::c();
      // The C locale normally leaves out group separators; clearing its options puts them back, so
      // 1234567 becomes "1,234,567".
      locale.setNumberOptions({});  // with thousands separators
      classicNote_ =
          tr("Only the first %1 of %2 steps are plotted; View > Fit to window shows all")
              .arg(locale.toString(pelora::BarPlot::kMaxSide), locale.toString(qulonglong(steps)));
    } else {
      classicNote_.clear();
    }
  }
  classicPending_.clear();
  return true;
}

void TPeloraForm::ShowStatusText() {
  const View shown = view();
  if (shown == View::Latency) {
    StatusText->setText(latencyReadout_);
    FileNameLabel->setVisible(true);
    return;
  }
  if (shown != View::Fit) {
    StatusText->setText(classicNote_);
    FileNameLabel->setVisible(true);
    return;
  }
  // What is under the pointer first, over the whole line; otherwise the count
  // of marked steps beside the file name.
  const bool readout = !readout_.isEmpty();
  // While a readout is shown the file name is hidden, so the readout can use the whole line;
  // without one, the count of marked steps appears next to the name.
  StatusText->setText(readout ? readout_ : pelora::StepMarksText(FitView1->plot().Marks()));
  FileNameLabel->setVisible(!readout);
}

void TPeloraForm::Report(const QString& text, const QString& path, const QString& reason) {
  QStringList lines;
  // The path and the reason go under the fixed failure text in the box; either part is left out
  // when it is empty.
  if (!path.isEmpty()) lines << tr("File: %1").arg(pelora::DisplayFileName(path));
  if (!reason.isEmpty()) lines << reason;
  // One line: "Pelora: FILE: text (reason)".
  QString line = text;
  if (!path.isEmpty()) line = pelora::DisplayFileName(path) + QStringLiteral(": ") + line;
  if (!reason.isEmpty()) line += QStringLiteral(" (") + reason + QLatin1Char(')');
  // simplified() turns line breaks in the reason into spaces, which keeps each failure on one
  // stderr line, such as "Pelora: data.bin: read failed (reason)".
  std::fprintf(stderr, "Pelora: %s\n", line.simplified().toLocal8Bit().constData());
  QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), text, QMessageBox::Ok,
                  this);
  box.setInformativeText(lines.join(QLatin1Char('\n')));
  box.exec();
}
