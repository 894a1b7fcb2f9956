// Results files for the viewer's tests: a little-endian length word and the
// samples (or any bytes) after it.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtEndian>

#include <initializer_list>
#include <vector>

namespace testfiles {

inline QByteArray Le32(quint32 value) {
  QByteArray bytes(4, '\0');
  qToLittleEndian(value, bytes.data());
  return bytes;
}

// A length word of 4 * samples.size() followed by the samples.
inline QByteArray Results(const std::vector<quint32>& samples) {
  QByteArray bytes = Le32(quint32(4 * samples.size()));
  for (quint32 v : samples) bytes += Le32(v);
  return bytes;
}

// Any length word, then the given bytes.
inline QByteArray Results(quint32 header, const QByteArray& after) { return Le32(header) + after; }

inline QByteArray Words(std::initializer_list<quint32> words) {
  QByteArray bytes;
  for (quint32 w : words) bytes += Le32(w);
  return bytes;
}

inline bool WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

}  // namespace testfiles
