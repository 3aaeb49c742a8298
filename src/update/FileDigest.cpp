#include "FileDigest.h"

#include <QCryptographicHash>
#include <QFile>

namespace {

constexpr qint64 ChunkSize = 1024 * 1024;

} // namespace

FileDigest digestFile(const QString &path, bool withSha256, const CancelCheck &cancelCheck)
{
    FileDigest digest;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return digest;
    QCryptographicHash md5(QCryptographicHash::Md5);
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    QByteArray chunk(int(ChunkSize), Qt::Uninitialized);
    for (;;) {
        if (isCancelled(cancelCheck))
            return digest;
        const qint64 got = file.read(chunk.data(), ChunkSize);
        if (got < 0)
            return digest;
        if (got == 0)
            break;
        md5.addData(chunk.constData(), int(got));
        if (withSha256)
            sha256.addData(chunk.constData(), int(got));
        digest.size += got;
    }
    digest.read = true;
    digest.md5 = QString::fromLatin1(md5.result().toHex());
    if (withSha256)
        digest.sha256 = QString::fromLatin1(sha256.result().toHex());
    return digest;
}
