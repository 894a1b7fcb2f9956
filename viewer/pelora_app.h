// The program's start: the main window, the file named on the command line,
// the event loop.
#pragma once

#include <QStringList>

class QApplication;

// Runs Pelora with `arguments` (the program name first) and returns the exit
// code: 0 when the main window was closed, 1 after a file could not be read.
int RunPelora(QApplication& app, const QStringList& arguments);
