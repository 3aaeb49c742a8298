#pragma once

// Update operations: the check, the transaction, the swap and the recovery of interrupted runs.

#include "core/ExitCode.h"
#include "core/Outcome.h"

#include <QString>

// Everything one run found and did. Fields written before a failure stay, so that the report
// can show them.
struct UpdateResult
{
    QString source;
    QString archive;
    QString assetName;
    QString releaseName;
    QString release;
    qint64 archiveSize = -1; // negative: not known
    quint64 archiveTime = 0; // seconds since 1970 UTC; 0: not known
    QString remoteMd5;
    QString remoteSha256; // published by the release data; checked, never reported
    QString remoteIdentity;
    QString database;
    bool defaultFolder = false;
    bool databaseExists = false;
    QString installedMd5;
    QString installedIdentity;
    QString installedAt;
    QString installedSource;
    bool updateAvailable = false;
    bool installed = false;
    bool userFolder = false;
    quint32 signatures = 0;
    QString signatureAddress; // the release's listed signature asset; empty: none listed
    bool signatureChecked = false; // the archive carries a valid signature by the set key
    QString signedComment; // its trusted comment, printable
    // How the run ended, for the front end to word.
    Outcome outcome;

    // Stores the outcome and hands the code back, so an operation can fail in one statement.
    ExitCode fail(ExitCode code, const Outcome &ending);
    // Ends a run that succeeded.
    void succeed(const Outcome &ending);
};
