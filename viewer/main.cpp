// Pelora: plots the rate samples of a kelvarin results file.
#include "file_name.h"
#include "pelora_app.h"

#include <QApplication>
#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Qt's messages while the application connects to the display are held
// back: without one Qt prints several lines and aborts, where one line of
// ours and exit code 1 tell the user what to do.
struct HeldMessage {
  QtMsgType type;
  std::string category;
  QString text;
};
std::vector<HeldMessage> heldMessages;
QtMessageHandler previousHandler = nullptr;

void HoldMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    const QByteArray display = qgetenv("DISPLAY");
    std::fprintf(stderr,
                 "Pelora: a display is needed to show the window (%s); without one, run it "
                 "under xvfb-run (xvfb-run Pelora FILE) or from ssh -X\n",
                 display.isEmpty() ? "DISPLAY is not set"
                                   : ("DISPLAY " + display + " cannot be opened").constData());
    std::_Exit(1);
  }
  heldMessages.push_back({type, context.category ? context.category : "", text});
}

void ReleaseMessages() {
  qInstallMessageHandler(previousHandler);
  for (const HeldMessage& held : heldMessages) {
    const QMessageLogContext context(nullptr, 0, nullptr, held.category.c_str());
    qt_message_output(held.type, context, held.text);
  }
  heldMessages.clear();
}

}  // namespace

int main(int argc, char* argv[]) {
  previousHandler = qInstallMessageHandler(HoldMessage);
  QApplication app(argc, argv);
  ReleaseMessages();
  // From argv itself (Qt has taken its own options out): file names keep
  // bytes that are not UTF-8.
  return RunPelora(app, pelora::DecodeArguments(argc, argv));
}
