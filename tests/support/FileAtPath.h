#pragma once

#include "platform/FileAccess.h"

#include <QFileInfo>

// The file at path opened to be read as itself, as the program opens the files it made; closed
// when it cannot be.
inline FileHandle openFileAt(const QString &path)
{
    const QFileInfo info(path);
    FolderHandle folder;
    FileHandle file;
    if (FolderHandle::open(info.absolutePath(), folder) == FolderHandle::Open::Opened)
        folder.openToRead(info.fileName(), file);
    return file;
}
