#pragma once

// Update operations: the check, the transaction, the swap and the recovery of interrupted runs.

#include "platform/FileModes.h"

#include <QByteArray>
#include <QMap>
#include <QString>

struct UpdateResult;

// The install record lives inside the database folder and travels with it when the folder is
// swapped; its name is also one of the markers of a signature database.
inline const QString InstallRecordFileName = QStringLiteral("kiv-update.ini");

// Reads key=value lines; a file that cannot be opened gives an empty map. Lines are trimmed,
// lines without '=' or starting with '=' are skipped, and a later duplicate key wins.
QMap<QString, QString> readKeyValueFile(const QString &path);
// The same for text already read.
QMap<QString, QString> parseKeyValueText(const QByteArray &text);

// Replaces the file with exactly these bytes, or leaves it as it was. When access is known, the
// new file has its owner, group and mode before it takes the name (as far as the process may give
// them).
bool writeFileAtomically(const QString &path, const QByteArray &content,
                         const FileOwnership &access = FileOwnership());

// Fills the installed fields of the result from the record in its database folder; a missing
// or unreadable record leaves them empty.
void readInstallRecord(UpdateResult &result);

// The record's bytes for this result, MD5 and installation time.
QByteArray composeInstallRecord(const UpdateResult &result, const QString &md5,
                                const QString &installedAt);

// Writes the record into the result's database folder, owned and readable like the folder's
// other files; the result itself is not changed.
bool writeInstallRecord(const UpdateResult &result, const QString &md5, const QString &installedAt);

// The current UTC time in the form the record stores.
QString installTimeText();
