#pragma once

// Benchmarks name their archive and staging folder by path; the extraction takes them open.

#include "core/ExitCode.h"
#include "platform/FileAccess.h"
#include "zip/DatabaseArchive.h"

#include <QDir>
#include <QFileInfo>

// Extracts the archive at archivePath into the folder at stagingPath, made when missing.
inline ExitCode extractArchiveAt(const QString &archivePath, const QString &stagingPath,
                                 const QString &installedPath, quint32 *signatureCount,
                                 quint32 *reusedFiles, ZipFault *fault)
{
    const QFileInfo info(archivePath);
    FolderHandle archiveFolder;
    FileHandle archive;
    if (FolderHandle::open(info.absolutePath(), archiveFolder) == FolderHandle::Open::Opened)
        archiveFolder.openToRead(info.fileName(), archive);
    FolderHandle staging;
    QDir().mkpath(stagingPath);
    FolderHandle::open(stagingPath, staging);
    return extractDatabaseArchive(archive, staging, installedPath, signatureCount, reusedFiles,
                                  fault, {});
}
