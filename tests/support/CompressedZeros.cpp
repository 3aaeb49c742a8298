/*
 * Deflates a run of zero bytes through zlib piece by piece, so the full input is never held in
 * memory; a failed setup gives an empty array.
 */
#include "CompressedZeros.h"

#include <zlib.h>

QByteArray compressedZeros(qint64 size, int windowBits)
{
    z_stream stream = {};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY)
        != Z_OK)
        return {};
    const QByteArray zeros(1 << 20, '\0');
    QByteArray out;
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    // The final piece, up to 1 MiB, is passed with Z_FINISH, which writes the stream's end. A size
    // of 0 still runs once and yields a valid empty stream.
    for (qint64 left = size; left >= 0; left -= zeros.size()) {
        const bool last = left <= zeros.size();
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
        stream.avail_in = uInt(last ? left : zeros.size());
        do {
            stream.next_out = reinterpret_cast<Bytef *>(buffer.data());
            stream.avail_out = uInt(buffer.size());
            // A completely filled output buffer means deflate may hold more, so it is called again
            // until space is left over.
            deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buffer.constData(), buffer.size() - int(stream.avail_out));
        } while (stream.avail_out == 0);
        if (last)
            break;
    }
    deflateEnd(&stream);
    return out;
}
