/*
 * Builds the about dialog at its laid-out size, closed by OK.
 */
#include "about.h"

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
  setupUi(this);
  connect(OKButton, &QPushButton::clicked, this, &QDialog::accept);
  setFixedSize(size());
  OKButton->setFocus();
}
