#include "pelora_app.h"

#include "sdimain.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

int RunPelora(QApplication& app, const QStringList& arguments) {
  QApplication::setApplicationName(QStringLiteral("Pelora"));
  QApplication::setApplicationVersion(QStringLiteral("1.00.00"));

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Kelvarin results viewer"));
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addPositionalArgument(QStringLiteral("file"),
                               QStringLiteral("A results file (kelvarin.rst) to open at start."),
                               QStringLiteral("[file]"));
  parser.process(arguments);

  TPeloraForm PeloraForm;
  PeloraForm.show();

  const QStringList files = parser.positionalArguments();
  if (!files.isEmpty()) {
    // From inside the event loop, so that a failure can end it with code 1.
    const QString path = files.first();
    QTimer::singleShot(0, &PeloraForm, [&PeloraForm, path] { PeloraForm.OpenFile(path); });
  }
  return app.exec();
}
