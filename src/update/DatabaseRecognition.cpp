/*
 * Recognises a signature database by the files it contains. holdsDatabase demands a marker, while
 * looksLikeDatabase also accepts a missing or an empty folder. The top level is listed once; type
 * folders met on the way are remembered and searched only when no marker stands at the top.
 */
#include "DatabaseRecognition.h"

#include "InstallRecord.h"
#include "zip/DatabaseLayout.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Hidden and System entries count as well, so a folder with nothing but a dot file or a broken
// link in it is not taken for empty.
constexpr QDir::Filters AllEntries
    = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;

bool isTopLevelMarker(const QFileInfo &entry)
{
    const QString name = entry.fileName();
    return entry.isFile()
        && (name == InstallRecordFileName || name == InitFileName || isSignatureMarkerName(name));
}

bool typeFolderHoldsSignature(const QString &folder)
{
    QDir dir(folder);
    dir.setFilter(QDir::Files | QDir::Hidden | QDir::System);
    dir.setSorting(QDir::NoSort);
    const QFileInfoList files = dir.entryInfoList();
    for (const QFileInfo &file : files) {
        // The System filter also lets pipes, devices and broken links through, hence the isFile
        // test on top of the name.
        if (file.isFile() && isSignatureMarkerName(file.fileName()))
            return true;
    }
    return false;
}

bool isExistingFolder(const QFileInfo &info)
{
    return info.isDir() && !info.isSymLink();
}

} // namespace

bool holdsDatabase(const QString &path)
{
    const QFileInfo info(path);
    if (!isExistingFolder(info))
        return false;
    const QFileInfoList entries = QDir(path).entryInfoList(AllEntries, QDir::NoSort);
    QStringList typeFolders;
    for (const QFileInfo &entry : entries) {
        if (isTopLevelMarker(entry))
            return true;
        if (entry.isDir() && DatabaseTypeFolders.contains(entry.fileName()))
            typeFolders.append(entry.absoluteFilePath());
    }
    for (const QString &folder : qAsConst(typeFolders)) {
        if (typeFolderHoldsSignature(folder))
            return true;
    }
    return false;
}

bool looksLikeDatabase(const QString &path)
{
    const QFileInfo info(path);
    // exists() follows links, so a link whose target is gone lands here too; isSymLink tells it
    // from a free path and makes the answer false.
    if (!info.exists())
        return !info.isSymLink(); // a folder still to be created may receive a first install
    if (!isExistingFolder(info))
        return false;
    return QDir(path).isEmpty(AllEntries) || holdsDatabase(path);
}
