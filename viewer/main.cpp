// Pelora: plots the rate samples of a kelvarin results file.
#include "file_name.h"
#include "pelora_app.h"

#include <QApplication>

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  // From argv itself (Qt has taken its own options out): file names keep
  // bytes that are not UTF-8.
  return RunPelora(app, pelora::DecodeArguments(argc, argv));
}
