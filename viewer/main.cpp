// Pelora: plots the rate samples of a kelvarin results file.
#include "pelora_app.h"

#include <QApplication>

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  return RunPelora(app, QApplication::arguments());
}
