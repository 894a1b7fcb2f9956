/*
 * Converts between the system's file-name bytes and QString so that decoding then encoding gives
 * the bytes back. DecodeFileName keeps each valid UTF-8 sequence and turns every other byte into a
 * lone escape surrogate, EncodeFileName reverses that, and DisplayFileName swaps escapes for
 * U+FFFD. SystemPathOf recovers the bytes of a path that a widget decoded lossily by matching each
 * damaged component against its folder's entries.
 */
#include "file_name.h"

#include <QFile>

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

namespace pelora {

namespace {

constexpr char16_t kEscapeBase = 0xDC00;
constexpr QChar kReplacement = QChar(0xFFFD);

// Length of the valid UTF-8 sequence at bytes[at], or 0 when it is not one
// (overlong forms, surrogates and values past U+10FFFF included).
int ValidSequenceAt(const QByteArray& bytes, qsizetype at, char32_t* point) {
  const auto byte = [&](qsizetype i) { return uchar(bytes[i]); };
  const uchar lead = byte(at);
  int length = 0;
  char32_t value = 0;
  // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF start no valid sequence and return 0 at once.
  if (lead < 0x80) {
    *point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the name is invalid, so its bytes get escaped one by one.
  if (bytes.size() - at < length) return 0;
  for (int i = 1; i < length; ++i) {
    const uchar next = byte(at + i);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  // E0 80 80 decodes to 0, below 0x800, and ED A0 80 to U+D800, so both are refused.
  if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF))
    return 0;
  *point = value;
  return length;
}

bool Exists(const QByteArray& path) {
  struct stat info;
  // lstat does not follow links, so a dangling symbolic link still counts as present.
  return ::lstat(path.constData(), &info) == 0;
}

// The one entry of `folder` whose lossy decoding is `shown`; empty when there
// is none or more than one.
QByteArray EntryShownAs(const QByteArray& folder, const QString& shown) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.constData()), ::closedir);
  if (!dir) return {};
  QByteArray found;
  int matches = 0;
  // Every entry is read, so that a second match can be detected.
  while (const dirent* entry = ::readdir(dir.get())) {
    const QByteArray name(entry->d_name);
    if (QFile::decodeName(name) == shown) {
      found = name;
      ++matches;
    }
  }
  return matches == 1 ? found : QByteArray();
}

}  // namespace

QString DecodeFileName(const QByteArray& bytes) {
  QString name;
  name.reserve(bytes.size());
  for (qsizetype at = 0; at < bytes.size();) {
    char32_t point = 0;
    const int length = ValidSequenceAt(bytes, at, &point);
    if (length == 0) {
      // Only bytes 0x80 to 0xFF reach this point, since each byte below 0x80 is valid alone, so
      // escapes span U+DC80 to U+DCFF; "a\xFFb" becomes a, U+DCFF, b.
      name += QChar(char16_t(kEscapeBase + uchar(bytes[at])));
      ++at;
      continue;
    }
    const char32_t points[] = {point};
    // fromUcs4 writes code points past U+FFFF as a surrogate pair.
    name += QString::fromUcs4(points, 1);
    at += length;
  }
  return name;
}

QByteArray EncodeFileName(const QString& name) {
  QByteArray bytes;
  bytes.reserve(name.size());
  qsizetype run = 0;  // start of the stretch not yet encoded
  for (qsizetype i = 0; i < name.size(); ++i) {
    const char16_t unit = name[i].unicode();
    // A lone low surrogate in the escape range stands for one byte 0x80-0xFF.
    const bool escape = unit >= kEscapeBase + 0x80 && unit <= kEscapeBase + 0xFF &&
                        (i == 0 || !name[i - 1].isHighSurrogate());
    // A unit after a high surrogate is the second half of a real pair and goes through toUtf8 with
    // it.
    if (!escape) continue;
    bytes += QStringView(name).sliced(run, i - run).toUtf8();
    bytes += char(unit - kEscapeBase);
    run = i + 1;
  }
  bytes += QStringView(name).sliced(run).toUtf8();
  return bytes;
}

QStringList DecodeArguments(int argc, const char* const* argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << DecodeFileName(QByteArray(argv[i]));
  return arguments;
}

QString DisplayFileName(const QString& name) {
  QString shown = name;
  for (QChar& c : shown) {
    if (c.unicode() >= kEscapeBase + 0x80 && c.unicode() <= kEscapeBase + 0xFF) c = kReplacement;
  }
  return shown;
}

QByteArray SystemPathOf(const QString& path) {
  const QByteArray plain = EncodeFileName(path);
  // The walk below runs only for a name holding U+FFFD that does not exist as encoded.
  if (!path.contains(kReplacement) || Exists(plain)) return plain;

  QByteArray resolved;
  const QStringList parts = path.split(QLatin1Char('/'));
  for (qsizetype i = 0; i < parts.size(); ++i) {
    // An absolute path splits with an empty first part, so resolved is "/" before the second part
    // is looked up; a relative path's first part is looked up in ".".
    if (i > 0) resolved += '/';
    const QByteArray part = EncodeFileName(parts[i]);
    if (!parts[i].contains(kReplacement) || Exists(resolved + part)) {
      resolved += part;
      continue;
    }
    const QByteArray folder = resolved.isEmpty() ? QByteArray(".") : resolved;
    const QByteArray entry = EntryShownAs(folder, parts[i]);
    // One unmatched or ambiguous component gives up on the whole path.
    if (entry.isEmpty()) return plain;
    resolved += entry;
  }
  return resolved;
}

}  // namespace pelora
