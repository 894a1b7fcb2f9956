// File names as the system has them, bytes, carried in QString.
//
// Qt decodes names as UTF-8 and turns every byte that is not part of valid
// UTF-8 into U+FFFD, so such a name can be shown but not opened again. Here
// each such byte becomes the lone surrogate U+DC00 + byte instead (valid UTF-8
// never yields one), which makes the way back exact.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace pelora {

QString DecodeFileName(const QByteArray& bytes);
QByteArray EncodeFileName(const QString& name);

// The program's arguments, each decoded as above.
QStringList DecodeArguments(int argc, const char* const* argv);

// For the user's eyes: each undecodable byte shown as U+FFFD.
QString DisplayFileName(const QString& name);

// The bytes to hand to the system for `path`. A name that a widget decoded
// the lossy way (U+FFFD in place of bytes) is matched, part by part, against
// the entries of its folder: the one entry that decodes to it is taken. A
// name that matches none, or more than one, stays as it is (and will not
// open).
QByteArray SystemPathOf(const QString& path);

}  // namespace pelora
