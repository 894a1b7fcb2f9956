// The main window and the about box, driven as a user would: menus, access
// keys, hints, the open dialog, the plot, message boxes and exit codes.
#include "about.h"
#include "file_name.h"
#include "pelora_app.h"
#include "sdimain.h"
#include "test_files.h"

#include <QApplication>
#include <QFileDialog>
#include <QDir>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollBar>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

using testfiles::Results;
using testfiles::Words;

namespace {

constexpr QRgb kRed = qRgb(255, 0, 0);

// Watches, from the event loop, for a modal window and hands it to `handle`
// once. Modal windows run their own loop, so this is how a test answers them.
class ModalCatcher {
 public:
  explicit ModalCatcher(std::function<void(QWidget*)> handle) : handle_(std::move(handle)) {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        timer_.stop();
        ++seen_;
        handle_(modal);
      }
    });
    timer_.start();
  }
  int seen() const { return seen_; }

 private:
  std::function<void(QWidget*)> handle_;
  QTimer timer_;
  int seen_ = 0;
};

// Runs the application's event loop with `start` as its first event and
// returns its exit code; 99 when nothing ended it within the time. With
// `endAfterwards`, the loop ends with 42 once what `start` set going has been
// handled: proof that nothing else ended it.
int RunLoop(const std::function<void()>& start, bool endAfterwards = false) {
  QTimer::singleShot(0, start);
  QTimer end;
  end.setSingleShot(true);
  QObject::connect(&end, &QTimer::timeout, [] { QCoreApplication::exit(42); });
  if (endAfterwards) end.start(200);
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  guard.start(20000);
  return QApplication::exec();
}

void ShowActive(QWidget& window) {
  window.show();
  window.activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(&window));
}

