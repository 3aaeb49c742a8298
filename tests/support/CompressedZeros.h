#pragma once

#include <QByteArray>

// A compressed body of `size` zero bytes: a few KiB that inflate to far more than a cap.
// windowBits 31 gives the gzip wrapper, 15 the zlib one that "deflate" names.
QByteArray compressedZeros(qint64 size, int windowBits);
