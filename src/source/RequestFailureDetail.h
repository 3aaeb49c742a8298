#pragma once

// Where and why the request that ended a transfer failed, from what the transfer knows of it:
// the detail that goes beside the fault's sentence.

#include "SourceFaults.h"
#include "core/Progress.h"

#include <QList>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslError>
#include <QUrl>

// The request a transfer failed at, as it ended.
struct FailedRequest
{
    RequestMethod method = RequestMethod::Get;
    QUrl address; // with its user info; only its display form is named
    QNetworkProxy proxy; // what the request went through
    SourceFault fault = SourceFault::None; // how the call ends
    int status = 0; // 0: none arrived
    QNetworkReply::NetworkError error = QNetworkReply::NoError; // what the reply ended with
    RequestFailure tlsFailure = RequestFailure::None; // what the certificate check refused
    int idleTimeoutMs = 0;
};

// What the certificate check of a TLS handshake refused, in the words of RequestFailure: the
// first error of the list that has words of its own, else TlsHandshakeFailed; None for an empty
// list.
RequestFailure tlsFailureOf(const QList<QSslError> &errors);

// The detail of the request's failure (RequestFailure); none for a call that was cancelled or
// refused before it sent anything, whose sentence says all there is.
Outcome requestFailureDetail(const FailedRequest &request);
