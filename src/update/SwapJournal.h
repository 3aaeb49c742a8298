#pragma once

#include "core/ExitCode.h"

#include <QString>

class QTemporaryDir;
struct UpdateResult;

// The swap protocol: how a run replaces the database folder D in its parent folder P, and how a
// later run undoes what an interrupted one left. The run's staging folder S lies in P.
//
// On disk after each step of swapInDatabase, and what a run that finds it does:
//   1. S/targets.ini holds "old-db=D"     D is the old database; S is removed as a plain leftover.
//   2. D moved to S/old-db                D is missing: the old copy is moved back to D.
//   3. S/x/db moved to D                  D is the new database: S is removed with the old copy.
// Everything staged and the journal are on the disk before step 2, and the parent folder after
// step 3, so a power loss leaves one of these states too. A leftover whose journal is missing,
// or names a folder outside P or an unsafe one, or whose place holds something that is not a
// database, is kept untouched: an old copy is only deleted once a database stands in its place.
// Both sides run only under the update lock on P.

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

// Clears what interrupted runs left in the parent folder: puts an old database back where its
// place is empty, discards it where a database has taken the place, and keeps any leftover that
// looks wrong. Must only run while the update lock on the parent folder is held; the caller's
// own staging folder is left alone.
void cleanLeftovers(const QString &parentFolder, const QString &currentStaging);
