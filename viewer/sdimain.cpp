#include "sdimain.h"

#include "about.h"
#include "file_name.h"

#include <QActionGroup>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QScreen>

#include <new>
#include <variant>

namespace {

// The image control's size at start, and again after Close all.
const QSize kFirstImageSize(542, 321);
// The most the file name takes of the status line, in pixels.
constexpr int kFileNameWidth = 240;

}  // namespace

TPeloraForm::TPeloraForm(QWidget* parent) : QMainWindow(parent) {
  setupUi(this);
  connect(OpenItem, &QAction::triggered, this, &TPeloraForm::OpenItemClick);
  connect(CloseAllItem, &QAction::triggered, this, &TPeloraForm::CloseAllItemClick);
  connect(ExitItem, &QAction::triggered, this, &TPeloraForm::ExitItemClick);
  connect(About1, &QAction::triggered, this, &TPeloraForm::About1Click);
  connect(ActualSizeItem, &QAction::triggered, this, [this] { SetView(View::ActualSize); });
  connect(FitItem, &QAction::triggered, this, [this] { SetView(View::Fit); });

  ViewGroup = new QActionGroup(this);
  ViewGroup->addAction(ActualSizeItem);
  ViewGroup->addAction(FitItem);

  for (QAction* action : FileMenu->actions()) {
    if (action->isSeparator()) {
      N1 = action;
      N1->setObjectName(QStringLiteral("N1"));
    }
  }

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

  FormCreate();
}

TPeloraForm::~TPeloraForm() = default;

void TPeloraForm::FormCreate() {
  // The hint of the item under the pointer goes to the status line.
  for (QAction* action : {OpenItem, CloseAllItem, ExitItem, ActualSizeItem, FitItem, About1}) {
    connect(action, &QAction::hovered, this, [this, action] { ShowHint(action->statusTip()); });
  }
}

void TPeloraForm::ShowHint(const QString& hint) { StatusBar1->showMessage(hint); }

void TPeloraForm::ExitItemClick() { close(); }

void TPeloraForm::About1Click() { AboutBox->exec(); }

void TPeloraForm::OpenItemClick() {
  const QString path = OpenDialog(this);
  if (path.isEmpty()) return;
  OpenFile(path);
}

void TPeloraForm::CloseAllItemClick() {
  FitView1->Clear();
  classicPending_.clear();
  Image1->Clear(kFirstImageSize);
  classicNote_.clear();
  FileNameLabel->clear();
  FileNameLabel->setToolTip(QString());
  ShowStatusText();
}

TPeloraForm::View TPeloraForm::view() const {
  return PlotPages->currentWidget() == FitView1 ? View::Fit : View::ActualSize;
}

void TPeloraForm::SetView(View view) {
  (view == View::Fit ? FitItem : ActualSizeItem)->setChecked(true);
  PlotPages->setCurrentWidget(view == View::Fit ? static_cast<QWidget*>(FitView1) : ImageScroller);
  if (view == View::ActualSize && !CatchUpClassic()) {
    Fail(QString::fromLatin1(pelora::FailureText(pelora::ReadFailure::NoMemory)));
    return;
  }
  ShowStatusText();
}

void TPeloraForm::OpenFile(const QString& path) {
  ShowResults(pelora::ReadResultsFile(path), path);
}

void TPeloraForm::ShowResults(pelora::ReadResult result, const QString& path) {
  if (const auto* failure = std::get_if<pelora::ReadFailure>(&result)) {
    Fail(QString::fromLatin1(pelora::FailureText(*failure)));
    return;
  }
  std::shared_ptr<const pelora::SampleBlock> block;
  try {
    block = std::make_shared<const pelora::SampleBlock>(
        std::get<pelora::SampleBlock>(std::move(result)));
    classicPending_.push_back(block);
  } catch (const std::bad_alloc&) {
    block.reset();
  }
  const QString name = path.isEmpty() ? tr("results %1").arg(FitView1->plot().count() + 1) : path;
  if (!block || !FitView1->AddSeries(name, block) ||
      (view() == View::ActualSize && !CatchUpClassic())) {
    Fail(QString::fromLatin1(pelora::FailureText(pelora::ReadFailure::NoMemory)));
    return;
  }
  FileNameLabel->setText(FileNameLabel->fontMetrics().elidedText(
      pelora::DisplayFileName(QFileInfo(name).fileName()), Qt::ElideMiddle, kFileNameWidth));
  FileNameLabel->setToolTip(pelora::DisplayFileName(name));
  ShowStatusText();
}

bool TPeloraForm::CatchUpClassic() {
  for (const auto& block : classicPending_) {
    if (!Image1->Plot(block->samples())) return false;
    // The widest picture Qt can show: the steps past it are not drawn.
    const std::size_t steps = block->samples().size();
    if (steps > std::size_t(pelora::BarPlot::kMaxSide)) {
      QLocale locale = QLocale::c();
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
  StatusText->setText(view() == View::Fit ? readout_ : classicNote_);
}

void TPeloraForm::Fail(const QString& text) {
  failed_ = true;
  QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), text, QMessageBox::Ok,
                  this);
  box.exec();
  QCoreApplication::exit(1);
}
