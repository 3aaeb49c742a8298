#pragma once

#include "platform/FileAccess.h"

#include <QDir>
#include <QFile>
#include <QString>

// A new file for a download sink to write into, made in folder as the program makes its
// download; what it holds is read back by path.
struct SinkFile
{
    explicit SinkFile(const QString &folder, const QString &name = QStringLiteral("archive.zip"))
        : path(QDir(folder).filePath(name))
    {
        FolderHandle parent;
        if (FolderHandle::open(folder, parent) == FolderHandle::Open::Opened)
            parent.createFile(name, handle);
    }

    QByteArray content() const
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    FileHandle handle;
    QString path;
};
