#pragma once

// Tests and benchmarks name their archives and staging folders by path; the extraction takes them
// open, as the program makes and opens them through handles.

#include "FileAtPath.h"
#include "core/Cancel.h"
#include "core/ExitCode.h"
#include "zip/DatabaseArchive.h"

#include <QDir>

// Extracts the archive at archivePath into the folder at stagingPath, made with its parents when
// missing; a missing archive stays unopened.
inline ExitCode extractArchiveAt(const QString &archivePath, const QString &stagingPath,
                                 const QString &installedPath, quint32 *signatureCount,
                                 quint32 *reusedFiles, ZipFault *fault,
                                 const CancelCheck &cancelCheck = {})
{
    const FileHandle archive = openFileAt(archivePath);
    FolderHandle staging;
    QDir().mkpath(stagingPath);
    FolderHandle::open(stagingPath, staging);
    return extractDatabaseArchive(archive, staging, installedPath, signatureCount, reusedFiles,
                                  fault, cancelCheck);
}
