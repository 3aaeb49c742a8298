#include "DatabaseRecognition.h"

#include "InstallRecord.h"
#include "zip/DatabaseLayout.h"

#include <QDir>
#include <QFileInfo>

namespace {

bool isMarker(const QFileInfo &entry)
{
    const QString name = entry.fileName();
    if (entry.isFile())
        return name == InstallRecordFileName || name == QLatin1String("_init")
            || name.endsWith(QLatin1String(".sg"));
    if (entry.isDir())
        return DatabaseTypeFolders.contains(name);
    return false;
}

} // namespace

bool looksLikeDatabase(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return !info.isSymLink(); // a folder still to be created may receive a first install
    if (!info.isDir() || info.isSymLink())
        return false;
    const QFileInfoList entries = QDir(path).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::NoSort);
    if (entries.isEmpty())
        return true;
    for (const QFileInfo &entry : entries) {
        if (isMarker(entry))
            return true;
    }
    return false;
}
