#pragma once

// Update operations: the check, the transaction, the swap and the recovery of interrupted runs.

#include "core/ExitCode.h"
#include "core/Outcome.h"
#include "source/PublishedRelease.h"

#include <QString>

// The target folder and what its install record says is in it.
struct InstalledDatabase
{
    QString folder;
    bool defaultFolder = false; // no folder was named: the install's own
    bool exists = false;
    bool userFolder = false; // the run moved over to the per-user folder
    QString md5; // of the archive it was installed from; empty: not known
    QString identity;
    QString at;
    QString source;
};

// How the run ended: what it decided, what it put in place and the outcome the front end words.
struct RunEnding
{
    bool updateAvailable = false;
    bool installed = false;
    quint32 signatures = 0;
    quint32 reusedFiles = 0; // files of the new database that are the old one's, not copies
    bool signatureChecked = false; // the archive carries a valid signature by the set key
    QString signedComment; // its trusted comment, printable
    Outcome outcome;
};

// Everything one run found and did. Fields written before a failure stay, so that the report
// can show them.
struct UpdateResult
{
    PublishedRelease release; // what was found
    InstalledDatabase installed; // what is installed
    RunEnding ending; // how the run ended

    // Stores the outcome and hands the code back, so an operation can fail in one statement.
    ExitCode fail(ExitCode code, const Outcome &outcome);
    // Ends a run that succeeded.
    void succeed(const Outcome &outcome);
};
