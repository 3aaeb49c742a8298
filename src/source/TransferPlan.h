#pragma once

// What one fetch call asks for: the method, the caps, where the body goes, and what makes its
// requests conditional or ranged. The public fetch functions each fill one in.

#include "ByteRanges.h"
#include "HttpFetcher.h"
#include "core/Progress.h"

struct TransferPlan
{
    RequestMethod method = RequestMethod::Get;
    bool withToken = false;
    qint64 maxBytes = 0;
    DownloadSink *sink = nullptr;
    DocumentValidators validators; // a conditional request when not empty
    ByteSpan range; // a range request when its length is above 0
    QByteArray ifRange;
    WholeFileSink wholeFile; // of a range request: where an answer with the whole file goes
    FetchConnections *connections = nullptr; // null: the call has connections of its own
    CacheUse cacheUse = CacheUse::Allowed;

    bool isRangeRequest() const { return range.length > 0; }
};
