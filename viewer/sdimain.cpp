#include "sdimain.h"

#include "about.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QScreen>

#include <variant>

TPeloraForm::TPeloraForm(QWidget* parent) : QMainWindow(parent) {
  setupUi(this);
  connect(OpenItem, &QAction::triggered, this, &TPeloraForm::OpenItemClick);
  connect(ExitItem, &QAction::triggered, this, &TPeloraForm::ExitItemClick);
  connect(About1, &QAction::triggered, this, &TPeloraForm::About1Click);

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

  StatusText = new QLabel(StatusBar1);
  StatusText->setObjectName(QStringLiteral("StatusText"));
  StatusBar1->addWidget(StatusText, 1);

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
  for (QAction* action : {OpenItem, ExitItem, About1}) {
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

void TPeloraForm::OpenFile(const QString& path) { ShowResults(pelora::ReadResultsFile(path)); }

void TPeloraForm::ShowResults(pelora::ReadResult result) {
  if (const auto* failure = std::get_if<pelora::ReadFailure>(&result)) {
    Fail(QString::fromLatin1(pelora::FailureText(*failure)));
    return;
  }
  auto block = std::get<pelora::SampleBlock>(std::move(result));
  const std::size_t steps = block.samples().size();
  if (!Image1->Plot(std::move(block))) {
    Fail(QString::fromLatin1(pelora::FailureText(pelora::ReadFailure::NoMemory)));
    return;
  }
  // The widest picture Qt can show: the steps past it are not drawn.
  if (steps > std::size_t(pelora::BarPlot::kMaxSide)) {
    QLocale locale = QLocale::c();
    locale.setNumberOptions({});  // with thousands separators
    StatusText->setText(
        tr("Only the first %1 of %2 steps are plotted")
            .arg(locale.toString(pelora::BarPlot::kMaxSide), locale.toString(qulonglong(steps))));
  } else {
    StatusText->clear();
  }
}

void TPeloraForm::Fail(const QString& text) {
  QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), text, QMessageBox::Ok,
                  this);
  box.exec();
  QCoreApplication::exit(1);
}
