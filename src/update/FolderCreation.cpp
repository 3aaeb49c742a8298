#include "FolderCreation.h"

#include <QFileInfo>

namespace {

// No database lies deeper than this below its first existing folder.
constexpr int MaxMissingLevels = 64;

FolderHandle::Open openOrMake(const QString &path, FolderHandle &folder, int level)
{
    const FolderHandle::Open opened
        = FolderHandle::open(path, folder, FolderHandle::LinkAtPath::Follow);
    const QString parentPath = QFileInfo(path).path();
    if (opened != FolderHandle::Open::Missing || level >= MaxMissingLevels || parentPath == path)
        return opened;
    FolderHandle parent;
    const FolderHandle::Open parentOpened = openOrMake(parentPath, parent, level + 1);
    if (parentOpened != FolderHandle::Open::Opened)
        return parentOpened;
    // Another run may make the same folder first; what counts is that a folder stands there.
    const QString name = QFileInfo(path).fileName();
    parent.makeFolder(name);
    return parent.openFolder(name, folder);
}

} // namespace

FolderHandle::Open openOrMakeFolders(const QString &path, FolderHandle &folder)
{
    return openOrMake(QFileInfo(path).absoluteFilePath(), folder, 0);
}
