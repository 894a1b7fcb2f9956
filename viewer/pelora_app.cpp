/*
 * Sets the application identity and parses the command line into a start view and a list of files.
 * It then shows the main form and runs the event loop. Files are opened in order by a zero-delay
 * timer after the loop has started, and the loop's return value is the exit code.
 */
#include "pelora_app.h"

#include "sdimain.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

#include <cstdio>

int RunPelora(QApplication& app, const QStringList& arguments) {
  QApplication::setApplicationName(QStringLiteral("Pelora"));
  QApplication::setApplicationVersion(QStringLiteral("1.00.00"));

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Kelvarin results viewer"));
  parser.addHelpOption();
  parser.addVersionOption();
  const QCommandLineOption viewOption(
      QStringLiteral("view"),
      QStringLiteral("The view at start: actual (one pixel per step, the default) or fit (all "
                     "files fitted to the window)."),
      QStringLiteral("view"), QStringLiteral("actual"));
  parser.addOption(viewOption);
  parser.addPositionalArgument(
      QStringLiteral("files"),
      QStringLiteral("Results files (kelvarin.rst) to open at start, in this order."),
      QStringLiteral("[file...]"));
  // process() handles --help, --version and unknown options itself, printing and ending the
  // program.
  parser.process(arguments);

  const QString view = parser.value(viewOption);
  // An unknown view is refused with code 1 before any window is shown.
  if (view != QStringLiteral("actual") && view != QStringLiteral("fit")) {
    std::fprintf(stderr, "Pelora: --view takes actual or fit, not \"%s\"\n", qPrintable(view));
    return 1;
  }

  // The form lives in this stack frame until app.exec() returns, and the timer's lambda depends on
  // that because it captures the form by reference.
  TPeloraForm PeloraForm;
  if (view == QStringLiteral("fit")) PeloraForm.SetView(TPeloraForm::View::Fit);
  PeloraForm.show();

  const QStringList files = parser.positionalArguments();
  if (!files.isEmpty()) {
    // From inside the event loop, so that a failure can end it with code 1
    // (scripts rely on it); the files after a failed one are not opened.
    QTimer::singleShot(0, &PeloraForm, [&PeloraForm, files] {
      for (const QString& path : files) {
        if (!PeloraForm.OpenFile(path)) {
          QCoreApplication::exit(1);
          break;
        }
      }
    });
  }
  return app.exec();
}
