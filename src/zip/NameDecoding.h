#pragma once

// Part of the ZIP reader, which knows the format and nothing of what the archive is for.
// How a member name's bytes become text; another name encoding is decoded here.

#include <QByteArray>
#include <QString>

// Decodes a member name: as UTF-8 when the archive flags it so (empty unless the bytes are exactly
// the UTF-8 form of the result), otherwise as IBM code page 437, the encoding of the format's
// original DOS tools.
QString decodeMemberName(const QByteArray &raw, bool utf8Flag);
