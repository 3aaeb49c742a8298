#pragma once

// The archive of the last installation, kept in the cache folder for the next ranged download.

#include "CacheFolder.h"
#include "FileDigest.h"
#include "core/Cancel.h"
#include "platform/FileAccess.h"

#include <QString>

// The archive of the last installation, kept in the cache folder as archive.zip, so that the
// next update needs only the members that changed. It costs the disk one archive. It is used only
// while it is byte for byte the installed archive; anything else is ignored and replaced by the
// next installation. Deleting it, or the cache folder, is always safe.
inline const QString KeptArchiveFileName = QStringLiteral("archive.zip");

// The kept archive, opened to be read. Whether it is the installed archive is for its user to
// prove, by its MD5.
struct KeptArchive
{
    FileHandle file; // closed when none is kept
    qint64 size = 0;

    bool isOpen() const { return file.isOpen(); }
};

// Opens the kept archive: only a regular file of this user's, no larger than an archive may be;
// closed when there is none.
KeptArchive openKeptArchive(CacheFolder &cache);

// The archive installed before the kept one, for a rollback: previous.zip. Keeping it costs the
// disk one more archive; the database folders themselves share their unchanged files.
inline const QString PreviousArchiveFileName = QStringLiteral("previous.zip");

// What becomes of the archive kept so far when a new one is kept.
enum class KeptBefore {
    BecomesPrevious, // an installation: the archive it replaced is the one to roll back to
    Replaced, // the same archive again: the previous one stays as it is
    Dropped, // a rollback: there is nothing further back to go to
};

// Keeps the verified archive, the entry name of folder (which it moves, or copies where it cannot
// be moved), in place of the one kept before. Nothing is kept when the cache folder cannot take it.
void keepArchive(CacheFolder &cache, const FolderHandle &folder, const QString &name,
                 KeptBefore before);

// Copies the previous archive into target, hashing it on the way; fails with DatabaseError and
// NoPreviousArchive when the cache holds none, with the write's or the cancellation's end
// otherwise.
ObtainedArchive copyPreviousArchive(CacheFolder &cache, FileHandle &target,
                                    const CancelCheck &cancelCheck);
