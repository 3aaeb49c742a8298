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
    // A conditional request answered "304 Not Modified": what the caller kept still holds.
    bool notModified = false;
    // The validators of a successful answer, for a later conditional request; empty: none.
    QByteArray etag;
    QByteArray lastModified;

    Outcome outcome() const { return sourceOutcome(fault, details); }
};

// True for a valid address with a host and the scheme http or https: the only addresses the
// program requests.
bool isHttpAddress(const QUrl &url);

// The program's one HTTP(S) GET. With a sink the body is streamed into it; without one it is
// collected in FetchResult::body.
FetchResult fetchUrl(const FetchSettings &settings, const QString &address, qint64 maxBytes,
                     const CancelCheck &cancelCheck, DownloadSink *sink = nullptr);

// What a client kept of an earlier answer to ask whether it still holds (If-None-Match,
// If-Modified-Since); a request without either is a plain one.
struct DocumentValidators
{
    QByteArray etag;
    QByteArray lastModified;

    bool isEmpty() const { return etag.isEmpty() && lastModified.isEmpty(); }
};

// The same for a REST API document: the API token of the settings goes along, but only to the
// address's own scheme, host and port, and only over https or, over plain http, straight to a
// loopback address (never through a proxy). With validators the request is conditional, and a
// "304 Not Modified" ends it as a success with notModified set and no body.
FetchResult fetchApiDocument(const FetchSettings &settings, const QString &address, qint64 maxBytes,
                             const CancelCheck &cancelCheck,
                             const DocumentValidators &validators = DocumentValidators());

// Asks for the headers only (HEAD), under the same redirect, retry and failure rules as a GET.
FetchResult fetchHeaders(const FetchSettings &settings, const QString &address,
                         const CancelCheck &cancelCheck);
