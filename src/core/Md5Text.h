#pragma once

// Run types every layer shares: Qt Core only, no system calls and no policy of any layer.

#include <QByteArray>
#include <QString>

// The MD5 sum at the start of the text, in lower case; empty when there is none. Reads both a
// published companion file ("<hex>  db.zip") and the Md5 value of an install record.
QString parseMd5Text(const QByteArray &text);
