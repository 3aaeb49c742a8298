#pragma once

// The report of one run: what it found published, what is installed and how the run ended. The
// run assembles it once, from the values its steps returned; the front end words it.

#include "core/Outcome.h"
#include "source/PublishedRelease.h"

#include <QString>

// An archive as a record names it: its MD5 and the release's identity of its asset, either of
// which may be unknown.
struct ArchiveMark
{
    QString md5;
    QString identity;

    bool isEmpty() const { return md5.isEmpty() && identity.isEmpty(); }
};

// What the install record of a database folder says; all empty where there is no record.
struct InstallRecord
{
    QString md5; // of the archive it was installed from; empty: not known
    QString identity;
    QString at;
    QString source;
    // The archive installed before this one, which a rollback puts back, and its source; empty
    // when there is none to go back to.
    ArchiveMark previous;
    QString previousSource;
    // The archive a rollback took out: it is not installed again until --force asks for it.
    ArchiveMark heldBack;
};

// The target folder and what its install record says is in it.
struct InstalledDatabase : InstallRecord
{
    QString folder;
    bool defaultFolder = false; // no folder was named: the install's own
    bool exists = false;
    bool userFolder = false; // the run moved over to the per-user folder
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
    // Where and why the run failed, beside its outcome's sentence, which stays the same with or
    // without it: for a transfer, the host and port it went to, the cause in plain words and the
    // request that failed (RequestFailure, source/SourceFaults.h), as in "127.0.0.1:8702:
    // connection refused (GET http://127.0.0.1:8702/db.zip)". None when the run did not fail or
    // its sentence says all there is. Text reports show it on a line of its own after the error
    // line; the JSON report, whose members are fixed, leaves it out.
    Outcome failureDetail;
    // How the command after the installation failed; none when it succeeded or there is none.
    // The installation stands either way.
    Outcome noticeFailure;
};

// Everything one run found and did. What was found before a failure is kept, so that the report
// can show it.
struct UpdateResult
{
    PublishedRelease release; // what was found
    InstalledDatabase installed; // what is installed
    RunEnding ending; // how the run ended
};