bool LabelFits(const QLabel* label) {
  const QSize need = label->sizeHint();
  return need.width() <= label->width() && need.height() <= label->height() &&
         label->parentWidget()->rect().contains(label->geometry());
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir dir_;

  QString Write(const QString& name, const QByteArray& bytes) {
    const QString path = dir_.filePath(name);
    if (!testfiles::WriteFile(path, bytes)) qFatal("cannot write %s", qPrintable(path));
    return path;
  }

  // Writes `bytes` under a name given as the bytes the system sees.
  QByteArray WriteRaw(const QByteArray& name, const QByteArray& bytes) {
    const QByteArray path = QFile::encodeName(dir_.path()) + '/' + name;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size())
      qFatal("cannot write %s", path.constData());
    ::close(fd);
    return path;
  }

  // Runs the program with `arguments`; once `ready` holds for its window,
  // `inspect` sees the window and it is closed. Returns the exit code.
  static int RunStarted(const QStringList& arguments,
                        const std::function<bool(TPeloraForm&)>& ready,
                        const std::function<void(TPeloraForm&)>& inspect) {
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* form = qobject_cast<TPeloraForm*>(top);
        if (form && form->isVisible() && ready(*form)) {
          poll.stop();
          inspect(*form);
          form->ExitItem->trigger();
        }
      }
    });
    poll.start(10);
    return RunPelora(*qApp, arguments);
  }

  // Chooses `path` in the open dialog of `form` and counts the dialogs.
  static void Choose(TPeloraForm& form, const QString& path, int* asked = nullptr) {
    form.OpenDialog = [path, asked](QWidget*) {
      if (asked) ++*asked;
      return path;
    };
  }

  // Opens `path` through the File menu inside the event loop; returns the
  // exit code and the text of the message box, if one came.
  int OpenThroughMenu(TPeloraForm& form, const QString& path, QString* message,
                      QString* informative = nullptr) {
    Choose(form, path);
    ModalCatcher catcher([message, informative](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      if (!box) return;
      *message = box->text();
      if (informative) *informative = box->informativeText();
      if (box->buttons().size() != 1) *message += QStringLiteral(" [buttons != OK]");
      box->button(QMessageBox::Ok)->click();
    });
    return RunLoop([&form] { form.OpenItem->trigger(); }, /*endAfterwards=*/true);
  }

 private slots:
  void init() { QVERIFY(dir_.isValid()); }

  void componentsAndStart() {
    TPeloraForm form;
    form.show();
    QCOMPARE(form.windowTitle(), QStringLiteral("KelvarinShow - Kelvarin results viewer"));
    QCOMPARE(form.size(), QSize(550, 430));
    // Centred on the screen, give or take the frame the window system adds.
    const QPoint off = form.frameGeometry().center() - form.screen()->availableGeometry().center();
    QVERIFY2(qAbs(off.x()) <= 8 && qAbs(off.y()) <= 8,
             qPrintable(QString::number(off.x()) + ',' + QString::number(off.y())));

    QCOMPARE(form.menuBar(), form.MainMenu);
    QCOMPARE(form.statusBar(), form.StatusBar1);
    const char* names[] = {"MainMenu", "FileMenu", "OpenItem", "ExitItem",  "N1",
                           "Help1",    "About1",   "Image1",   "StatusBar1"};
    for (const char* name : names)
      QVERIFY2(form.findChild<QObject*>(QLatin1String(name)) != nullptr, name);
    QVERIFY(form.AboutBox != nullptr);

    // The image sits in a scroll area, empty, at its first size.
    QCOMPARE(form.ImageScroller->widget(), form.Image1);
    QCOMPARE(form.Image1->size(), QSize(542, 321));
    QVERIFY(form.Image1->picture().isNull());
    QVERIFY(form.StatusBar1->currentMessage().isEmpty());
  }

  void menuStructure() {
    TPeloraForm form;
    QCOMPARE(form.MainMenu->actions(),
             (QList<QAction*>{form.FileMenu->menuAction(), form.ViewMenu->menuAction(),
                              form.Help1->menuAction()}));
    QCOMPARE(form.FileMenu->title(), QStringLiteral("&File"));
    QCOMPARE(form.ViewMenu->title(), QStringLiteral("&View"));
    QCOMPARE(form.Help1->title(), QStringLiteral("&Help"));
    QCOMPARE(form.FileMenu->actions(),
             (QList<QAction*>{form.OpenItem, form.CloseAllItem, form.N1, form.ExitItem}));
    QCOMPARE(form.ViewMenu->actions(),
             (QList<QAction*>{form.ActualSizeItem, form.FitItem, form.LatencyItem}));
    QCOMPARE(form.LatencyItem->text(), QStringLiteral("&Latency"));
    QVERIFY(form.N1->isSeparator());
    QCOMPARE(form.N1->objectName(), QStringLiteral("N1"));
    QCOMPARE(form.Help1->actions(), QList<QAction*>{form.About1});

    struct Item {
      QAction* action;
      const char* text;
      const char* hint;
      QKeySequence shortcut;
    };
    const Item items[] = {
        {form.OpenItem, "&Open...", "Open a file", {}},
        {form.CloseAllItem, "Close &all", "Close all files and clear the plot", {}},
        {form.ExitItem, "E&xit", "Exit application", QKeySequence(Qt::ALT | Qt::Key_X)},
        {form.ActualSizeItem,
         "&Actual size",
         "One pixel column per step, one pixel row per 100 KBytes/sec",
         {}},
        {form.FitItem,
         "&Fit to window",
         "All files fitted to the window, with axes in MB/s and percent",
         {}},
        {form.About1, "&About...", "", {}},
    };
    for (const Item& item : items) {
      QCOMPARE(item.action->text(), QLatin1String(item.text));
      QCOMPARE(item.action->statusTip(), QLatin1String(item.hint));
      QCOMPARE(item.action->shortcut(), item.shortcut);
    }
    QCOMPARE(form.ExitItem->shortcut().toString(), QStringLiteral("Alt+X"));
  }

  // The hint of the item under the pointer reaches the status line; an item
  // without a hint clears it.
  void hintsReachStatusBar_data() {
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("hint");
    QTest::newRow("Open") << "OpenItem"
                          << "Open a file";
    QTest::newRow("Exit") << "ExitItem"
                          << "Exit application";
    QTest::newRow("About") << "About1"
                           << "";
    QTest::newRow("Close all") << "CloseAllItem"
                               << "Close all files and clear the plot";
    QTest::newRow("Fit to window")
        << "FitItem"
        << "All files fitted to the window, with axes in MB/s and percent";
  }

  void hintsReachStatusBar() {
    QFETCH(QString, item);
    QFETCH(QString, hint);
    TPeloraForm form;
    ShowActive(form);
    auto* action = form.findChild<QAction*>(item);
    QVERIFY(action);
    QMenu* menu = form.FileMenu;
    for (QMenu* candidate : {form.ViewMenu, form.Help1})
      if (candidate->actions().contains(action)) menu = candidate;

    // The pointer moving over the item in the open menu.
    form.StatusBar1->showMessage(QStringLiteral("before"));
    const QRect title = form.MainMenu->actionGeometry(menu->menuAction());
    QTest::mouseClick(form.MainMenu, Qt::LeftButton, {}, title.center());
    QTRY_VERIFY(menu->isVisible());
    const QPoint over = menu->actionGeometry(action).center();
    QTest::mouseMove(menu, over - QPoint(0, 1));
    QTest::mouseMove(menu, over);
    QTRY_COMPARE(menu->activeAction(), action);
    QTRY_COMPARE(form.StatusBar1->currentMessage(), hint);
    menu->hide();

    // Hovering by other means (the keyboard, assistive tools) does the same.
    form.StatusBar1->showMessage(QStringLiteral("before"));
    action->hover();
    QCOMPARE(form.StatusBar1->currentMessage(), hint);
  }

  void accessKeys() {
    TPeloraForm form;
    int asked = 0;
    Choose(form, QString(), &asked);
    ShowActive(form);
    QTest::keyClick(&form, Qt::Key_F, Qt::AltModifier);
    QTRY_VERIFY(form.FileMenu->isVisible());
    QTest::keyClick(form.FileMenu, Qt::Key_O);
    QTRY_COMPARE(asked, 1);
    QTRY_VERIFY(!form.FileMenu->isVisible());

    ModalCatcher catcher([](QWidget* modal) {
      if (auto* dialog = qobject_cast<QDialog*>(modal)) dialog->reject();
    });
    QTest::keyClick(&form, Qt::Key_H, Qt::AltModifier);
    QTRY_VERIFY(form.Help1->isVisible());
    QTest::keyClick(form.Help1, Qt::Key_A);
    QTRY_COMPARE(catcher.seen(), 1);
    QTRY_VERIFY(!form.AboutBox->isVisible());
  }

  void aboutBox() {
    TPeloraForm form;
    ShowActive(form);
    TAboutBox* box = form.AboutBox;
    QStringList problems;
    ModalCatcher catcher([&](QWidget* modal) {
      auto check = [&](bool ok, const QString& what) {
        if (!ok) problems << what;
      };
      check(modal == box, QStringLiteral("another window is modal"));
      check(box->windowTitle() == QStringLiteral("About"), QStringLiteral("caption"));
      check(box->ProductName->text() == QStringLiteral("KelvarinShow: Kelvarin results viewer"),
            QStringLiteral("product name"));
      check(box->Version->text() == QStringLiteral("Version 1.00.00  Build xxx  from 17-Feb-1998"),
            QStringLiteral("version"));
      check(!box->Comments->text().isEmpty() && !box->Label1->text().isEmpty(),
            QStringLiteral("our two lines"));
      check(box->size() == QSize(298, 218) && box->minimumSize() == QSize(298, 218) &&
                box->maximumSize() == QSize(298, 218),
            QStringLiteral("fixed size"));
      check(box->Panel1->geometry() == QRect(8, 8, 281, 161) &&
                box->Panel1->frameShadow() == QFrame::Sunken,
            QStringLiteral("panel"));
      for (QLabel* label : {box->ProductName, box->Version, box->Comments, box->Label1}) {
        check(label->parentWidget() == box->Panel1 && LabelFits(label),
              QStringLiteral("label cut off: ") + label->text());
      }
      check(box->OKButton->text() == QStringLiteral("OK") && box->OKButton->isDefault() &&
                box->OKButton->geometry() == QRect(120, 178, 65, 33),
            QStringLiteral("OK button"));
      check(box->focusWidget() == box->OKButton, QStringLiteral("focus"));
      // Enter presses the default button.
      QTest::keyClick(box, Qt::Key_Return);
    });
    form.About1->trigger();  // returns when the box is closed
    QCOMPARE(catcher.seen(), 1);
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QStringLiteral("; "))));
    QCOMPARE(box->result(), int(QDialog::Accepted));
    QVERIFY(!box->isVisible());
  }

  // Exit, Alt+X and the close box end the program with 0.
  void exitCodes_data() {
    QTest::addColumn<int>("how");
    QTest::newRow("File/Exit") << 0;
    QTest::newRow("Alt+X") << 1;
    QTest::newRow("close box") << 2;
  }

  void exitCodes() {
    QFETCH(int, how);
    TPeloraForm form;
    ShowActive(form);
    const int code = RunLoop([&form, how] {
      if (how == 0) form.ExitItem->trigger();
      if (how == 1) QTest::keyClick(&form, Qt::Key_X, Qt::AltModifier);
      if (how == 2) form.close();
    });
    QCOMPARE(code, 0);
    QVERIFY(!form.isVisible());
  }

  void cancelLeavesWindowAsItWas() {
    TPeloraForm form;
    ShowActive(form);
    int asked = 0;
    QString message;
    QCOMPARE(OpenThroughMenu(form, QString(), &message), 42);
    QVERIFY(message.isEmpty());
    QVERIFY(form.Image1->picture().isNull());
    QCOMPARE(form.Image1->size(), QSize(542, 321));

    // With a plot on show, too.
    QCOMPARE(OpenThroughMenu(form, Write("plot.rst", Results({300, 100})), &message), 42);
    const QImage before = form.Image1->picture();
    Choose(form, QString(), &asked);
    QCOMPARE(RunLoop([&form] { form.OpenItem->trigger(); }, /*endAfterwards=*/true), 42);
    QCOMPARE(asked, 1);
    QCOMPARE(form.Image1->picture(), before);
  }

  // The real open dialog: all files, and cancelling it draws nothing.
  void openDialog() {
    TPeloraForm form;
    ShowActive(form);
    QStringList filters;
    QFileDialog::FileMode mode = QFileDialog::AnyFile;
    ModalCatcher catcher([&](QWidget* modal) {
      if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
        filters = dialog->nameFilters();
        mode = dialog->fileMode();
        dialog->reject();
      }
    });
    const int code = RunLoop([&form] { form.OpenItem->trigger(); }, /*endAfterwards=*/true);
    QCOMPARE(code, 42);
    QCOMPARE(catcher.seen(), 1);
    QCOMPARE(filters, QStringList{QStringLiteral("All Files (*)")});
    QCOMPARE(mode, QFileDialog::ExistingFile);
    QVERIFY(form.Image1->picture().isNull());
  }

  // The real open dialog lists every file, names without a dot too (a
  // results file renamed to "run1" can be picked).
  void openDialogListsEveryFile() {
    const QString folder = dir_.filePath(QStringLiteral("listed"));
    QVERIFY(QDir().mkpath(folder));
    for (const char* name : {"run1", "kelvarin.rst", "run.2.rst"})
      Write(QStringLiteral("listed/") + QLatin1String(name), Results({100}));

    TPeloraForm form;
    ShowActive(form);
    QStringList listed;
    ModalCatcher catcher([&](QWidget* modal) {
      auto* dialog = qobject_cast<QFileDialog*>(modal);
      if (!dialog) return;
      dialog->setDirectory(folder);
      auto* view = dialog->findChild<QListView*>(QStringLiteral("listView"));
      if (view) {
        (void)QTest::qWaitFor(
            [&] {
              listed.clear();
              const QModelIndex root = view->rootIndex();
              for (int row = 0; row < view->model()->rowCount(root); ++row)
                listed << view->model()->index(row, 0, root).data().toString();
              return listed.size() >= 3;
            },
            5000);
      }
      dialog->reject();
    });
    QCOMPARE(RunLoop([&form] { form.OpenItem->trigger(); }, /*endAfterwards=*/true), 42);
    QCOMPARE(catcher.seen(), 1);
    listed.sort();
    QCOMPARE(listed, (QStringList{QStringLiteral("kelvarin.rst"), QStringLiteral("run.2.rst"),
                                  QStringLiteral("run1")}));
  }

  // Every failure from the File menu: its message box text, the file and
  // the reason under it, and the window as it was (no end, nothing drawn).
  void failures_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing file") << "missing" << QByteArray() << "cannot open file"
                                  << "No such file or directory";
    QTest::newRow("a directory") << "dir" << QByteArray() << "cannot open file"
                                 << "not a regular file (a folder)";
    // Neither is read: a FIFO or a device may never end.
    QTest::newRow("a FIFO holding a results file")
        << "fifo" << Results({100, 200}) << "cannot open file"
        << "not a regular file (a FIFO)";
    QTest::newRow("a device") << "/dev/zero" << QByteArray() << "cannot open file"
                              << "not a regular file (a device)";
    QTest::newRow("unreadable") << "/proc/self/mem" << QByteArray() << "failed to read file"
                                << "Input/output error";
    QTest::newRow("empty file") << "" << QByteArray() << "written != true"
                                << "the file is empty";
    QTest::newRow("3 bytes") << "" << QByteArray("\x0c\0\0", 3) << "written != true"
                             << "the file holds 3 bytes, less than its 4-byte length word";
    QTest::newRow("length 0") << "" << Results(0, Words({5})) << "cannot allocate memory"
                              << "the length word is 0: the file holds no samples";
    QTest::newRow("length 12, 8 bytes")
        << "" << Results(12, Words({5, 6})) << "readen != true"
        << "the length word promises 12 bytes of samples, the file holds 8";
    QTest::newRow("length 4 GiB - 1")
        << "" << Results(0xFFFFFFFFu, Words({5})) << "readen != true"
        << "the length word promises 4294967295 bytes of samples, the file holds 4";
  }

  void failures() {
    QFETCH(QString, file);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QFETCH(QString, reason);
    QString path;
    if (file == QStringLiteral("missing"))
      path = dir_.filePath(QStringLiteral("missing.rst"));
    else if (file == QStringLiteral("dir"))
      path = dir_.path();
    else if (file == QStringLiteral("fifo"))
      path = dir_.filePath(QStringLiteral("results.fifo"));
    else if (file.startsWith(QLatin1Char('/')))
      path = file;
    else
      path = Write(QStringLiteral("failing.rst"), bytes);

    // The FIFO's own end stays open with the bytes in it.
    const int fifo = file == QStringLiteral("fifo") && ::mkfifo(QFile::encodeName(path), 0600) == 0
                         ? ::open(QFile::encodeName(path).constData(), O_RDWR)
                         : -1;
    if (fifo >= 0) QCOMPARE(::write(fifo, bytes.constData(), size_t(bytes.size())), bytes.size());
    const auto closeFifo = qScopeGuard([fifo] {
      if (fifo >= 0) ::close(fifo);
    });

    TPeloraForm form;
    ShowActive(form);
    QString message;
    QString informative;
    QCOMPARE(OpenThroughMenu(form, path, &message, &informative), 42);
    QCOMPARE(message, text);
    QCOMPARE(informative, QStringLiteral("File: ") + path + QLatin1Char('\n') + reason);
    QVERIFY(form.Image1->picture().isNull());
    QCOMPARE(form.FitView1->plot().count(), 0);
  }

  // A sample block that cannot be read: the same box, and the window stays.
  void blockReadFailure() {
    TPeloraForm form;
    ShowActive(form);
    QString message;
    ModalCatcher catcher([&message](QWidget* modal) {
      if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        message = box->text();
        box->button(QMessageBox::Ok)->click();
      }
    });
    bool shown = true;
    QCOMPARE(RunLoop([&] { shown = form.ShowResults(pelora::ReadFailure::BlockReadFailed); },
                     /*endAfterwards=*/true),
             42);
    QVERIFY(!shown);
    QCOMPARE(message, QStringLiteral("read failed"));
  }

  // Two runs in the fit view, then a short file from the menu: after the
  // message every plot is still there, in both views, and the next file
  // opens as ever.
  void windowSurvivesBadFile() {
    TPeloraForm form;
    ShowActive(form);
    QString message;
    QCOMPARE(OpenThroughMenu(form, Write("run1.rst", Results({50000, 60000})), &message), 42);
    form.FitItem->trigger();
    QCOMPARE(OpenThroughMenu(form, Write("run2.rst", Results({70000, 20000, 90000})), &message),
             42);
    QVERIFY(message.isEmpty());
    const QImage fitBefore = form.FitView1->grab().toImage();

    QString informative;
    QCOMPARE(OpenThroughMenu(form, Write("short.rst", Results(400, Words({1, 2, 3}))), &message,
                             &informative),
             42);
    QCOMPARE(message, QStringLiteral("readen != true"));
    QVERIFY2(informative.contains(QStringLiteral("short.rst")) &&
                 informative.contains(QStringLiteral("promises 400 bytes")) &&
                 informative.contains(QStringLiteral("holds 12")),
             qPrintable(informative));
    QVERIFY(form.isVisible());
    QCOMPARE(form.FitView1->plot().count(), 2);
    QCOMPARE(form.FitView1->grab().toImage(), fitBefore);
    QCOMPARE(form.FileNameLabel->toolTip(), dir_.filePath(QStringLiteral("run2.rst")));
    form.ActualSizeItem->trigger();
    QCOMPARE(form.Image1->size(), QSize(3, 900));

    message.clear();
    QCOMPARE(OpenThroughMenu(form, Write("run3.rst", Results({100000})), &message), 42);
    QVERIFY(message.isEmpty());
    QCOMPARE(form.FitView1->plot().count(), 3);
  }

  // A file longer than 4 + its length word opens, with a warning in the
  // status bar.
  void bytesAfterTheSamples() {
    TPeloraForm form;
    ShowActive(form);
    QString message;
    QCOMPARE(OpenThroughMenu(form, Write("long.rst", Results(8, Words({300, 400, 7}))), &message),
             42);
    QVERIFY(message.isEmpty());
    QCOMPARE(form.Image1->canvas().redRowsAt(1), 4);
    const QString warning = form.StatusBar1->currentMessage();
    QVERIFY2(warning.contains(QStringLiteral("long.rst")) &&
                 warning.contains(QStringLiteral("4 bytes after the samples")),
             qPrintable(warning));

    // A file of exactly 4 + L bytes: no warning.
    form.StatusBar1->clearMessage();
    QCOMPARE(OpenThroughMenu(form, Write("exact.rst", Results({300})), &message), 42);
    QVERIFY(form.StatusBar1->currentMessage().isEmpty());
  }

  void plotsChosenFile() {
    TPeloraForm form;
    ShowActive(form);
    QString message;
    QCOMPARE(OpenThroughMenu(form, Write("three.rst", Results({99, 100, 250})), &message), 42);
    QVERIFY(message.isEmpty());

    const QImage picture = form.Image1->picture();
    QCOMPARE(picture.size(), QSize(3, 321));
    QCOMPARE(form.Image1->size(), QSize(3, 321));
    QVERIFY(picture.pixel(0, 0) != kRed);
    QCOMPARE(picture.pixel(1, 0), kRed);
    QVERIFY(picture.pixel(1, 1) != kRed);
    QCOMPARE(picture.pixel(2, 0), kRed);
    QCOMPARE(picture.pixel(2, 1), kRed);
    QVERIFY(picture.pixel(2, 2) != kRed);

    // And that is what the window paints.
    const QImage shown = form.ImageScroller->viewport()->grab().toImage();
    QCOMPARE(shown.pixel(1, 0), kRed);
    QCOMPARE(shown.pixel(2, 1), kRed);
    QVERIFY(shown.pixel(0, 0) != kRed);
    QVERIFY(shown.pixel(1, 1) != kRed);
    QVERIFY(shown.pixel(3, 0) != kRed);

    // A length of 10: two samples.
    QCOMPARE(
        OpenThroughMenu(form, Write("ten.rst", Results(10, Words({100, 200}) + "zz")), &message),
        42);
    QCOMPARE(form.Image1->size(), QSize(2, 321));
  }

  // Later files are drawn over the picture.
  void laterFileDrawnOver() {
    TPeloraForm form;
    ShowActive(form);
    QString message;
    QCOMPARE(OpenThroughMenu(form, Write("a.rst", Results({500, 0, 100})), &message), 42);
    QCOMPARE(OpenThroughMenu(form, Write("b.rst", Results({100, 300, 0})), &message), 42);
    QVERIFY(message.isEmpty());
    const pelora::BarPlot& canvas = form.Image1->canvas();
    QCOMPARE(canvas.redRowsAt(0), 5);
    QCOMPARE(canvas.redRowsAt(1), 3);
    QCOMPARE(canvas.redRowsAt(2), 1);
  }

  // A plot wider and taller than the window scrolls, and the tallest bar's
  // last row is there at the bottom.
  void largePlotScrolls() {
    TPeloraForm form;
    ShowActive(form);
    std::vector<quint32> samples(1000, 100);
    samples.back() = 60000;
    QString message;
    QCOMPARE(OpenThroughMenu(form, Write("large.rst", Results(samples)), &message), 42);
    QCOMPARE(form.Image1->size(), QSize(1000, 600));

    QScrollBar* across = form.ImageScroller->horizontalScrollBar();
    QScrollBar* down = form.ImageScroller->verticalScrollBar();
    QVERIFY(across->maximum() > 0);
    QVERIFY(down->maximum() > 0);
    across->setValue(across->maximum());
    down->setValue(down->maximum());
    QWidget* viewport = form.ImageScroller->viewport();
    const QImage shown = viewport->grab().toImage();
    const int right = viewport->width() - 1, bottom = viewport->height() - 1;
    QCOMPARE(shown.pixel(right, bottom), kRed);
    QVERIFY(shown.pixel(right - 1, bottom) != kRed);
  }

  // A file named on the command line is opened at start.
  void commandLine() {
    const QString path = Write("start.rst", Results({100, 0, 200}));
    QImage picture;
    ModalCatcher never([](QWidget*) {});
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* form = qobject_cast<TPeloraForm*>(top);
        if (form && form->isVisible() && !form->Image1->picture().isNull()) {
          picture = form->Image1->picture();
          poll.stop();
          form->ExitItem->trigger();
        }
      }
    });
    poll.start(10);
    QCOMPARE(RunPelora(*qApp, {QStringLiteral("Pelora"), path}), 0);
    QCOMPARE(never.seen(), 0);
    QCOMPARE(picture.size(), QSize(3, 321));
    QCOMPARE(picture.pixel(0, 0), kRed);
    QVERIFY(picture.pixel(1, 0) != kRed);
    QCOMPARE(picture.pixel(2, 1), kRed);
  }

  // A name that is not valid UTF-8 is opened as the bytes it is: named on
  // the command line (from argv), and chosen in the dialog, which shows each
  // such byte as U+FFFD.
  void namesThatAreNotUtf8() {
    const QByteArray raw = WriteRaw("r\xFFn\xC3.rst", Results({100, 0, 200}));
    QVERIFY(!QFile::exists(QFile::decodeName(raw)));  // Qt's own round trip loses it

    const char* argv[] = {"Pelora", raw.constData()};
    QImage picture;
    ModalCatcher never([](QWidget* modal) {
      if (auto* box = qobject_cast<QMessageBox*>(modal)) box->button(QMessageBox::Ok)->click();
    });
    const int code = RunStarted(
        pelora::DecodeArguments(2, argv),
        [](TPeloraForm& form) { return !form.Image1->picture().isNull(); },
        [&](TPeloraForm& form) { picture = form.Image1->picture(); });
    QCOMPARE(code, 0);
    QCOMPARE(never.seen(), 0);
    QCOMPARE(picture.size(), QSize(3, 321));
    QCOMPARE(picture.pixel(2, 1), kRed);

    TPeloraForm form;
    ShowActive(form);
    QString message;
    QCOMPARE(OpenThroughMenu(form, QFile::decodeName(raw), &message), 42);
    QCOMPARE(message, QString());
    QCOMPARE(form.Image1->canvas().redRowsAt(2), 2);
  }

  // Steps past the widest picture are not drawn in the classic plot, and
  // the status line says so.
  void stepsPastTheWidestPicture() {
    TPeloraForm form;
    ShowActive(form);
    const std::size_t steps = std::size_t(pelora::BarPlot::kMaxSide) + 5;
    auto words = std::make_unique<quint32[]>(steps);
    std::fill_n(words.get(), steps, 250u);
    QCOMPARE(
        RunLoop(
            [&] {
              form.ShowResults(pelora::SampleBlock(std::move(words), steps, quint32(4 * steps)));
            },
            /*endAfterwards=*/true),
        42);
    QCOMPARE(form.Image1->canvas().size().width(), pelora::BarPlot::kMaxSide);
    QString shown;
    for (QLabel* label : form.StatusBar1->findChildren<QLabel*>())
      if (label->isVisible()) shown += label->text();
    QVERIFY2(shown.contains(QStringLiteral("16,777,215")) &&
                 shown.contains(QStringLiteral("16,777,220")),
             qPrintable(shown));

    // A file that fits takes the note away.
    QCOMPARE(OpenThroughMenu(form, Write("small.rst", Results({300})), &shown), 42);
    for (QLabel* label : form.StatusBar1->findChildren<QLabel*>())
      QVERIFY2(!label->text().contains(QStringLiteral("16,777,215")), qPrintable(label->text()));
  }

  // The View menu: Actual size checked at start, one item checked at a
  // time, each showing its page; reachable by its access keys.
  void viewMenu() {
    TPeloraForm form;
    ShowActive(form);
    QVERIFY(form.ActualSizeItem->isChecked());
    QVERIFY(!form.FitItem->isChecked());
    QCOMPARE(form.view(), TPeloraForm::View::ActualSize);
    QCOMPARE(form.PlotPages->currentWidget(), form.ImageScroller);

    QTest::keyClick(&form, Qt::Key_V, Qt::AltModifier);
    QTRY_VERIFY(form.ViewMenu->isVisible());
    QTest::keyClick(form.ViewMenu, Qt::Key_F);
    QTRY_COMPARE(form.PlotPages->currentWidget(), form.FitView1);
    QVERIFY(form.FitItem->isChecked());
    QVERIFY(!form.ActualSizeItem->isChecked());
    QCOMPARE(form.view(), TPeloraForm::View::Fit);

    form.ActualSizeItem->trigger();
    QCOMPARE(form.PlotPages->currentWidget(), form.ImageScroller);
    QVERIFY(form.ActualSizeItem->isChecked() && !form.FitItem->isChecked());
    // Choosing the checked item again keeps it checked.
    form.ActualSizeItem->trigger();
    QVERIFY(form.ActualSizeItem->isChecked());
  }

  // Files opened in the fit view are drawn into the classic plot when it is
  // shown, one over the other as ever: the same picture as opening them
  // there.
  void classicViewAfterFitView() {
    const QString first = Write("first.rst", Results({500, 0, 700, 900}));
    const QString second = Write("second.rst", Results({100, 300}));
    TPeloraForm there;
    TPeloraForm fit;
    ShowActive(fit);
    fit.FitItem->trigger();
    QString message;
    for (const QString& path : {first, second}) {
      QCOMPARE(OpenThroughMenu(there, path, &message), 42);
      QCOMPARE(OpenThroughMenu(fit, path, &message), 42);
    }
    QCOMPARE(fit.FitView1->plot().count(), 2);
    fit.ActualSizeItem->trigger();
    QVERIFY(!there.Image1->picture().isNull());
    QCOMPARE(fit.Image1->picture(), there.Image1->picture());
    QCOMPARE(fit.Image1->size(), there.Image1->size());
  }

  // Each file its own series, in its own colour, with a legend entry naming
  // it and its summary as the entry's tooltip; the last file's name in the
  // status line.
  void seriesAndLegend() {
    std::vector<quint32> fast(800), slow(800);
    for (std::size_t i = 0; i < fast.size(); ++i) {
      fast[i] = 500000 + quint32(i % 5) * 1000;
      slow[i] = 200000 - quint32(i) * 100;
    }
    TPeloraForm form;
    ShowActive(form);
    form.FitItem->trigger();
    QString message;
    QCOMPARE(OpenThroughMenu(form, Write("ssd.rst", Results(fast)), &message), 42);
    QCOMPARE(OpenThroughMenu(form, Write("hdd.rst", Results(slow)), &message), 42);
    const pelora::FitPlot& plot = form.FitView1->plot();
    QCOMPARE(plot.count(), 2);
    QCOMPARE(plot.NameOf(0), QStringLiteral("ssd.rst"));
    QCOMPARE(plot.NameOf(1), QStringLiteral("hdd.rst"));
    QCOMPARE(form.FileNameLabel->text(), QStringLiteral("hdd.rst"));

    const QImage shown = form.FitView1->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const pelora::FitPlot::Layout layout = plot.LayoutFor(form.FitView1->size());
    for (int i = 0; i < 2; ++i) {
      const QRect& entry = layout.legend[std::size_t(i)];
      QCOMPARE(shown.pixel(entry.left() + 2, entry.center().y()),
               pelora::FitPlot::ColourOf(i).rgb());
      int inPlot = 0;
      for (int y = layout.plot.top(); y <= layout.plot.bottom(); ++y)
        inPlot += shown.pixel(layout.plot.center().x(), y) == pelora::FitPlot::ColourOf(i).rgb();
      QVERIFY2(inPlot > 0, "series not drawn");

      QHelpEvent help(QEvent::ToolTip, entry.center(), form.FitView1->mapToGlobal(entry.center()));
      QApplication::sendEvent(form.FitView1, &help);
      QTRY_COMPARE(QToolTip::text(), plot.SummaryText(i));
    }
    QVERIFY(plot.SummaryText(0).startsWith(QStringLiteral("ssd.rst: 800 samples; min 500.0")));
    QToolTip::hideText();
  }

  // Under the mouse, the status line tells the step, its position and the
  // rate; a menu item's hint takes the line while the item is highlighted.
  void statusReadout() {
    std::vector<quint32> samples(1000, 100000);
    samples[600] = 20000;
    TPeloraForm form;
    ShowActive(form);
    form.FitItem->trigger();
    QString message;
    QCOMPARE(OpenThroughMenu(form, Write("readout.rst", Results(samples)), &message), 42);
    const pelora::FitPlot& plot = form.FitView1->plot();
    const pelora::FitPlot::Layout layout = plot.LayoutFor(form.FitView1->size());
    const std::vector<pelora::Column>& columns = plot.ColumnsOf(0, layout.plot.width());
    const auto holds = std::find_if(columns.begin(), columns.end(), [](const pelora::Column& c) {
      return c.begin <= 600 && 600 < c.end;
    });
    const QPoint over(layout.plot.left() + int(holds - columns.begin()), layout.plot.center().y());

    QTest::mouseMove(form.FitView1, over);
    QTRY_VERIFY(form.StatusText->isVisible());
    const QString expected = plot.ReadoutAt(over, form.FitView1->size());
    QVERIFY2(expected.contains(QStringLiteral("20.0")) && expected.contains(QStringLiteral("600")),
             qPrintable(expected));
    QCOMPARE(form.StatusText->text(), expected);

    // A hint wins while it is shown.
    form.FitItem->hover();
    QCOMPARE(form.StatusBar1->currentMessage(), form.FitItem->statusTip());
    QVERIFY(!form.StatusText->isVisible());
    // Back over the plot: the readout again.
    QTest::mouseMove(form.FitView1, over + QPoint(1, 0));
    QTRY_VERIFY(form.StatusText->isVisible());
    QVERIFY(form.StatusBar1->currentMessage().isEmpty());
    QCOMPARE(form.StatusText->text(), plot.ReadoutAt(over + QPoint(1, 0), form.FitView1->size()));

    // Off the data: no readout, but the count of marked steps (step 600 is
    // under a quarter of the median rate).
    QTest::mouseMove(form.FitView1, QPoint(1, 1));
    QTRY_COMPARE(form.StatusText->text(), QStringLiteral("0 unreadable steps, 1 slow steps"));
    // The classic view has its own status text.
    QTest::mouseMove(form.FitView1, over);
    QTRY_VERIFY(!form.StatusText->text().isEmpty());
    form.ActualSizeItem->trigger();
    QCOMPARE(form.StatusText->text(), QString());
  }

  // The readout has the whole status line: the file name beside it makes
  // way while it is shown, and comes back when the mouse leaves the data.
  void readoutHasTheRoom() {
    TPeloraForm form;
    ShowActive(form);
    form.FitItem->trigger();
    QString message;
    const QString name = QStringLiteral("kelvarin-run-of-the-seventeenth.rst");
    QCOMPARE(OpenThroughMenu(form, Write(name, Results({100000, 5000, 70000})), &message), 42);
    QVERIFY(form.FileNameLabel->isVisible());
    const pelora::FitPlot::Layout layout = form.FitView1->plot().LayoutFor(form.FitView1->size());
    QTest::mouseMove(form.FitView1, layout.plot.center());
    QTRY_VERIFY(form.StatusText->text().contains(name));
    QApplication::processEvents();
    QVERIFY(!form.FileNameLabel->isVisible());
    QVERIFY2(form.StatusText->sizeHint().width() <= form.StatusText->width(),
             qPrintable(QStringLiteral("%1 px of text in %2 px")
                            .arg(form.StatusText->sizeHint().width())
                            .arg(form.StatusText->width())));
    QTest::mouseMove(form.FitView1, QPoint(1, 1));
    QTRY_VERIFY(form.FileNameLabel->isVisible());
    QCOMPARE(form.FileNameLabel->text(), name);
  }

  // A long file name or readout is cut, never widens the window.
  void longTextsKeepTheWindowSize() {
    TPeloraForm form;
    ShowActive(form);
    form.FitItem->trigger();
    const QSize before = form.size();
    QString message;
    for (int i = 0; i < 4; ++i) {
      const QString name = QString(120, QLatin1Char('a' + i)) + QStringLiteral(".rst");
      QCOMPARE(OpenThroughMenu(form, Write(name, Results({100000, 5000, 70000})), &message), 42);
    }
    const pelora::FitPlot::Layout layout = form.FitView1->plot().LayoutFor(form.FitView1->size());
    QTest::mouseMove(form.FitView1, layout.plot.center());
    QTRY_VERIFY(form.StatusText->text().size() > 400);
    QApplication::processEvents();
    QCOMPARE(form.size(), before);
    QVERIFY(form.FileNameLabel->width() <= 240);
    QVERIFY(form.FileNameLabel->text().startsWith(QLatin1Char('d')));
    // The legend's names are cut too, and leave room for the plot.
    for (const QRect& entry : layout.legend) QVERIFY(entry.right() < form.FitView1->width());
    QVERIFY(layout.plot.height() > form.FitView1->height() / 2);
  }

  // Close all empties both views; what is opened afterwards stands alone.
  void closeAll() {
    TPeloraForm form;
    ShowActive(form);
    QString message;
    QCOMPARE(OpenThroughMenu(form, Write("tall.rst", Results({90000, 90000})), &message), 42);
    form.FitItem->trigger();
    QCOMPARE(OpenThroughMenu(form, Write("other.rst", Results({500})), &message), 42);
    QCOMPARE(form.FitView1->plot().count(), 2);

    form.CloseAllItem->trigger();
    QCOMPARE(form.FitView1->plot().count(), 0);
    QVERIFY(form.FileNameLabel->text().isEmpty());
    form.ActualSizeItem->trigger();
    QVERIFY(form.Image1->picture().isNull());
    QCOMPARE(form.Image1->size(), QSize(542, 321));

    QCOMPARE(OpenThroughMenu(form, Write("after.rst", Results({300})), &message), 42);
    QCOMPARE(form.Image1->picture().size(), QSize(1, 321));
    QCOMPARE(form.Image1->canvas().redRowsAt(0), 3);
    QCOMPARE(form.FitView1->plot().count(), 1);
  }

  // --view fit and several files: all opened in turn, in the fit view.
  void commandLineFitView() {
    const QString a = Write("cl-a.rst", Results({100000, 110000}));
    const QString b = Write("cl-b.rst", Results({50000}));
    int series = 0;
    QStringList names;
    bool fit = false;
    const int code = RunStarted(
        {QStringLiteral("Pelora"), QStringLiteral("--view"), QStringLiteral("fit"), a, b},
        [](TPeloraForm& form) { return form.FitView1->plot().count() == 2; },
        [&](TPeloraForm& form) {
          series = form.FitView1->plot().count();
          names << form.FitView1->plot().NameOf(0) << form.FitView1->plot().NameOf(1);
          fit = form.view() == TPeloraForm::View::Fit && form.FitItem->isChecked();
        });
    QCOMPARE(code, 0);
    QCOMPARE(series, 2);
    QCOMPARE(names, (QStringList{QStringLiteral("cl-a.rst"), QStringLiteral("cl-b.rst")}));
    QVERIFY(fit);

    // An unknown view is refused before any window opens.
    QCOMPARE(RunPelora(*qApp, {QStringLiteral("Pelora"), QStringLiteral("--view=wide"), a}), 1);
  }

  // A file named on the command line that cannot be read still ends the
  // program with 1, after its box; standard error has the same in one line.
  void commandLineFailure() {
    const QString path = Write("start-empty.rst", QByteArray());
    const QString after = Write("start-after.rst", Results({300}));
    QString message;
    ModalCatcher catcher([&message](QWidget* modal) {
      if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        message = box->text();
        box->button(QMessageBox::Ok)->click();
      }
    });
    QTemporaryFile errors;
    QVERIFY(errors.open());
    std::fflush(stderr);
    const int saved = ::dup(2);
    ::dup2(errors.handle(), 2);
    const int code = RunPelora(*qApp, {QStringLiteral("Pelora"), path, after});
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    QCOMPARE(code, 1);
    QCOMPARE(message, QStringLiteral("written != true"));
    errors.seek(0);
    QCOMPARE(QString::fromLocal8Bit(errors.readAll()),
             QStringLiteral("Pelora: ") + path +
                 QStringLiteral(": written != true (the file is empty)\n"));
  }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
