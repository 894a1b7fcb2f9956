// The main window: a menu, the plot of a results file, and a status line
// that shows the hint of the menu item under the pointer.
#pragma once

#include "results_file.h"
#include "ui_sdimain.h"

#include <QMainWindow>
#include <QString>

#include <functional>

class QAction;
class QLabel;
class TAboutBox;

class TPeloraForm : public QMainWindow, public Ui::TPeloraForm {
  Q_OBJECT

 public:
  // Asks the user for a file; an empty name means the user cancelled.
  using FileChooser = std::function<QString(QWidget* parent)>;

  explicit TPeloraForm(QWidget* parent = nullptr);
  ~TPeloraForm() override;

  // Reads and plots `path` as if it had been chosen in the open dialog. A
  // file that cannot be taken in is reported in a message box, and the
  // application then leaves its event loop with code 1.
  void OpenFile(const QString& path);
  // Plots what was read, or reports why nothing could be, as above.
  void ShowResults(pelora::ReadResult result);

  // The separator of the File menu.
  QAction* N1 = nullptr;
  // The open dialog; replaceable so the window can be driven without one.
  FileChooser OpenDialog;
  TAboutBox* AboutBox = nullptr;

  // The status line's own text, shown whenever no hint is: notes on the
  // plot. Hints take the status line over while they are shown.
  QLabel* StatusText = nullptr;

  // The filter of the open dialog: every file, names without a dot too.
  static constexpr const char* kOpenFilter = "All Files (*)";

 public slots:
  void ShowHint(const QString& hint);
  void ExitItemClick();
  void OpenItemClick();
  void About1Click();
  void FormCreate();

 private:
  void Fail(const QString& text);
};
