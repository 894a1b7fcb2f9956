// The viewer's reader of results files, on a file of known size and on a
// sequential device, and the plot of what it read (a corner of it rendered).
#include <QBuffer>
#include <QByteArray>
#include <QIODevice>
#include <QImage>
#include <QRect>

#include <algorithm>
#include <cstring>
#include <variant>

#include "bar_plot.h"
#include "fuzz_entries.h"
#include "results_file.h"

namespace fuzzentry {
namespace {

// A pipe-like device over fixed bytes, handing them out in small pieces.
class SequentialBytes final : public QIODevice {
 public:
  SequentialBytes(const char* data, qint64 size) : data_(data), size_(size) {}
  bool isSequential() const override { return true; }

 protected:
  qint64 readData(char* into, qint64 max) override {
    const qint64 n = std::min<qint64>({max, size_ - pos_, 4093});
    if (n <= 0) return 0;  // no more data: the writer has closed its end
    std::memcpy(into, data_ + pos_, static_cast<std::size_t>(n));
    pos_ += n;
    return n;
  }
  qint64 writeData(const char*, qint64) override { return -1; }

 private:
  const char* data_;
  qint64 size_;
  qint64 pos_ = 0;
};

}  // namespace

int ResultsFile(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool sequential = data[0] & 1;
  const char* file = reinterpret_cast<const char*>(data + 1);
  const qint64 fileSize = static_cast<qint64>(size - 1);

  pelora::ReadResult result = pelora::ReadFailure::CannotOpen;
  if (sequential) {
    SequentialBytes device(file, fileSize);
    device.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    result = pelora::ReadResults(device);
  } else {
    QByteArray bytes = QByteArray::fromRawData(file, fileSize);
    QBuffer device(&bytes);
    device.open(QIODevice::ReadOnly);
    result = pelora::ReadResults(device);
  }

  if (auto* block = std::get_if<pelora::SampleBlock>(&result)) {
    if (block->samples().size() > static_cast<std::size_t>(block->blockLength() / 4)) {
      __builtin_trap();
    }
    pelora::BarPlot plot;
    if (plot.Plot(std::move(*block))) {
      const QImage corner = plot.Render(QRect(0, 0, 64, 64));
      (void)corner;
    }
  } else {
    (void)pelora::FailureText(std::get<pelora::ReadFailure>(result));
  }
  return 0;
}

}  // namespace fuzzentry
