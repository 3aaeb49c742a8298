#pragma once

#include "DownloadSink.h"
#include "FetchSettings.h"
#include "SourceFaults.h"
#include "core/Cancel.h"
#include "core/ExitCode.h"

#include <QByteArray>
#include <QString>

class QUrl;

struct FetchResult
{
    ExitCode code = ExitCode::Ok;
    int httpStatus = 0;
    QByteArray body;
    SourceFault fault = SourceFault::None; // how the call ended early; None when it did not
    QStringList details; // what the fault names
    bool tokenSent = false; // the last request carried the API token

    Outcome outcome() const { return sourceOutcome(fault, details); }
};

// True for a valid address with a host and the scheme http or https: the only addresses the
// program requests.
bool isHttpAddress(const QUrl &url);

// The program's one HTTP(S) GET. With a sink the body is streamed into it; without one it is
// collected in FetchResult::body.
FetchResult fetchUrl(const FetchSettings &settings, const QString &address, qint64 maxBytes,
                     const CancelCheck &cancelCheck, DownloadSink *sink = nullptr);

// The same for a REST API document: the API token of the settings goes along, but only to the
// address's own scheme, host and port, and only over https or, over plain http, straight to a
// loopback address (never through a proxy).
FetchResult fetchApiDocument(const FetchSettings &settings, const QString &address, qint64 maxBytes,
                             const CancelCheck &cancelCheck);

// Asks for the headers only (HEAD), under the same redirect, retry and failure rules as a GET.
FetchResult fetchHeaders(const FetchSettings &settings, const QString &address,
                         const CancelCheck &cancelCheck);
