/*
 * Keeps the last release document between runs as one compact JSON object in the cache folder,
 * together with its address and the ETag and Last-Modified values. The release lookup is handed
 * what is read here, and what it returns as new is written back for the next run.
 */
#include "ReleaseCache.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// A release document is far smaller; a bigger file is not one of ours.
constexpr qint64 MaxCacheFileSize = 32 * 1024 * 1024;

} // namespace

KeptReleaseDocument readKeptReleaseDocument(CacheFolder &cache)
{
    const FileHandle file = cache.openFile(ReleaseCacheFileName, MaxCacheFileSize);
    FileStatus status;
    if (!file.isOpen() || !file.status(&status))
        return KeptReleaseDocument();
    QByteArray content(int(status.size), Qt::Uninitialized);
    if (!file.readAt(0, content.data(), content.size()))
        return KeptReleaseDocument();
    // Broken JSON needs no check of its own: it parses to a null document, whose object is empty,
    // so every field below comes out as an empty string.
    const QJsonObject stored = QJsonDocument::fromJson(content).object();
    KeptReleaseDocument kept;
    kept.address = stored.value(QStringLiteral("address")).toString();
    kept.etag = stored.value(QStringLiteral("etag")).toString().toLatin1();
    kept.lastModified = stored.value(QStringLiteral("lastModified")).toString().toLatin1();
    kept.document = stored.value(QStringLiteral("document")).toString().toUtf8();
    return kept;
}

void keepReleaseDocument(CacheFolder &cache, const KeptReleaseDocument &kept)
{
    // An answer that brought nothing new (a 304) leaves the kept document as it is.
    if (kept.isEmpty())
        return;
    QJsonObject stored;
    stored.insert(QStringLiteral("address"), kept.address);
    // Latin-1 maps each byte to one character and back, so the header values survive the round
    // trip through JSON unchanged.
    stored.insert(QStringLiteral("etag"), QString::fromLatin1(kept.etag));
    stored.insert(QStringLiteral("lastModified"), QString::fromLatin1(kept.lastModified));
    stored.insert(QStringLiteral("document"), QString::fromUtf8(kept.document));
    const QByteArray content = QJsonDocument(stored).toJson(QJsonDocument::Compact);
    // The callback reports success only after the sync. A failed write is not passed on to the
    // caller, so it does not end the run.
    cache.writeFile(ReleaseCacheFileName, [&content](FileHandle &file) {
        return file.writeAll(content.constData(), content.size()) && file.sync();
    });
}
