#include "ReleaseCache.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace {

// A release document is far smaller; a bigger file is not one of ours.
constexpr qint64 MaxCacheFileSize = 32 * 1024 * 1024;

QString cacheFilePath(const QString &cacheFolder)
{
    return cacheFolder + QLatin1Char('/') + ReleaseCacheFileName;
}

} // namespace

KeptReleaseDocument readKeptReleaseDocument(const QString &cacheFolder)
{
    if (cacheFolder.isEmpty())
        return KeptReleaseDocument();
    QFile file(cacheFilePath(cacheFolder));
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxCacheFileSize)
        return KeptReleaseDocument();
    const QJsonObject stored = QJsonDocument::fromJson(file.read(MaxCacheFileSize)).object();
    KeptReleaseDocument kept;
    kept.address = stored.value(QStringLiteral("address")).toString();
    kept.etag = stored.value(QStringLiteral("etag")).toString().toLatin1();
    kept.lastModified = stored.value(QStringLiteral("lastModified")).toString().toLatin1();
    kept.document = stored.value(QStringLiteral("document")).toString().toUtf8();
    return kept;
}

void keepReleaseDocument(const QString &cacheFolder, const KeptReleaseDocument &kept)
{
    if (cacheFolder.isEmpty() || kept.isEmpty() || !QDir().mkpath(cacheFolder))
        return;
    QJsonObject stored;
    stored.insert(QStringLiteral("address"), kept.address);
    stored.insert(QStringLiteral("etag"), QString::fromLatin1(kept.etag));
    stored.insert(QStringLiteral("lastModified"), QString::fromLatin1(kept.lastModified));
    stored.insert(QStringLiteral("document"), QString::fromUtf8(kept.document));
    QSaveFile file(cacheFilePath(cacheFolder));
    if (file.open(QIODevice::WriteOnly))
        file.write(QJsonDocument(stored).toJson(QJsonDocument::Compact));
    file.commit();
}
