// The about box, shown modally from the Help menu.
#pragma once

#include "ui_about.h"

#include <QDialog>

class TAboutBox : public QDialog, public Ui::TAboutBox {
  Q_OBJECT

 public:
  explicit TAboutBox(QWidget* parent = nullptr);
};
