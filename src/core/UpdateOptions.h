#pragma once

// Run types every layer shares: Qt Core only, no system calls and no policy of any layer.

#include <QString>
#include <optional>

// The run configuration: built by the front end, completed by the settings reader, read-only
// for the operations.
struct UpdateOptions
{
    QString databasePath;
    QString sourceUrl;
    QString apiBase;
    QString settingsFile; // native-form name of the settings store that was read
    bool noProxy = false;
    bool useUserFolder = true;
    quint32 timeoutMs = 0; // 0: the fetcher's default
    std::optional<quint32> retryForSeconds; // unset: the settings may give it; else no retries
    bool verbose = false; // one line per network request on standard error
    QString publicKey; // minisign key line or key file; empty: archives need no signature
    QString archiveFile; // a local archive to install instead of a download; empty: none
    // How long a published archive must have been public before it is installed; unset: the
    // settings may give it, else at once.
    std::optional<quint64> minAgeSeconds;
    // Run before the swap with the staged database; anything but exit status 0 stops the update.
    QString testCommand; // empty: none
    std::optional<quint32> testTimeoutSeconds; // unset: the settings may give it, else 300
    // Run once after a new database is in place; its failure is reported and changes nothing.
    QString onUpdateCommand; // empty: none
    // A file that each run appends its report to, for runs whose streams nobody reads (a
    // scheduled task); empty: none.
    QString logFile;
};

// How long a test command may run when nothing says otherwise.
constexpr quint32 DefaultTestTimeoutSeconds = 300;
