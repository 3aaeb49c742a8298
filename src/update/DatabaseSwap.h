#pragma once

#include "core/ExitCode.h"

#include <QString>

class QTemporaryDir;
struct UpdateResult;

// The name, inside a staging folder, of the journal that says where each moved-out database
// belongs, and of the entry that holds the replaced database.
inline const QString JournalFileName = QStringLiteral("targets.ini");
inline const QString OldDatabaseName = QStringLiteral("old-db");

// Moves a file or folder without replacing anything at the target; retries 30 times with 100 ms
// pauses, because another program may briefly hold the folder.
bool renameWithRetry(const QString &from, const QString &to);

// Replaces the result's database folder with newDatabase by two renames inside its parent,
// journaled in the staging folder first and rolled back on failure. When the old database cannot
// be put back, the staging folder is kept so that a later run can restore it.
ExitCode swapInDatabase(UpdateResult &result, QTemporaryDir &staging, const QString &newDatabase,
                        const QString &md5);
