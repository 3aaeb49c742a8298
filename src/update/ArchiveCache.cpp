#include "ArchiveCache.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

QString keptArchivePath(const QString &cacheFolder)
{
    return cacheFolder + QLatin1Char('/') + KeptArchiveFileName;
}

} // namespace

QString keptArchive(const QString &cacheFolder)
{
    if (cacheFolder.isEmpty())
        return QString();
    const QString path = keptArchivePath(cacheFolder);
    // A pipe or a device in its place would block or never end.
    return QFileInfo(path).isFile() ? path : QString();
}

void keepArchive(const QString &cacheFolder, const QString &archivePath)
{
    if (cacheFolder.isEmpty() || !QDir().mkpath(cacheFolder))
        return;
    const QString kept = keptArchivePath(cacheFolder);
    // A half-copied archive under the kept name would only cost a full download later, as its
    // MD5 is not the installed one; a move leaves none.
    QFile::remove(kept);
    if (!QFile::rename(archivePath, kept))
        QFile::remove(kept);
}
