#pragma once

// Update operations: the check, the transaction, the swap and the recovery of interrupted runs.

#include "platform/FileAccess.h"

#include <QByteArray>
#include <QMap>
#include <QString>

struct UpdateResult;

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

// Fills the installed fields of the result from the record in its database folder; a missing
// or unreadable record leaves them empty.
void readInstallRecord(UpdateResult &result);

// The record's bytes for this result, MD5 and installation time.
QByteArray composeInstallRecord(const UpdateResult &result, const QString &md5,
                                const QString &installedAt);

// Writes the record into the result's database folder, readable like the folder's other files;
// the result itself is not changed.
// The new file is prepared in scratch, the run's staging folder, on the same volume.
bool writeInstallRecord(const UpdateResult &result, const QString &md5, const QString &installedAt,
                        const FolderHandle &scratch);

// The current UTC time in the form the record stores.
QString installTimeText();
