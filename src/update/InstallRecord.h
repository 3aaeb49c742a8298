#pragma once

// The install record inside a database folder: which archive the database came from. Also the
// key=value files of the run (the record, the swap's journal) and their safe writing.

#include "UpdateResult.h"
#include "platform/FileAccess.h"
#include "source/PublishedRelease.h"

#include <QByteArray>
#include <QMap>
#include <QString>

// The install record lives inside the database folder and travels with it when the folder is
// swapped; its name is also one of the markers of a signature database.
inline const QString InstallRecordFileName = QStringLiteral("kiv-update.ini");

// Reads key=value lines. Lines are trimmed, lines without '=' or starting with '=' are skipped,
// and a later duplicate key wins.
QMap<QString, QString> parseKeyValueText(const QByteArray &text);
// The same for the file name of a folder, opened as itself: a link, a pipe, a file of another
// owner than the folder's (or root) or one far too big for a record gives an empty map.
QMap<QString, QString> readKeyValueFile(const FolderHandle &folder, const QString &name);

// Replaces the entry name of the folder with a file of exactly these bytes (and this mode, unless
// 0), or leaves it as it was. The bytes go to a new file of the run's own in the folder scratch
// (a private one, whose leftovers a later run clears; the same folder is fine where it is private
// itself), flushed to the disk before it takes the name: a crash leaves the old file or the new
// one, and a link at the name is replaced, never written through.
bool writeFileAtomically(const FolderHandle &scratch, const FolderHandle &folder,
                         const QString &name, const QByteArray &content, unsigned mode = 0);

// What the record in the database folder says; a missing or unreadable record says nothing.
InstallRecord readInstallRecord(const QString &database);

// The target with what is installed there now: whether its folder exists, and what its record
// says.
InstalledDatabase readInstalledDatabase(InstalledDatabase target);

// What a record says besides the archive installed: the one before it and the one held back.
struct RecordHistory
{
    ArchiveMark previous;
    QString previousSource;
    ArchiveMark heldBack;
};
// After an installation over installed: its archive is the one to roll back to, and nothing is
// held back any more.
RecordHistory historyAfterInstalling(const InstalledDatabase &installed);
// After a rollback from installed: nothing to roll back to, and installed's archive held back.
RecordHistory historyAfterRollingBack(const InstalledDatabase &installed);
// Unchanged, for a record that only takes a new identity of the same archive.
RecordHistory historyKept(const InstallRecord &record);

// The record's bytes for an archive of this release, its MD5, the installation time and the
// history.
QByteArray composeInstallRecord(const PublishedRelease &release, const QString &md5,
                                const QString &installedAt, const RecordHistory &history = {});

// Writes the record into the database folder, readable like the folder's other files. The new
// file is prepared in scratch, the run's staging folder, on the same volume.
bool writeInstallRecord(const QString &database, const PublishedRelease &release,
                        const QString &md5, const QString &installedAt, const FolderHandle &scratch,
                        const RecordHistory &history = {});

// The target as an installation from the release left it: the record's fields, also where the
// record could not be written (its MD5 is then not known); and what the run says of it.
InstalledDatabase installedTarget(InstalledDatabase target, const PublishedRelease &release,
                                  const QString &md5, bool recorded, const QString &installedAt,
                                  const RecordHistory &history = {});
Outcome installedNote(const InstalledDatabase &target, quint32 signatures, bool recorded);

// The current UTC time in the form the record stores.
QString installTimeText();
