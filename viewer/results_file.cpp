#include "results_file.h"

#include "file_name.h"

#include <QFile>
#include <QIODevice>
#include <QString>
#include <QtEndian>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace pelora {

// Verbatim texts: the messages are kept exactly as they are, spelling included.
const char* FailureText(ReadFailure failure) {
  switch (failure) {
    case ReadFailure::CannotOpen: return "cannot open file";
    case ReadFailure::HeaderReadFailed: return "failed to read file";
    case ReadFailure::ShortHeader: return "written != true";
    case ReadFailure::NoMemory: return "cannot allocate memory";
    case ReadFailure::BlockReadFailed: return "read failed";
    case ReadFailure::ShortBlock: return "readen != true";
  }
  return "";
}

namespace {

constexpr qint64 kHeaderBytes = 4;
// Piece size for devices whose length is not known in advance.
constexpr qint64 kSequentialChunk = qint64(1) << 20;

// Reads up to `count` bytes, stopping early only at the end of the data.
// Returns the number of bytes read, or -1 when the device reports an error.
qint64 ReadFully(QIODevice& device, char* into, qint64 count) {
  qint64 got = 0;
  while (got < count) {
    const qint64 n = device.read(into + got, count - got);
    if (n < 0) return -1;
    if (n == 0) break;
    got += n;
  }
  return got;
}

std::unique_ptr<quint32[]> AllocateWords(std::size_t words) {
  try {
    return std::make_unique_for_overwrite<quint32[]>(words);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

ReadResult Finish(std::unique_ptr<quint32[]> words, quint32 length) {
  const std::size_t count = length >> 2;
  for (std::size_t i = 0; i < count; ++i) words[i] = qFromLittleEndian(words[i]);
  return SampleBlock(std::move(words), count, length);
}

// Fills in why the read failed, when the caller asks, and hands the failure on.
ReadResult Failed(ReadFailure failure, ReadDetail* detail, const QString& reason) {
  if (detail) detail->reason = reason;
  return failure;
}

QString NoMemoryFor(quint32 length) {
  return QStringLiteral("no memory for %1 bytes of samples").arg(length);
}

// A device of known size: the length word is checked against what is left
// before the block is allocated and read in one go.
ReadResult ReadKnownSize(QIODevice& device, quint32 length, ReadDetail* detail) {
  const qint64 left = device.size() - device.pos();
  if (left < qint64(length)) {
    return Failed(ReadFailure::ShortBlock, detail,
                  QStringLiteral("the length word promises %1 bytes of samples, the file holds %2")
                      .arg(length)
                      .arg(left));
  }

  auto words = AllocateWords((std::size_t(length) + 3) / 4);
  if (!words) return Failed(ReadFailure::NoMemory, detail, NoMemoryFor(length));
  const qint64 got = ReadFully(device, reinterpret_cast<char*>(words.get()), length);
  if (got < 0) return Failed(ReadFailure::BlockReadFailed, detail, device.errorString());
  if (got != qint64(length)) {
    return Failed(ReadFailure::ShortBlock, detail,
                  QStringLiteral("the length word promises %1 bytes of samples, %2 could be read")
                      .arg(length)
                      .arg(got));
  }
  if (detail) detail->bytesAfterBlock = std::max<qint64>(0, device.size() - device.pos());
  return Finish(std::move(words), length);
}

// A pipe or the like: memory follows the bytes that really arrive, so a
// length word alone cannot make the viewer claim gigabytes.
ReadResult ReadSequential(QIODevice& device, quint32 length, ReadDetail* detail) {
  std::vector<char> bytes;
  qint64 got = 0;
  try {
    while (got < qint64(length)) {
      const qint64 want = std::min<qint64>(kSequentialChunk, qint64(length) - got);
      bytes.resize(std::size_t(got + want));
      const qint64 n = ReadFully(device, bytes.data() + got, want);
      if (n < 0) return Failed(ReadFailure::BlockReadFailed, detail, device.errorString());
      got += n;
      if (n < want) break;
    }
  } catch (const std::bad_alloc&) {
    return Failed(ReadFailure::NoMemory, detail, NoMemoryFor(length));
  }
  if (got != qint64(length)) {
    return Failed(ReadFailure::ShortBlock, detail,
                  QStringLiteral("the length word promises %1 bytes of samples, %2 came")
                      .arg(length)
                      .arg(got));
  }

  auto words = AllocateWords((std::size_t(length) + 3) / 4);
  if (!words) return Failed(ReadFailure::NoMemory, detail, NoMemoryFor(length));
  std::memcpy(words.get(), bytes.data(), length);
  return Finish(std::move(words), length);
}

// Why a path that opened is no results file: it is not a regular file.
QString NotRegular(mode_t mode) {
  const char* what = S_ISDIR(mode)                    ? "a folder"
                     : S_ISFIFO(mode)                 ? "a FIFO"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                     : S_ISSOCK(mode)                 ? "a socket"
                                                      : "something else";
  return QStringLiteral("not a regular file (%1)").arg(QLatin1String(what));
}

}  // namespace

ReadResult ReadResults(QIODevice& device, ReadDetail* detail) {
  if (detail) *detail = ReadDetail();
  uchar header[kHeaderBytes];
  const qint64 got = ReadFully(device, reinterpret_cast<char*>(header), kHeaderBytes);
  if (got < 0) return Failed(ReadFailure::HeaderReadFailed, detail, device.errorString());
  if (got != kHeaderBytes) {
    return Failed(
        ReadFailure::ShortHeader, detail,
        got == 0
            ? QStringLiteral("the file is empty")
            : QStringLiteral("the file holds %1 bytes, less than its 4-byte length word").arg(got));
  }

  const quint32 length = qFromLittleEndian<quint32>(header);
  // An empty sample block is refused like a failed allocation.
  if (length == 0) {
    return Failed(ReadFailure::NoMemory, detail,
                  QStringLiteral("the length word is 0: the file holds no samples"));
  }

  return device.isSequential() ? ReadSequential(device, length, detail)
                               : ReadKnownSize(device, length, detail);
}

ReadResult ReadResultsFile(const QString& path, ReadDetail* detail) {
  if (detail) *detail = ReadDetail();
  // Without waiting: a FIFO with no writer would block the open itself.
  const int fd =
      ::open(SystemPathOf(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return Failed(ReadFailure::CannotOpen, detail, QString::fromLocal8Bit(std::strerror(errno)));
  }
  // Only a regular file has an end: a FIFO or a device could be read forever.
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    const QString reason = QString::fromLocal8Bit(std::strerror(errno));
    ::close(fd);
    return Failed(ReadFailure::CannotOpen, detail, reason);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return Failed(ReadFailure::CannotOpen, detail, NotRegular(info.st_mode));
  }
  QFile file;
  // Read-only: the viewer never writes. Unbuffered: no read-ahead past the block.
  if (!file.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
    const QString reason = file.errorString();
    ::close(fd);
    return Failed(ReadFailure::CannotOpen, detail, reason);
  }
  return ReadResults(file, detail);
}

}  // namespace pelora
