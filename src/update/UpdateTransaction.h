#pragma once

// Update operations: the check, the transaction, the swap and the recovery of interrupted runs.

#include "CacheFolder.h"
#include "UpdateResult.h"
#include "core/Cancel.h"
#include "core/ExitCode.h"
#include "core/UpdateOptions.h"
#include "platform/UpdateLock.h"
#include "source/FetchSettings.h"

#include <QString>

// Downloads, verifies, unpacks and swaps in the published database for a prepared run whose
// release is resolved. Removes its staging folder (unless the swap keeps it) and releases the
// update lock on every way out. The installed archive is kept in the cache folder.
ExitCode installUpdate(const UpdateOptions &options, const FetchSettings &fetchSettings,
                       UpdateResult &result, bool force, const CancelCheck &cancelCheck,
                       CacheFolder &cache);

// The update lock of the databases in a parent folder.
QString updateLockPath(const QString &parentFolder);

// How a run ends when the update lock cannot be taken (Ok when it was): Busy when another run
// holds it, DatabaseError when the folder does not let a lock be taken.
ExitCode lockOutcomeCode(UpdateLock::Acquisition outcome);

// Clears what interrupted runs left next to the database, at the start of every update run and
// before it asks the server for anything: puts back a database that is missing, removes staging
// folders and a stale lock file. Only when there is something to clear, and only when the update
// lock can be taken at once: a run that holds it clears them itself.
void clearLeftoversWithoutWaiting(const QString &database);
