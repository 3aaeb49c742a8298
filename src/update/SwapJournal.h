#pragma once

// The swap of the database folder, journaled, and the recovery of what interrupted swaps left.

#include "InstallRecord.h"
#include "StagingFolder.h"
#include "StepEnd.h"
#include "source/PublishedRelease.h"

#include <QString>

// The swap protocol: how a run replaces the database folder D in its parent folder P, and how a
// later run undoes what an interrupted one left. The run's staging folder S lies in P and holds
// the new database at S/x/db.
//
// Where D exists, the two folders trade places in one atomic exchange, so that at every instant
// D names either the old or the new database. On disk, and what a run that finds it does:
//   1. S/targets.ini holds "old-db=D"     D is the old database; S is removed as a plain leftover.
//   2. D and S/x/db exchanged             D is the new database, S/x/db the old one; S has no
//                                         old-* entry and is removed as a plain leftover.
// Where the file system cannot exchange (or D does not exist yet: a first installation), the
// folders move one after the other, and the journal covers the moment without a database:
//   1. S/targets.ini holds "old-db=D"     D is the old database; S is removed as a plain leftover.
//   2. D moved to S/old-db                D is missing: the old copy is moved back to D.
//   3. S/x/db moved to D                  D is the new database: S is removed with the old copy.
// Everything staged and the journal are on the disk before the first move, and the parent folder
// after the last, so a power loss leaves one of these states too.
//
// Every update run clears leftovers under the lock before it asks the server for anything, so a
// missing D comes back even while the server cannot be reached. A leftover whose journal is
// missing, or names a folder outside P or an unsafe one, is kept untouched. An old copy is only
// deleted once a database stands in its place: a folder there that is empty (something made it
// in the meantime) is removed and the old copy put back, and one that holds no database keeps
// the leftover. Both sides run only under the update lock on P.

// Moves a file or folder without replacing anything at the target; retries 30 times with 100 ms
// pauses, because another program may briefly hold the folder. When it gives up, *reason (when
// given) is what the system said of the last attempt (none where it names no reason).
bool renameWithRetry(const QString &from, const QString &to, Outcome *reason = nullptr);

// How the live folder is replaced: by one exchange where the file system allows it, or by two
// moves. Steps is what an exchange falls back to; asking for it directly serves the tests of
// file systems that cannot exchange.
enum class SwapMethod { Exchange, Steps };

// What a swap puts in place, and what its install record says.
struct Installation
{
    QString database; // D, the folder to replace
    PublishedRelease release; // where the archive came from
    QString md5; // the archive's
    bool reusedFiles = false; // the new tree shares files with the live database
    RecordHistory history; // what the install record says besides the archive
};

// How a swap ended: Ok once the new database is in place, with or without its install record;
// otherwise why the old database still stands.
struct SwapEnd
{
    SwapEnd(StepEnd end = {})
        : end(std::move(end))
    { }

    StepEnd end;
    bool recorded = false;
    QString installedAt; // the time the record gives
};

// Replaces the database folder with newDatabase inside its parent, journaled in the staging
// folder first and rolled back on failure, then writes the install record into it. The new
// database takes the modes of the folder it replaces. When the old database cannot be put back,
// the staging folder is kept so that a later run can restore it.
SwapEnd swapInDatabase(const Installation &installation, StagingFolder &staging,
                       const QString &newDatabase, SwapMethod method = SwapMethod::Exchange);

// What a later run finds of an old copy S/old-* that an interrupted swap left, judged by what
// stands at the place the journal names for it; recovery decides by it alone.
enum class OldCopyState {
    Unjournaled, // not a folder, or the journal names no safe place in P for it: kept
    PlaceEmpty, // step 2: D was moved out and nothing replaced it: the copy goes back
    PlaceHoldsDatabase, // step 3: the new database stands at D: the copy is discarded
    PlaceHoldsFolder, // a folder without a database stands at D: only an empty one gives way
    PlaceTakenByOther, // something else stands at D, maybe someone's: both are kept
};

// Clears what interrupted runs left in the parent folder: puts an old database back where its
// place is empty, discards it where a database has taken the place, and keeps any leftover that
// looks wrong. Must only run while the update lock on the parent folder is held; the caller's
// own staging folder, named currentStaging, is left alone.
void cleanLeftovers(const QString &parentFolder, const QString &currentStaging);
