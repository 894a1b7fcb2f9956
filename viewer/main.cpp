// Pelora: plots the rate samples of a kelvarin results file.
#include "sdimain.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

int main(int argc, char *argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Pelora"));
  QApplication::setApplicationVersion(QStringLiteral("1.00.00"));

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Kelvarin results viewer"));
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addPositionalArgument(QStringLiteral("file"),
                               QStringLiteral("A results file to open at start (kelvarin.rst)."));
  parser.process(app);

  TPeloraForm PeloraForm;
  PeloraForm.show();

  const QStringList files = parser.positionalArguments();
  if (!files.isEmpty()) {
    // Inside the event loop, so that a failure can end it with code 1.
    const QString path = files.first();
    QTimer::singleShot(0, &PeloraForm, [&PeloraForm, path] { PeloraForm.OpenFile(path); });
  }
  return app.exec();
}
