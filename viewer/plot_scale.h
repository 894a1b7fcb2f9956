// The fit plot's scales: round ticks for the rate axis and the texts of
// rates and counts, free of any drawing.
#pragma once

#include <QString>
#include <QtGlobal>

namespace pelora {

// Round ticks 0, step, 2 step, ... up to top >= largest, with at most about
// `most` steps; step is 1, 2, 2.5 or 5 times a power of ten.
struct Ticks {
  double step = 1;
  double top = 1;
  int decimals = 0;
};
Ticks RoundTicks(double largest, int most);

// A rate in MB/s (the samples are thousands of bytes per second).
QString RateText(double sample);

// A count with thousands separators: 1,234,567.
QString CountText(quint64 value);

}  // namespace pelora
