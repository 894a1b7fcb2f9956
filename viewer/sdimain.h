// The main window: a menu, the plot of the results files, and a status line
// that shows the hint of the menu item under the pointer.
//
// Two views of the same files: "Actual size", the classic plot (one pixel
// column per step, one row per 100 rate units, each file drawn over the
// last), and "Fit to window", every file as its own series fitted to the
// window with axes.
#pragma once

#include "record_file.h"
#include "results_file.h"
#include "ui_sdimain.h"

#include <QMainWindow>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

class QAction;
class QActionGroup;
class QLabel;
class LatencyView;
class TAboutBox;

class TPeloraForm : public QMainWindow, public Ui::TPeloraForm {
  Q_OBJECT

 public:
  // Asks the user for a file; an empty name means the user cancelled.
  using FileChooser = std::function<QString(QWidget* parent)>;

  enum class View { ActualSize, Fit, Latency };

  explicit TPeloraForm(QWidget* parent = nullptr);
  ~TPeloraForm() override;

  // Reads and plots `path` as if it had been chosen in the open dialog. A
  // file that cannot be taken in is reported in a message box (naming the
  // file and the reason) and on standard error, and false is returned; the
  // window stays as it was.
  bool OpenFile(const QString& path);
  // Plots what was read from `path`, or reports why nothing could be, as
  // above.
  bool ShowResults(pelora::ReadResult result, const QString& path = QString(),
                   const pelora::ReadDetail& detail = {});
  // Plots a run record read from `path` (a name ending in ".json"): its scan
  // in the fit and classic views as a results file, named by its device and
  // start, and its latency in the latency view. A record that cannot be
  // taken in, or holds no scan or no latency, is named in the status line;
  // the program goes on, and false is returned.
  bool ShowRecord(pelora::RecordResult result, const QString& path);

  void SetView(View view);
  View view() const;

  // The separator of the File menu.
  QAction* N1 = nullptr;
  // The open dialog; replaceable so the window can be driven without one.
  FileChooser OpenDialog;
  TAboutBox* AboutBox = nullptr;
  // The View menu's two items, one checked at a time.
  QActionGroup* ViewGroup = nullptr;
  // View > Latency and its page.
  QAction* LatencyItem = nullptr;
  LatencyView* LatencyView1 = nullptr;

  // The status line's own text, shown whenever no hint is: in the fit view
  // what is under the mouse, in the classic view notes on the plot. Hints
  // take the status line over while they are shown.
  QLabel* StatusText = nullptr;
  // The name of the last file opened, at the right of the status line.
  QLabel* FileNameLabel = nullptr;

  // The filter of the open dialog: every file, names without a dot too.
  static constexpr const char* kOpenFilter = "All Files (*)";

 public slots:
  void ShowHint(const QString& hint);
  void ExitItemClick();
  void OpenItemClick();
  void CloseAllItemClick();
  void About1Click();
  void FormCreate();

 private:
  // The message box of a failure, its text as ever and the file and the
  // reason under it; the same on standard error.
  void Report(const QString& text, const QString& path, const QString& reason);
  // Draws the files opened in the fit view into the classic plot, in order.
  bool CatchUpClassic();
  void ShowStatusText();

  // Files not yet drawn in the classic plot: it is drawn when shown.
  std::vector<std::shared_ptr<const pelora::SampleBlock>> classicPending_;
  QString classicNote_;
  QString readout_;
  QString latencyReadout_;
};
