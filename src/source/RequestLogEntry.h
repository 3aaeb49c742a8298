#pragma once

// What the request log says of one request: what was asked of whom, through what, and what
// came of it.

#include "ByteRanges.h"
#include "SourceFaults.h"
#include "core/Progress.h"

#include <QNetworkProxy>
#include <QNetworkReply>
#include <QStringList>
#include <QUrl>

// One request as it ended.
struct EndedRequest
{
    RequestMethod method = RequestMethod::Get;
    QUrl address;
    ByteSpan range; // of a range request when its length is above 0
    QNetworkProxy proxy; // what the request went through
    SourceFault fault = SourceFault::None; // how the program ended it; None when it did not
    QStringList details; // what the fault names
    int status = 0; // 0: none arrived
    QNetworkReply::NetworkError error = QNetworkReply::NoError; // what the reply ended with
    qint64 bytes = 0; // of the body, as far as it was read
    qint64 elapsedMs = 0;
};

// Its record: addresses in their display form, the proxy without its user info, the fault the
// program ended it with or else its status, and what the connection reported when that says
// more than the status (an abort the program made says nothing).
RequestRecord requestRecordOf(const EndedRequest &request);
