/*
 * Number helpers for the fit plot. RoundTicks picks a step of 1, 2, 2.5 or 5 times a power of ten,
 * a top tick and a decimal count, and the two text functions format rates and counts.
 */
#include "plot_scale.h"

#include <QLocale>

#include <algorithm>
#include <cmath>

namespace pelora {

Ticks RoundTicks(double largest, int most) {
  if (!(largest > 0)) largest = 1;
  most = std::max(most, 1);
  const double raw = largest / most;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  Ticks ticks;
  // The smallest multiple that reaches raw is taken: largest 730 and most 5 give raw 146 and
  // magnitude 100, so the step is 200 and top is 800.
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    ticks.step = m * magnitude;
    if (ticks.step >= raw * (1 - 1e-9)) break;
  }
  ticks.top = std::ceil(largest / ticks.step - 1e-9) * ticks.step;
  if (ticks.top < largest) ticks.top += ticks.step;
  // Enough decimals to tell the ticks apart: 2.5 needs one more than 2.
  const double digits = -std::floor(std::log10(ticks.step) + 1e-9);
  const bool half = std::fabs(ticks.step / magnitude - 2.5) < 1e-9;
  ticks.decimals = std::max(0, int(digits) + (half ? 1 : 0));
  return ticks;
}

QString RateText(double sample) {
  const double rate = sample / 1000;
  return QString::number(rate, 'f', rate < 10 ? 2 : 1);
}

QString CountText(quint64 value) {
  QLocale locale = QLocale::c();
  locale.setNumberOptions({});  // with thousands separators
  return locale.toString(value);
}

}  // namespace pelora
