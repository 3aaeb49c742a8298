#pragma once

// From the release source: what it found out about the published archive, as values that the
// update operations keep as the run's finding.

#include "core/ExitCode.h"
#include "core/Outcome.h"

#include <QString>
#include <QtGlobal>

// The published archive and what the release says of it. Texts from the release are printable;
// addresses keep their user info, for the requests still to come.
struct PublishedRelease
{
    QString source; // the source address the lookup started from
    QString archive; // download address of the archive
    QString assetName;
    QString release; // tag
    QString releaseName;
    qint64 archiveSize = -1; // negative: not known
    quint64 archiveTime = 0; // seconds since 1970 UTC; 0: not known
    QString remoteMd5; // published beside the archive; empty: none
    QString remoteSha256; // the release's digest of the archive; empty: none
    QString remoteIdentity; // asset id, size and time; empty without release data
    QString signatureAddress; // the release's listed signature asset; empty: none listed
};

// A release document kept from an earlier answer, with the address it answered and the
// validators it came with, so that the next lookup asks only whether it changed.
struct KeptReleaseDocument
{
    QString address; // the address that answered it, after the redirects to it
    QByteArray etag;
    QByteArray lastModified;
    QByteArray document;

    bool isEmpty() const { return document.isEmpty(); }
};

// How a lookup of the release ended, and what it found: on a failure the fields found before it
// stay filled, so that the report can show them.
struct ReleaseLookup
{
    ExitCode code = ExitCode::Ok;
    Outcome outcome; // why it ended early; none when code is Ok
    PublishedRelease release;
    // A document to keep for the next lookup; empty when the answer gave nothing new to keep.
    KeptReleaseDocument keep;
    bool fromKeptDocument = false; // the server said the kept document still holds
};
