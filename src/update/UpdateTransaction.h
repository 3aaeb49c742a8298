#pragma once

// The transaction of an update: staging folder, lock, archive, verification, unpacking, swap and
// record, each step a function of what it needs; and the clearing of what interrupted runs left.

#include "CacheFolder.h"
#include "StepEnd.h"
#include "UpdateResult.h"
#include "core/Cancel.h"
#include "core/UpdateOptions.h"
#include "platform/UpdateLock.h"
#include "source/FetchSettings.h"
#include "source/PublishedRelease.h"

#include <QString>

// What the transaction did: how it ended (Ok with what it has to say: installed, or found
// current), the target as it left it (moved to the per-user folder, read again under the lock,
// installed), and what it found on the way, also when it failed.
struct TransactionReport
{
    StepEnd end;
    InstalledDatabase installed;
    bool updateAvailable = true; // false once installed, or found current under the lock
    bool installedNew = false;
    quint32 signatures = 0;
    quint32 reusedFiles = 0;
    bool signatureChecked = false;
    QString signedComment;
};

// What a transaction installs: the published archive, or, for a rollback, the previous one from
// the cache (release then describes it as the install record names it).
enum class InstallKind { Update, Rollback };

// Downloads, verifies, unpacks and swaps in the release's archive over the target. Removes its
// staging folder (unless the swap keeps it) and releases the update lock on every way out. The
// installed archive is kept in the cache folder.
TransactionReport installUpdate(const UpdateOptions &options, const FetchSettings &fetchSettings,
                                const PublishedRelease &release, const InstalledDatabase &target,
                                bool force, InstallKind kind, const CancelCheck &cancelCheck,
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
