// Reading of a results file: a little-endian 32-bit length word L followed by
// L bytes of little-endian 32-bit rate samples. Kept apart from the widgets so
// it can be tested and fuzzed on any QIODevice.
#pragma once

#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <memory>
#include <span>
#include <variant>

class QIODevice;

namespace pelora {

// Why a results file could not be taken in. Each one ends the viewer.
enum class ReadFailure {
  CannotOpen,        // the file cannot be opened
  HeaderReadFailed,  // reading the length word failed
  ShortHeader,       // fewer than 4 bytes of length word
  NoMemory,          // no memory for the sample block, or L = 0
  BlockReadFailed,   // reading the sample block failed
  ShortBlock,        // fewer than L bytes of samples
};

// The text shown to the user for a failure.
const char* FailureText(ReadFailure failure);

// The samples of one results file, in step order. The trailing bytes of a
// length that is not a multiple of 4 are read but not part of the samples.
class SampleBlock {
 public:
  SampleBlock(std::unique_ptr<quint32[]> words, std::size_t count, quint32 blockLength)
      : words_(std::move(words)), count_(count), blockLength_(blockLength) {}

  std::span<const quint32> samples() const { return {words_.get(), count_}; }
  // Hands over the memory of the samples (at least samples().size() words);
  // the block is empty afterwards.
  std::unique_ptr<quint32[]> TakeWords() {
    count_ = 0;
    return std::move(words_);
  }
  // The length word L as it stood in the file.
  quint32 blockLength() const { return blockLength_; }

 private:
  std::unique_ptr<quint32[]> words_;
  std::size_t count_;
  quint32 blockLength_;
};

using ReadResult = std::variant<SampleBlock, ReadFailure>;

// What a read found beyond its result, for the user.
struct ReadDetail {
  // Why the read failed, in words ("the length word promises 400 bytes of
  // samples, the file holds 12"); empty after a successful read.
  QString reason;
  // Bytes after the sample block, on a device of known size: such a file is
  // not 4 + L bytes long, though its samples are read.
  qint64 bytesAfterBlock = 0;
};

// Reads one results file from `device` (open for reading) at its current
// position. Reads exactly 4 + L bytes and never more. On a device of known
// size a length word that promises more than is left fails as ShortBlock
// before anything is allocated; on a sequential device memory grows only with
// the data that actually arrives.
ReadResult ReadResults(QIODevice& device, ReadDetail* detail = nullptr);

// Opens `path` read-only and unbuffered (so nothing past the sample block is
// read) and reads it as above. The name reaches the system as the bytes it
// stands for (see file_name.h). Anything but a regular file (a FIFO, a
// device, a folder) cannot be opened.
ReadResult ReadResultsFile(const QString& path, ReadDetail* detail = nullptr);

}  // namespace pelora
